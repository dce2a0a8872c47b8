'use strict';
// The tempo panel driven in chromium against a stand-in of the JSON API: songs, marker spacing and frame rate,
// the job with its progress, each song's tempo, variation, detector and files, "show in folder", the click
// track played through /api/archivo, cancel, errors in words, and the layout at 760 × 620 and 1080 × 900 in the
// six languages.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, artifact, layoutProblems, unlabelled, chromiumMissing } = require('./lib/browser');
const { ranura, abrirPanel, sinProblemas } = require('./lib/herramienta');
const fx = require('./lib/fixtures');

const SKIP = chromiumMissing() || false;
const LENGUAS = ['es', 'en', 'fr', 'it', 'pt', 'de'];
let pequena, grande;

before(async () => {
  if (SKIP) return;
  pequena = await launch({ width: 760, height: 620 });
  grande = await launch({ width: 1080, height: 900 });
});
after(async () => {
  if (pequena) await pequena.close();
  if (grande) await grande.close();
});

// One second of a 1-kHz tone, 16-bit mono WAV at 44100 Hz.
function wav() {
  const n = 44100, b = Buffer.alloc(44 + 2 * n);
  b.write('RIFF', 0); b.writeUInt32LE(36 + 2 * n, 4); b.write('WAVEfmt ', 8); b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(44100, 24); b.writeUInt32LE(88200, 28);
  b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write('data', 36); b.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(8000 * Math.sin(2 * Math.PI * 1000 * i / 44100)), 44 + 2 * i);
  return b;
}

const CARPETA = '/bodas/Ana y Luis/Música';
function informe(nombre, extra = {}) {
  const stem = nombre.replace(/\.[^.]+$/, '');
  return {
    origen: `${CARPETA}/${nombre}`, nombre,
    xml: `${CARPETA}/${stem} - tempo Brisvane.xml`, nombre_xml: `${stem} - tempo Brisvane.xml`,
    fcpxml: `${CARPETA}/${stem} - tempo Brisvane.fcpxml`, nombre_fcpxml: `${stem} - tempo Brisvane.fcpxml`,
    claqueta: `${CARPETA}/${stem} - con claqueta Brisvane.wav`, nombre_claqueta: `${stem} - con claqueta Brisvane.wav`,
    bpm: 120.0, tempo_variable: false, variacion_bpm: 1.2, tiempos: 412, compases: 103, marcadores: 412,
    metodo: 'basico', segundos: 205.3, tiempo_s: 3.1, ...extra,
  };
}
const RESULTADO = { canciones: [informe('Entrada.mp3'), informe('Un vals muy largo con un nombre que no cabe en la fila.flac', { bpm: 92.4, tempo_variable: true, variacion_bpm: 9.8, metodo: 'ia' })] };
const PLAN_OK = [
  { running: true, progress: 0.2, message: 'Entrada.mp3 · Escuchando el ritmo de la canción…' },
  { running: true, progress: 0.6, message: 'Vals.flac · Creando los marcadores…' },
  { running: false, progress: 1, message: 'Hecho.', result: RESULTADO },
];

function preparar(api, { plan = [], idioma = 'es' } = {}) {
  api.settings.idioma = idioma;
  const slot = ranura(api, 'tempo');
  api.on('POST /api/tempo/start', body => {
    if (!(body.paths || []).length) return { status: 400, json: { error: 'Añade al menos una canción.' } };
    if (slot.running()) return { status: 400, json: { error: 'Espera a que termine lo que está en marcha.' } };
    slot.start(plan);
    return { ok: true };
  });
  api.on('POST /api/reveal', () => ({ ok: true }));
  for (const c of RESULTADO.canciones) {
    api.on('GET /api/archivo?ruta=' + encodeURIComponent(c.claqueta), () => ({ status: 200, raw: wav(), ctype: 'audio/wav' }));
  }
}

function abrir(t, nav, opciones) { return abrirPanel(t, nav, 'tempo', api => preparar(api, opciones)); }

async function anadir(page, api) {
  api.dialogAnswers.push(fx.describe([`${CARPETA}/Entrada.mp3`, `${CARPETA}/Vals.flac`, `${CARPETA}/notas.txt`]));
  await page.click('#te-add');
  await page.waitForFunction(() => document.querySelectorAll('#te-lista li').length === 2);
}

