'use strict';
// The tool panels against the real program (BRISVANE_EXE) in English and in French: each panel's main job run to
// its end, one run cancelled, one wrong input given; every text the page shows at each step is checked against the
// list of texts the program can send (read from its sources), so none reaches the page in the program's Spanish.
// The file dialogs the program opened carry each tool's own title in the page's language. Screenshots at 760 × 620 and 1280 × 800 go to
// BV_CAPTURAS (or the artifacts folder).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { launch, openPage, artifact, chromiumMissing } = require('./lib/browser');
const { Program, which } = require('./lib/program');
const P = require('./lib/textos_programa');

const EXE = process.env.BRISVANE_EXE || '';
const SKIP = chromiumMissing()
  || (!EXE ? 'BRISVANE_EXE no está definido' : '')
  || (!fs.existsSync(EXE) ? `no existe el programa ${EXE}` : '')
  || (!which('ffmpeg') ? 'falta ffmpeg' : '')
  || false;
const RAIZ = path.resolve(__dirname, '..', '..');
const CAPTURAS = process.env.BV_CAPTURAS || '';
const LOCALES = { en: 'en-GB', fr: 'fr-FR' };

function ffmpeg(dir, args) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args], { cwd: dir, encoding: 'utf8' });
  if (r.status !== 0) throw new Error('ffmpeg ' + args.join(' ') + '\n' + r.stderr);
}

// Short media with a room under it: a spoken-like voice over chatter, a long one to cancel, a song with a beat, a
// film with sound, and a text file that is no media at all.
function medios(dir) {
  const voz = "aevalsrc=exprs='0.05*(random(0)-0.5)+0.4*sin(2*PI*t*(220+60*sin(2*PI*3*t)))*gt(sin(2*PI*0.7*t)\\,-0.2)':s=48000";
  ffmpeg(dir, ['-f', 'lavfi', '-i', voz + ':d=4', '-c:a', 'pcm_s16le', 'voz.wav']);
  ffmpeg(dir, ['-f', 'lavfi', '-i', voz + ':d=600', '-c:a', 'pcm_s16le', 'largo.wav']);
  const golpes = "aevalsrc=exprs='0.03*(random(0)-0.5)+0.8*exp(-30*mod(t\\,0.5))*sin(2*PI*110*t)':s=44100:d=10";
  ffmpeg(dir, ['-f', 'lavfi', '-i', golpes, '-c:a', 'pcm_s16le', 'cancion.wav']);
  ffmpeg(dir, ['-f', 'lavfi', '-i', 'testsrc=size=160x90:rate=25:d=4', '-f', 'lavfi', '-i', voz + ':d=4',
    '-shortest', '-c:v', 'mpeg4', '-q:v', '8', '-c:a', 'aac', 'pelicula.mp4']);
  fs.writeFileSync(path.join(dir, 'notas.txt'), 'no es un vídeo\n');
  const f = n => path.join(dir, n);
  return { voz: f('voz.wav'), largo: f('largo.wav'), cancion: f('cancion.wav'), peli: f('pelicula.mp4'), texto: f('notas.txt') };
}

// The program's texts as patterns: a page line that is one of them, or holds the fixed part of a longer one, is
// a text of the program shown as sent.
function detector() {
  const internos = new Set(fs.readFileSync(path.join(__dirname, 'textos_internos.txt'), 'utf8').split('\n')
    .filter(l => l.trim() && !l.startsWith('#')).map(l => JSON.parse(l)));
  const textos = P.textosDelPrograma(RAIZ, internos).textos.map(x => x.texto);
  const esc = s => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const reglas = textos.map(es => {
    const fijo = es.split(/%[sd]/).sort((a, b) => b.length - a.length)[0].trim();
    return { es, re: new RegExp('^' + es.split(/%[sd]/).map(esc).join('.*?') + '$'), fijo: fijo.length >= 14 ? fijo : '' };
  });
  return lineas => {
    const malas = [];
    for (const l of lineas) {
      const r = reglas.find(x => x.re.test(l) || (x.fijo && l.includes(x.fijo)));
      if (r) malas.push(`${l}  ←  ${r.es}`);
    }
    return malas;
  };
}

