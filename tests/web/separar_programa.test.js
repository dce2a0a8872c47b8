'use strict';
// The separation panel against the real program (BRISVANE_EXE), the AI add-on installed from the page out of a
// loopback source serving the built package (BV_PAQUETE_IA), with a tiny seeded voice model in the add-on's model
// folder: a page opened before the install learns without a reload that separation can run, verdicts show, two
// loose files and a synced recorder clip separate, the variant timeline holds the recorder clip as two clips (its
// voices and its music) on two audio tracks of their own at the clip's place with nothing else changed, the result
// reads in a second window size and language, and a cancel leaves nothing behind.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { launch, openPage, artifact, chromiumMissing } = require('./lib/browser');
const { Program, which, esperar, esperarFin } = require('./lib/program');
const { sinProblemas } = require('./lib/herramienta');
const { PY, faltaModulo, ponerModelo, carpetaModulo, servicios } = require('./lib/modulo_ia');

const EXE = process.env.BRISVANE_EXE || '';
const SKIP = chromiumMissing()
  || (!EXE ? 'BRISVANE_EXE no está definido' : '')
  || (!fs.existsSync(EXE) ? `no existe el programa ${EXE}` : '')
  || faltaModulo()
  || (!which('ffmpeg') ? 'falta ffmpeg' : '')
  || (!which('xmllint') ? 'falta xmllint' : '')
  || false;

function correr(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}\n${r.stderr}`);
  return r;
}
const ffmpeg = (dir, args) => correr('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args], { cwd: dir });

// A short wedding cut from one generated scene (a camera clip and a sound recorder), and two loose recordings.
function hacerBoda(dir) {
  for (const d of ['Cámara', 'Grabadora', 'Sueltos']) fs.mkdirSync(path.join(dir, d), { recursive: true });
  const escena = "aevalsrc=exprs='(0.6*(random(0)-0.5)+0.3*sin(2*PI*t*(300+250*sin(2*PI*0.17*t))))" +
    "*(0.15+0.85*gt(sin(2*PI*1.3*t)+0.7*sin(2*PI*2.9*t+1)+0.5*sin(2*PI*0.23*t+2)\\,0.3))':s=48000:d=24";
  ffmpeg(dir, ['-f', 'lavfi', '-i', escena, '-c:a', 'pcm_s16le', 'escena.wav']);
  ffmpeg(dir, ['-f', 'lavfi', '-i', 'testsrc=size=160x90:rate=25', '-ss', '4', '-t', '16', '-i', 'escena.wav',
    '-shortest', '-c:v', 'mpeg4', '-q:v', '8', '-c:a', 'aac', '-b:a', '128k', path.join('Cámara', 'A001.mp4')]);
  ffmpeg(dir, ['-ss', '1', '-t', '20', '-i', 'escena.wav', '-ac', '1', '-c:a', 'pcm_s16le', path.join('Grabadora', 'ZOOM0001.WAV')]);
  fs.rmSync(path.join(dir, 'escena.wav'));
  const sueltos = path.join(dir, 'Sueltos');
  ffmpeg(sueltos, ['-f', 'lavfi', '-i', 'sine=f=440:d=1.1:r=44100', '-c:a', 'pcm_s16le', 'brindis.wav']);
  ffmpeg(sueltos, ['-f', 'lavfi', '-i', 'sine=f=330:d=0.9:r=48000', '-ac', '2', 'discurso.flac']);
  return {
    camara: path.join(dir, 'Cámara', 'A001.mp4'), grabadora: path.join(dir, 'Grabadora', 'ZOOM0001.WAV'),
    sueltos, brindis: path.join(sueltos, 'brindis.wav'), discurso: path.join(sueltos, 'discurso.flac'),
  };
}

// Every file below `dir` (relative names), for "nothing left behind" checks.
function listar(dir) {
  const out = [];
  const ir = (d, rel) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const r = path.join(rel, e.name);
      out.push(r);
      if (e.isDirectory()) ir(path.join(d, e.name), r);
    }
  };
  if (fs.existsSync(dir)) ir(dir, '');
  return out.sort();
}

// The clips of a Premiere XML sequence as the editor reads them: kind, track number, name, place and file.
const LEER_XML = `
import json, sys, xml.etree.ElementTree as ET
seq = ET.parse(sys.argv[1]).getroot().find('sequence')
out = []
for kind in ('video', 'audio'):
    for t, tr in enumerate(seq.find('media').find(kind).findall('track'), 1):
        for c in tr.findall('clipitem'):
            f = c.find('file')
            url = f.findtext('pathurl') if f is not None and f.find('pathurl') is not None else None
            out.append({'kind': kind, 'track': t, 'name': c.findtext('name'), 'start': c.findtext('start'),
                        'end': c.findtext('end'), 'in': c.findtext('in'), 'out': c.findtext('out'), 'file': f.get('id') if f is not None else None, 'url': url})