test('the whole tempo workflow: songs, options, start body, progress, result, show in folder, the click track plays', { skip: SKIP }, async t => {
  const { api, page } = await abrir(t, pequena, { plan: PLAN_OK });
  await anadir(page, api);
  assert.match(await page.locator('#te-msg-canciones').innerText(), /notas\.txt/);
  await page.selectOption('#te-cada', 'compases');
  await page.selectOption('#te-fps', '29.97');
  await page.click('#te-empezar');
  await page.waitForFunction(() => !document.getElementById('te-resultado').hidden);
  assert.deepEqual(api.posts('/api/tempo/start').at(-1).body,
    { paths: [`${CARPETA}/Entrada.mp3`, `${CARPETA}/Vals.flac`], cada: 'compases', fps: '29.97' });
  const texto = await page.locator('#te-res-cuerpo').innerText();
  assert.match(texto, /Entrada\.mp3[\s\S]*120,0 BPM[\s\S]*± 1,2 BPM[\s\S]*Clásico/);
  assert.match(texto, /92,4 BPM[\s\S]*± 9,8 BPM[\s\S]*IA/);
  assert.match(texto, /El tempo cambia a lo largo de la canción/);
  assert.match(texto, /Entrada - tempo Brisvane\.xml[\s\S]*Entrada - tempo Brisvane\.fcpxml[\s\S]*Entrada - con claqueta Brisvane\.wav/);
  await page.locator('[data-cancion="0"] button', { hasText: 'Mostrar en la carpeta' }).first().click();
  await page.waitForFunction(() => true);
  while (!api.posts('/api/reveal').length) await page.waitForTimeout(20);
  assert.deepEqual(api.posts('/api/reveal')[0].body, { ruta: `${CARPETA}/Entrada - tempo Brisvane.xml` });
  // The click track plays through /api/archivo.
  await page.click('[data-cancion="0"] .te-escuchar');
  await page.waitForFunction(() => { const a = document.querySelector('[data-cancion="0"] audio'); return a && a.currentTime > 0; }, null, { timeout: 10000 });
  assert.ok(api.gets('/api/archivo?ruta=' + encodeURIComponent(RESULTADO.canciones[0].claqueta)).length >= 1);
  await page.screenshot({ path: artifact('tempo-resultado-760.png'), fullPage: true });
  assert.deepEqual(await layoutProblems(page), []);
  assert.deepEqual(await unlabelled(page), []);
  sinProblemas(page);
});

test('errors in words and cancel', { skip: SKIP }, async t => {
  const largo = Array.from({ length: 400 }, (_, i) => ({ running: true, progress: i / 1000, message: 'Entrada.mp3 · Escuchando el ritmo de la canción…' }));
  const { api, page } = await abrir(t, pequena, { plan: largo });
  await page.click('#te-empezar');
  assert.match(await page.locator('#te-msg-empezar').innerText(), /Añade al menos una canción\./);
  assert.equal(api.posts('/api/tempo/start').length, 0);
  await anadir(page, api);
  await page.click('#te-empezar');
  await page.waitForSelector('#te-cancelar:not([hidden])');
  await page.click('#te-cancelar');
  await page.waitForFunction(() => document.getElementById('te-progreso-msg').textContent === 'Cancelado.');
  assert.equal(await page.locator('#te-empezar').isDisabled(), false);
  preparar(api, { plan: [{ running: false, progress: 0.3, message: 'Algo ha fallado.', error: 'no he encontrado un ritmo claro en esta canción' }] });
  await page.click('#te-empezar');
  await page.waitForFunction(() => /no he encontrado un ritmo claro/.test(document.getElementById('te-msg-empezar').textContent));
  api.on('POST /api/tempo/start', () => ({ status: 400, json: { error: 'Espera a que termine lo que está en marcha.' } }));
  await page.click('#te-empezar');
  await page.waitForFunction(() => /Espera a que termine/.test(document.getElementById('te-msg-empezar').textContent));
  sinProblemas(page);
});