async function lineasVisibles(page) {
  return page.evaluate(() => document.body.innerText.split('\n').map(s => s.trim()).filter(Boolean));
}

// A loopback add-on source that has nothing for this system.
function fuenteVacia() {
  return new Promise(resolve => {
    const srv = http.createServer((req, res) => { res.writeHead(404); res.end(); });
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}

test('the tool panels in English and French: jobs, a cancel and refusals, never the program\'s Spanish', { skip: SKIP, timeout: 20 * 60 * 1000 }, async t => {
  const srv = await fuenteVacia();
  t.after(() => srv.close());
  const prog = new Program(EXE);
  t.after(() => prog.stop());
  await prog.start({ BRISVANE_MODULO_URL: `http://127.0.0.1:${srv.address().port}/ia/` });
  const dir = path.join(prog.scratch, 'Medios');
  fs.mkdirSync(dir);
  const m = medios(dir);
  const espanol = detector();

  for (const lengua of Object.keys(LOCALES)) {
    await t.test(lengua, async t2 => {
      const nav = await launch({ width: 760, height: 620, locale: LOCALES[lengua] });
      t2.after(() => nav.close());
      await nav.context.addCookies([{ name: 'dvk', value: prog.token, domain: '127.0.0.1', path: '/', httpOnly: true, sameSite: 'Strict' }]);
      const page = await openPage(nav.context);
      await page.goto(prog.base + '/entrar');
      await page.waitForFunction(() => document.getElementById('autoprueba-estado').textContent === 'ok', null, { timeout: 30000 });
      await page.evaluate(l => window.Brisvane.ponerIdioma(l), lengua);
      const vistas = [];
      async function mirar(paso) {
        vistas.push(...(await lineasVisibles(page)).map(l => `[${paso}] ${l}`));
        for (const [w, h] of [[760, 620], [1280, 800]]) {
          await page.setViewportSize({ width: w, height: h });
          const nombre = `herramientas-${lengua}-${paso}-${w}x${h}.png`;
          await page.screenshot({ path: CAPTURAS ? path.join(CAPTURAS, nombre) : artifact(nombre), fullPage: true });
        }
        await page.setViewportSize({ width: 760, height: 620 });
      }
      const vacio = sel => page.waitForFunction(s => document.querySelector(s).textContent.trim() !== '', sel, { timeout: 120000 });

      // Enhancement: a refusal, a job by typed path, then a long one cancelled.
      await page.click('#nav-mejoras');
      await page.click('#mej-empezar');
      await vacio('#mej-msg-empezar');
      await mirar('mejoras-rechazo');
      await page.click('#mej-add-rutas');
      await page.fill('#mej-rutas-texto', m.voz + '\n');
      await page.click('#mej-rutas-ok');
      await page.waitForSelector('#mej-sueltos li:not(.vacio)');
      await page.click('#mej-empezar');
      await page.waitForSelector('#mej-res-cuerpo li', { timeout: 120000 });
      await mirar('mejoras-hecho');
      await page.click('#mej-sueltos li button');
      if (await page.isHidden('#mej-rutas')) await page.click('#mej-add-rutas');
      await page.fill('#mej-rutas-texto', m.largo + '\n');
      await page.click('#mej-rutas-ok');
      // The typed path is described by the program before it joins the list.
      await page.waitForSelector('#mej-sueltos li:not(.vacio)');
      await page.click('#mej-empezar');
      await page.waitForSelector('#mej-cancelar', { state: 'visible' });
      await page.waitForFunction(() => Number(document.getElementById('mej-barra').getAttribute('aria-valuenow')) > 0, null, { timeout: 60000 });
      // The texts of the running job are read at once and the cancel follows: the job uses every
      // core and may end while pictures are taken.
      vistas.push(...(await lineasVisibles(page)).map(l => `[mejoras-en-marcha] ${l}`));
      await page.click('#mej-cancelar');
      await page.waitForSelector('#mej-cancelar', { state: 'hidden', timeout: 60000 });
      await mirar('mejoras-cancelado');

      // Mastering: a text file refused (no film left chosen), the program's refusal, then a film mastered.
      await page.click('#nav-master');
      prog.queueDialogs([m.texto]);
      await page.click('#ma-elegir');
      await vacio('#ma-msg-archivos');
      assert.equal(await page.getAttribute('#ma-pelicula', 'title'), '');
      await page.click('#ma-empezar');
      await vacio('#ma-msg-marcha');
      await mirar('master-rechazo');
      prog.queueDialogs([m.peli]);
      await page.click('#ma-elegir');
      await page.waitForFunction(() => document.getElementById('ma-pelicula').textContent === 'pelicula.mp4');
      // The reference by a typed path beside its dialog's button.
      await page.fill('#ma-ref-elegir + .ruta-escrita input', m.voz);
      await page.click('#ma-ref-elegir + .ruta-escrita button');
      await page.waitForFunction(() => document.getElementById('ma-referencia').textContent === 'voz.wav');
      await page.click('#ma-empezar');
      await page.waitForSelector('#ma-resultado', { state: 'visible', timeout: 180000 });
      await mirar('master-hecho');

      // Tempo: a song's beat to markers.
      await page.click('#nav-tempo');
      prog.queueDialogs([m.cancion]);
      await page.click('#te-add');
      await page.waitForSelector('#te-lista li');
      await page.click('#te-empezar');
      await page.waitForSelector('#te-resultado', { state: 'visible', timeout: 180000 });
      await mirar('tempo-hecho');

      // Songs: nothing to search in.
      await page.click('#nav-canciones');
      await page.click('#can-buscar');
      await vacio('#can-msg-buscar');
      await mirar('canciones-rechazo');

      // The AI add-on: the source has nothing for this system.
      await page.click('#nav-ia');
      await page.click('#ia-instalar');
      await vacio('#ia-msg');
      const ia = await page.innerText('#ia-msg');
      assert.doesNotMatch(ia, /\.json|ia-otra|HTTP/, 'the failure names no internal file');
      await mirar('ia-fallo');

      // Updates: this system is not offered any.
      await page.click('#nav-actualizacion');
      await page.click('#act-buscar');
      await page.waitForFunction(() => !document.getElementById('act-buscar').disabled);
      await mirar('actualizacion');

      const malas = espanol(vistas.map(v => v.replace(/^\[[^\]]*\] /, '')));
      assert.deepEqual(malas, [], 'texts of the program shown as the program sent them');
      assert.deepEqual(page.problems.errors, [], 'script errors');
    });
  }
  const dialogos = (fs.existsSync(prog.zenityLog) ? fs.readFileSync(prog.zenityLog, 'utf8') : '').split('\n').filter(Boolean).map(l => JSON.parse(l))
    .filter(a => !a.includes('--version'))
    .map(a => (a.find(x => x.startsWith('--title=')) || '').slice(8) || a[a.indexOf('--title') + 1] || '');
  t.diagnostic('dialog titles asked for: ' + JSON.stringify(dialogos));
  // Each tool titles its own dialog, in the page's language.
  assert.ok(dialogos.length >= 6);
  assert.deepEqual(espanol(dialogos), [], 'dialog titles in the program\'s Spanish');
  for (const titulo of ['Choose the exported film', 'Choisissez le film exporté', 'Choose the songs', 'Choisissez les chansons']) {
    assert.ok(dialogos.includes(titulo), titulo);
  }
});