print(json.dumps(out))
`;
function clipsXml(ruta) {
  correr('xmllint', ['--noout', ruta]);
  return JSON.parse(correr(PY, ['-c', LEER_XML, ruta]).stdout);
}
const clave = c => `${c.kind}|${c.name}|${c.start}|${c.end}|${c.in}|${c.out}`;

const listo = page => page.waitForFunction(() => document.getElementById('autoprueba-estado').textContent === 'ok', null, { timeout: 30000 });
const galleta = (nav, prog) => nav.context.addCookies([{ name: 'dvk', value: prog.token, domain: '127.0.0.1', path: '/', httpOnly: true, sameSite: 'Strict' }]);

test('separation through the page and the real program with the add-on installed from its source',
  { skip: SKIP, timeout: 8 * 60 * 1000 }, async t => {
    const srv = await servicios();
    t.after(() => { srv.closeAllConnections(); srv.close(); });
    const prog = new Program(EXE);
    t.after(() => prog.stop());
    // The workers' engine on one thread: the voice model asks for every processor, and on a network this small
    // the threads would spend their time handing work to each other.
    await prog.start({
      ...srv.entorno, OMP_THREAD_LIMIT: '1', OMP_WAIT_POLICY: 'passive',
    });
    const boda = hacerBoda(path.join(prog.scratch, 'Boda'));
    const destino = path.join(prog.scratch, 'Entregas');
    fs.mkdirSync(destino);

    // A sync of the short wedding: the recorder is a synced audio clip of lane "Grabadora".
    const groups = [{ name: 'Cámara', paths: [boda.camara] }, { name: 'Grabadora', paths: [boda.grabadora] }];
    const a = await prog.request('POST', '/api/start', { groups, fps: 'auto', name: 'Boda Ana', drift: false, destino });
    assert.equal(a.status, 200, JSON.stringify(a.json));
    const sync = await esperarFin(prog, '/api/status');
    assert.equal(sync.error, null, JSON.stringify(sync));
    const rec = sync.result.clips.find(c => c.name === 'ZOOM0001.WAV');
    assert.ok(rec && rec.synced, JSON.stringify(sync.result.clips));
    const original = clipsXml(sync.result.xml);

    const nav = await launch({ width: 1080, height: 900 });
    t.after(() => nav.close());
    await galleta(nav, prog);
    const page = await openPage(nav.context);

    await t.test('a page opened before the install asks for verdicts once the add-on is in, without a reload', async () => {
      await page.goto(prog.base + '/#separar');
      await listo(page);
      await page.waitForSelector('#sep-sin-ia', { state: 'visible' });
      await page.waitForSelector('#sep-boda input[type="checkbox"]');
      assert.equal(await page.$$eval('.sep-nota[data-nota]', ss => ss.length), 0, 'no verdicts without the add-on');
      // Asked anyway, the program refuses and the page says why.
      await page.click('#sep-empezar');
      await page.waitForFunction(() => document.getElementById('sep-msg-empezar').textContent.includes(
        'La separación de voces necesita el módulo de IA, que no está instalado en esta versión.'), null, { timeout: 30000 });
      assert.equal(await page.isDisabled('#sep-empezar'), false);
      await page.click('#sep-ir-ia');
      await page.click('#ia-instalar');
      await page.waitForFunction(() => /Módulo de IA instalado \(versión \d+\)\./.test(document.getElementById('ia-msg').textContent),
        null, { timeout: 120000 });
      const actual = carpetaModulo(prog);
      assert.ok(fs.existsSync(actual), 'the add-on folder');
      ponerModelo(path.join(actual, 'modelos'));
      assert.equal((await prog.request('GET', '/api/hello')).json.separacion, true);
      await page.click('#nav-separar');
      await page.waitForSelector('#sep-sin-ia', { state: 'hidden', timeout: 30000 });
      await page.waitForSelector('#sep-boda .sep-nota[data-nota]', { timeout: 30000 });
    });

    let resultado = null;
    await t.test('verdicts show, two loose files and the synced recorder clip separate, the variant splits the clip', async () => {
      const filas = await page.$$eval('#sep-boda li', lis => lis.map(li => li.textContent));
      const cam = filas.findIndex(f => f.includes('A001.mp4'));
      assert.ok(cam >= 0, JSON.stringify(filas));
      await page.uncheck(`#sep-clip-${cam}`);  // a camera clip is never split; leave it out to keep the run short
      // A file left out is no longer followed: no "listening" mark stays on it.
      assert.equal(await page.$$eval(`#sep-boda li:nth-child(${cam + 1}) .sep-nota[data-nota="pendiente"]`, ss => ss.length), 0);
      prog.queueDialogs([boda.brindis, boda.discurso]);
      await page.click('#sep-add-archivos');
      await page.waitForFunction(() => document.querySelectorAll('#sep-sueltos li button').length === 2, null, { timeout: 30000 });
      // Every chosen file gets a verdict; none stays "pendiente".
      await page.waitForFunction(() => {
        const n = [...document.querySelectorAll('#sep-boda li, #sep-sueltos li')].filter(li => li.querySelector('input:checked') || li.querySelector('button'));
        return n.length === 3 && n.every(li => { const s = li.querySelector('.sep-nota'); return s && ['buena', 'regular', 'mala'].includes(s.dataset.nota); });
      }, null, { timeout: 120000 }).catch(async e => {
        const v = await prog.request('POST', '/api/separar/valorar', { paths: [boda.grabadora, boda.brindis, boda.discurso] });
        throw new Error(`${e.message}\n${JSON.stringify(v.json)}\n${prog.logText().slice(-3000)}`);
      });
      await page.uncheck('#sep-solo-habla');
      assert.equal(await page.isChecked('#sep-secuencia'), true);
      await page.click('#sep-empezar');
      await page.waitForSelector('#sep-res-cuerpo li', { timeout: 120000 });
      const st = await esperarFin(prog, '/api/tool_status');
      assert.equal(st.error, null, JSON.stringify(st));
      resultado = st.result;
      const sep = st.result.separados;
      assert.deepEqual(sep.map(s => path.basename(s.origen)).sort(), ['ZOOM0001.WAV', 'brindis.wav', 'discurso.flac']);
      const cuerpo = await page.innerText('#sep-res-cuerpo');
      assert.match(cuerpo, /^Hecho\./);
      for (const s of sep) {
        assert.ok(fs.existsSync(s.voces) && fs.existsSync(s.musica), JSON.stringify(s));
        assert.ok(cuerpo.includes(s.nombre_voces) && cuerpo.includes(s.nombre_musica), `${s.nombre_voces} on the page`);
      }
      assert.ok(cuerpo.includes(`Secuencia «${st.result.seq_name}»: ${st.result.xml_name}`), cuerpo);
      assert.equal(srv.habla.length, 0, 'nothing asked for the speech model');

      // The variant timeline: well formed; the recorder clip is now its voices and its music, each on an audio
      // track of its own, at the recorder clip's place; every other clip is as the sync left it.
      const variante = clipsXml(st.result.xml);
      const zoom = sep.find(s => path.basename(s.origen) === 'ZOOM0001.WAV');
      assert.match(zoom.nombre_voces, /^ZOOM0001 - voces/);
      assert.match(zoom.nombre_musica, /^ZOOM0001 - música/);
      const antes = original.filter(c => c.name === 'ZOOM0001.WAV');
      assert.equal(antes.length, 1, JSON.stringify(original));
      assert.equal(antes[0].kind, 'audio');
      const voz = variante.filter(c => c.name === zoom.nombre_voces);
      const mus = variante.filter(c => c.name === zoom.nombre_musica);
      assert.equal(voz.length, 1, JSON.stringify(variante));
      assert.equal(mus.length, 1, JSON.stringify(variante));
      for (const c of [voz[0], mus[0]]) {
        assert.equal(c.kind, 'audio');
        assert.deepEqual([c.start, c.end, c.in, c.out], [antes[0].start, antes[0].end, antes[0].in, antes[0].out], JSON.stringify(c));
      }
      assert.ok(decodeURIComponent(voz[0].url).endsWith('/' + zoom.nombre_voces), voz[0].url);
      assert.ok(decodeURIComponent(mus[0].url).endsWith('/' + zoom.nombre_musica), mus[0].url);
      assert.notEqual(voz[0].track, mus[0].track, 'voices and music on two tracks');
      const solos = pista => variante.filter(c => c.kind === 'audio' && c.track === pista);
      assert.deepEqual(solos(voz[0].track).map(c => c.name), [zoom.nombre_voces], 'the voice track holds the voices only');
      assert.deepEqual(solos(mus[0].track).map(c => c.name), [zoom.nombre_musica], 'the music track holds the music only');
      assert.ok(!variante.some(c => c.name === 'ZOOM0001.WAV'), 'the recorder clip itself is gone');
      const resto = l => l.filter(c => ![antes[0].name, zoom.nombre_voces, zoom.nombre_musica].includes(c.name)).map(clave).sort();
      assert.ok(resto(original).length > 0);
      assert.deepEqual(resto(variante), resto(original), 'every other clip unchanged');
      assert.ok(!variante.some(c => /A001 - (voces|música)/.test(c.name)), 'the camera clip is not split');
      await page.screenshot({ path: artifact('separar-programa-1080x900-es.png'), fullPage: true });
      sinProblemas(page);
    });

    await t.test('the finished result reads at 760 × 620 in English', async () => {
      assert.ok(resultado, 'the separation ran');
      assert.equal((await prog.request('POST', '/api/ajustes/guardar', { idioma: 'en' })).status, 200);
      const peq = await launch({ width: 760, height: 620, locale: 'en-US' });
      try {
        await galleta(peq, prog);
        const p2 = await openPage(peq.context);
        await p2.goto(prog.base + '/#separar');
        await listo(p2);
        await p2.waitForFunction(() => window.Brisvane.idioma() === 'en', null, { timeout: 30000 });
        await p2.waitForSelector('#sep-res-cuerpo li', { timeout: 30000 });
        const cuerpo = await p2.innerText('#sep-res-cuerpo');
        assert.match(cuerpo, /^Done\./);
        assert.ok(cuerpo.includes(`Sequence “${resultado.seq_name}”: ${resultado.xml_name}`), cuerpo);
        for (const s of resultado.separados) assert.ok(cuerpo.includes(s.nombre_voces) && cuerpo.includes(s.nombre_musica));
        assert.equal(await p2.isVisible('#sep-sin-ia'), false);
        const ancho = await p2.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(ancho <= 760, `no sideways scrolling (${ancho} px)`);
        await p2.screenshot({ path: artifact('separar-programa-760x620-en.png'), fullPage: true });
        sinProblemas(p2);
      } finally {
        await peq.close();
        await prog.request('POST', '/api/ajustes/guardar', { idioma: 'es' });
      }
    });

    await t.test('a cancel ends the run "Cancelado." with nothing left behind', async () => {
      assert.ok(resultado, 'the separation ran');
      const antes = listar(boda.sueltos);
      // Only the short loose file, with speech-only voices: before any work the run fetches the speech model,
      // which this server never sends; the cancel ends that transfer at once.
      await page.click('#sep-sueltos li:nth-child(2) button');
      await page.waitForFunction(() => document.querySelectorAll('#sep-sueltos li button').length === 1, null, { timeout: 30000 });
      assert.match(await page.innerText('#sep-sueltos'), /brindis\.wav/);
      for (const id of await page.$$eval('#sep-boda input[type="checkbox"]:checked', cs => cs.map(c => c.id))) await page.uncheck('#' + id);
      await page.check('#sep-solo-habla');
      await page.click('#sep-empezar');
      await esperar(() => srv.habla.length > 0, 'la petición del modelo de habla', 30000);
      assert.equal(await page.isVisible('#sep-cancelar'), true);
      await page.click('#sep-cancelar');
      await page.waitForSelector('#sep-cancelar', { state: 'hidden', timeout: 30000 });
      await page.waitForFunction(() => /Cancelado\./.test(document.getElementById('sep-res-cuerpo').textContent), null, { timeout: 30000 });
      const st = await esperarFin(prog, '/api/tool_status');
      assert.equal(st.message, 'Cancelado.');
      assert.equal(st.result, null);
      assert.equal(st.error, null);
      assert.deepEqual(listar(boda.sueltos), antes, 'nothing new beside the loose files');
      assert.equal(await page.isDisabled('#sep-empezar'), false);
      await page.screenshot({ path: artifact('separar-programa-cancelado.png'), fullPage: true });
      sinProblemas(page);
    });
  });