test('layout at 760 × 620 and 1080 × 900 in the six languages: nothing off-screen, every text translated', { skip: SKIP }, async t => {
  for (const [nombre, nav] of [['760', () => pequena], ['1080', () => grande]]) {
    for (const lengua of LENGUAS) {
      await t.test(`${nombre} ${lengua}`, async t2 => {
        const { api, page } = await abrir(t2, nav(), { plan: PLAN_OK, idioma: lengua });
        await anadir(page, api);
        await page.click('#te-empezar');
        await page.waitForFunction(() => !document.getElementById('te-resultado').hidden);
        assert.equal(await page.evaluate(() => document.documentElement.lang), lengua);
        const faltan = await page.evaluate(l => {
          const tablas = window.Brisvane.tablas();
          return Object.keys(tablas.es).filter(k => /^te\./.test(k) && !(k in tablas[l]));
        }, lengua);
        assert.deepEqual(faltan, []);
        assert.deepEqual(await layoutProblems(page), []);
        assert.deepEqual(await unlabelled(page), []);
        await page.screenshot({ path: artifact(`tempo-${nombre}-${lengua}.png`), fullPage: true });
        sinProblemas(page);
      });
    }
  }
});

// ---- The real program with the AI add-on: the beat tracker marks a click track with accented bar starts.
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const crypto = require('crypto');
const { spawnSync } = require('child_process');
const { openPage } = require('./lib/browser');
const { Program } = require('./lib/program');

const EXE = process.env.BRISVANE_EXE || '';
const PAQUETE = process.env.BV_PAQUETE_IA || path.resolve(__dirname, '../../build/paquete_ia');
const SKIP_IA = SKIP || (!EXE || !fs.existsSync(EXE) ? 'BRISVANE_EXE no está definido' : '')
  || (!fs.existsSync(path.join(PAQUETE, 'ia-otra.json')) ? `falta el paquete del módulo de IA en ${PAQUETE}` : '') || false;

// Weights that make the tracker a click detector (as the engine's tests build them): residual branches zeroed,
// the front end summing log-mel energy (all bands; the low bands), a constant unit of 10000 beside them, and a
// head firing where the energy passes 20.
function pesosClicks() {
  const t = [];
  const T = (nombre, forma, relleno = 0, fijar = {}) => {
    const d = new Float32Array(forma.reduce((a, b) => a * b, 1)).fill(relleno);
    for (const [i, v] of Object.entries(fijar)) d[Number(i)] = v;
    t.push([nombre, forma, d]);
  };
  const norma = (p, n) => { T(p + '.weight', [n], 1); T(p + '.bias', [n]); T(p + '.running_mean', [n]); T(p + '.running_var', [n], 1 - 1e-5); };
  norma('frontend.stem.bn1d', 128);
  T('frontend.stem.conv2d.weight', [16, 1, 4, 3], 0, { 1: 1, 4: 1, 7: 1, 10: 1 });
  norma('frontend.stem.bn2d', 16);
  let d = 16;
  for (let b = 0; b < 3; b++, d *= 2) {
    T(`frontend.blocks.${b}.conv2d.weight`, [2 * d, d, 2, 3], 0, { 1: 1, 4: 1 });
    norma(`frontend.blocks.${b}.norm`, 2 * d);
  }
  T('frontend.linear.weight', [32, 512], 0, { 0: 1, 1: 1, 2: 1, 3: 1, 512: 1 });
  T('frontend.linear.bias', [32], 0, { 2: 10000 });
  const p = 'transformer_blocks.layers.0';
  T(p + '.0.norm.gamma', [32], 1); T(p + '.0.to_qkv.weight', [96, 32]); T(p + '.0.to_gates.weight', [2, 32]);
  T(p + '.0.to_gates.bias', [2]); T(p + '.0.to_out.0.weight', [32, 32]);
  T(p + '.1.net.0.gamma', [32], 1); T(p + '.1.net.1.weight', [64, 32]); T(p + '.1.net.1.bias', [64]);
  T(p + '.1.net.4.weight', [32, 64]); T(p + '.1.net.4.bias', [32]);
  T('transformer_blocks.norm.gamma', [32], 1);
  T('task_heads.beat_downbeat_lin.weight', [2, 32], 0, { 0: 100, 1: -100, 33: 100, 34: -0.2 });
  T('task_heads.beat_downbeat_lin.bias', [2]);
  const cab = {};
  let pos = 0;
  for (const [n, forma, datos] of t) { cab[n] = { dtype: 'F32', shape: forma, data_offsets: [pos, pos + datos.byteLength] }; pos += datos.byteLength; }
  const h = Buffer.from(JSON.stringify(cab));
  const len = Buffer.alloc(8); len.writeBigUInt64LE(BigInt(h.length));
  return Buffer.concat([len, h, ...t.map(([, , datos]) => Buffer.from(datos.buffer))]);
}
const CONFIG_CLICKS = '{"stem_dim": 16, "head_dim": 16, "transformer_dim": 32, "n_layers": 1, "ff_mult": 2, "partial_transformers": false}';

