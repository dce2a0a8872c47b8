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
  await page.waitForFunction(() => document.getElementById('te-mensaje').textContent === 'Cancelado.');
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