// 24 s at 22050 Hz: a 2-kHz click every 0.5 s from 1 s on, a loud 300-Hz tone with every 4th.
function cancionClicks(ruta) {
  const sr = 22050, n = 24 * sr, x = new Float32Array(n), clicks = [];
  const rafaga = (t, f, a) => {
    const m = Math.floor(0.02 * sr), i0 = Math.round(t * sr) - Math.floor(m / 2);
    for (let k = 0; k < m; k++) x[i0 + k] += a * (0.5 - 0.5 * Math.cos(2 * Math.PI * k / m)) * Math.sin(2 * Math.PI * f * k / sr);
  };
  for (let k = 0; 1 + 0.5 * k < 23.5; k++) { clicks.push(1 + 0.5 * k); rafaga(1 + 0.5 * k, 2000, 0.5); if (k % 4 === 0) rafaga(1 + 0.5 * k, 300, 0.8); }
  const b = Buffer.alloc(44 + 2 * n);
  b.write('RIFF', 0); b.writeUInt32LE(36 + 2 * n, 4); b.write('WAVEfmt ', 8); b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22); b.writeUInt32LE(sr, 24); b.writeUInt32LE(2 * sr, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34);
  b.write('data', 36); b.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(x[i] * 32767))), 44 + 2 * i);
  fs.writeFileSync(ruta, b);
  return clicks;
}

function muestras(ruta) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', ruta, '-af', 'pan=mono|c0=c0', '-ar', '44100', '-f', 'f32le', '-'],
    { maxBuffer: 1 << 30 });
  assert.equal(r.status, 0, String(r.stderr));
  return new Float32Array(r.stdout.buffer, r.stdout.byteOffset, r.stdout.length / 4);
}

function buscar(dir, nombre) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) { if (e.name === nombre) return p; const r = buscar(p, nombre); if (r) return r; }
  }
  return '';
}

async function empezar(prog, song) {
  await esperarTrabajo(prog);  // the page's own check at its start may hold the slot a moment
  const r = await prog.request('POST', '/api/tempo/start', { paths: [song], cada: 'tiempos', fps: '25' });
  assert.equal(r.status, 200, JSON.stringify(r.json));
}

async function esperarTrabajo(prog) {
  for (let i = 0; i < 2400; i++) {
    const s = (await prog.request('GET', '/api/tool_status')).json;
    if (s && !s.running) return s;
    await new Promise(r => setTimeout(r, 250));
  }
  throw new Error('el trabajo no termina');
}

test('with the AI add-on the tracker marks the beats: report, timelines, click track, nothing changed or left', { skip: SKIP_IA, timeout: 10 * 60 * 1000 }, async t => {
  const srv = http.createServer((req, res) => {
    const ruta = path.join(PAQUETE, path.basename(decodeURIComponent(req.url)));
    if (!req.url.startsWith('/ia/') || !fs.existsSync(ruta)) { res.writeHead(404); res.end(); return; }
    res.end(fs.readFileSync(ruta));
  });
  await new Promise(r => srv.listen(0, '127.0.0.1', r));
  t.after(() => srv.close());
  const prog = new Program(EXE);
  t.after(() => prog.stop());
  await prog.start({ BRISVANE_MODULO_URL: `http://127.0.0.1:${srv.address().port}/ia/` });
  assert.equal((await prog.request('POST', '/api/ia/instalar')).status, 200);
  assert.equal((await esperarTrabajo(prog)).error, null);
  const modelos = path.join(buscar(prog.home, 'modulo_ia'), 'actual', 'modelos');
  fs.writeFileSync(path.join(modelos, 'beat_this_final0.safetensors'), pesosClicks());
  fs.writeFileSync(path.join(modelos, 'beat_this_final0.json'), CONFIG_CLICKS);

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-tempo-ia-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const song = path.join(dir, 'Baile.wav');
  const clicks = cancionClicks(song);
  const huella = crypto.createHash('sha256').update(fs.readFileSync(song)).digest('hex');

  const VISTAS = [[760, 620, 'es'], [1080, 900, 'de'], [760, 620, 'en'], [1080, 900, 'fr'], [760, 620, 'it'], [1080, 900, 'pt']];
  for (const [w, h, lengua] of VISTAS) {
    const locale = { es: 'es-ES', en: 'en-US', fr: 'fr-FR', it: 'it-IT', pt: 'pt-PT', de: 'de-DE' }[lengua];
    const nav = await launch({ width: w, height: h, locale });
    try {
      await nav.context.addCookies([{ name: 'dvk', value: prog.token, domain: '127.0.0.1', path: '/', httpOnly: true, sameSite: 'Strict' }]);
      const page = await openPage(nav.context);
      await page.goto(prog.base + '/#tempo');
      await page.waitForSelector('#te-add');
      prog.queueDialogs([song]);
      await page.click('#te-add');
      await page.waitForFunction(() => document.querySelectorAll('#te-lista li').length === 1);
      await page.click('#te-empezar');
      await page.waitForFunction(() => !document.getElementById('te-resultado').hidden, null, { timeout: 240000 });
      const texto = await page.locator('#te-res-cuerpo').innerText();
      assert.match(texto, { es: /120,0 BPM[\s\S]*IA/, en: /120\.0 BPM[\s\S]*AI/, de: /120,0 BPM[\s\S]*KI/ }[lengua] || /120,0 BPM[\s\S]*IA/, lengua);
      assert.deepEqual(await layoutProblems(page), [], `${lengua} ${w}×${h}`);
      await page.screenshot({ path: artifact(`tempo-ia-${lengua}-${w}.png`), fullPage: true });
    } finally {
      await nav.close();
    }
  }
  // The files, from one more run through the API (the page takes the result it shows).
  await empezar(prog, song);
  const r = (await esperarTrabajo(prog)).result.canciones[0];
  assert.equal(r.metodo, 'ia');
  assert.equal(r.tiempos, clicks.length);
  assert.equal(r.compases, Math.ceil(clicks.length / 4));
  for (const f of [r.xml, r.fcpxml]) assert.equal(spawnSync('xmllint', ['--noout', f]).status, 0, f);
  // The click track: 0.8 × the song plus a click starting on each beat.
  const a = muestras(song), c = muestras(r.claqueta);
  const inicios = [];
  for (let i = 0, ultimo = -1e9; i < Math.min(a.length, c.length); i++) {
    if (Math.abs(c[i] - 0.8 * a[i]) > 0.05 && i - ultimo > 0.2 * 44100) { inicios.push(i / 44100); ultimo = i; }
  }
  assert.equal(inicios.length, clicks.length);
  inicios.forEach((s, i) => assert.ok(Math.abs(s - clicks[i]) <= 0.02, `${s} ${clicks[i]}`));
  assert.equal(crypto.createHash('sha256').update(fs.readFileSync(song)).digest('hex'), huella);
  assert.ok(!fs.existsSync(path.join(path.dirname(r.xml), '.brisvane_tmp')));

  // Without the tracker's weights the add-on still runs and the classic detector marks the song.
  fs.rmSync(path.join(modelos, 'beat_this_final0.safetensors'));
  await empezar(prog, song);
  const b = await esperarTrabajo(prog);
  assert.equal(b.result.canciones[0].metodo, 'basico');
  // A cancel while the worker runs: cancelled, and nothing of the job left.
  fs.writeFileSync(path.join(modelos, 'beat_this_final0.safetensors'), pesosClicks());
  const antes = fs.readdirSync(path.dirname(r.xml)).sort();
  await empezar(prog, song);
  await prog.request('POST', '/api/tool_cancel');
  const c2 = await esperarTrabajo(prog);
  assert.ok(c2.cancelled || /Cancelado/.test(c2.message || ''), JSON.stringify(c2));
  assert.deepEqual(fs.readdirSync(path.dirname(r.xml)).sort(), antes);
});
