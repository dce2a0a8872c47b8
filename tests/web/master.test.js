'use strict';
// The mastering panel against the real program (BRISVANE_EXE): refusals, a film to its results (the WAV and
// the film with the mastered sound), a cancel, the AI note, and the layout in six languages at two sizes.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { launch, openPage, artifact, layoutProblems, unlabelled, chromiumMissing } = require('./lib/browser');
const { Program, which } = require('./lib/program');

const EXE = process.env.BRISVANE_EXE || '';
const SKIP = chromiumMissing()
  || (!EXE ? 'BRISVANE_EXE no está definido' : '')
  || (!fs.existsSync(EXE) ? `no existe el programa ${EXE}` : '')
  || (!which('ffmpeg') ? 'falta ffmpeg para crear la película de prueba' : '')
  || false;

function ffmpeg(dir, args) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args], { cwd: dir, encoding: 'utf8' });
  if (r.status !== 0) throw new Error('ffmpeg ' + args.join(' ') + '\n' + r.stderr);
}

async function entrar(prog, nav) {
  await nav.context.addCookies([{ name: 'dvk', value: prog.token, domain: '127.0.0.1', path: '/', httpOnly: true, sameSite: 'Strict' }]);
  const page = await openPage(nav.context);
  await page.goto(prog.base + '/entrar');
  await page.waitForFunction(() => document.getElementById('autoprueba-estado').textContent === 'ok', null, { timeout: 30000 });
  await page.click('#nav-master');
  return page;
}

test('mastering panel against the real program', { skip: SKIP, timeout: 10 * 60 * 1000 }, async t => {
  const prog = new Program(EXE);
  t.after(() => prog.stop());
  await prog.start();
  const dir = path.join(prog.scratch, 'boda');
  fs.mkdirSync(dir);
  ffmpeg(dir, ['-f', 'lavfi', '-i', 'testsrc2=s=96x54:r=25:d=4', '-f', 'lavfi', '-i', 'sine=f=440:d=4',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', 'Película final.mp4']);
  ffmpeg(dir, ['-f', 'lavfi', '-i', 'anoisesrc=d=900:c=pink:a=0.2', '-c:a', 'flac', 'Larga.flac']);
  const film = path.join(dir, 'Película final.mp4');

  const nav = await launch({ width: 760, height: 620 });
  t.after(() => nav.close());
  const page = await entrar(prog, nav);

  await t.test('without the AI add-on the dialogue switch says it needs it; no film is refused', async () => {
    assert.equal(await page.isVisible('#ma-sin-ia'), true);
    await page.click('#ma-empezar');
    await page.waitForFunction(() => document.getElementById('ma-msg-marcha').textContent.trim() !== '');
    assert.match(await page.textContent('#ma-msg-marcha'), /Elige la película exportada\./);
    const r = await prog.request('POST', '/api/master/start', { path: path.join(dir, 'no-existe.mp4') });
    assert.equal(r.status, 400);
    assert.equal(r.json.error, 'Elige la película exportada.');
  });

  await t.test('a film to its results', async () => {
    prog.queueDialogs([film]);
    await page.click('#ma-elegir');
    await page.waitForFunction(() => document.getElementById('ma-pelicula').textContent === 'Película final.mp4');
    await page.selectOption('#ma-objetivo', 'web');
    await page.click('#ma-empezar');
    await page.waitForSelector('#ma-resultado:not([hidden]) #ma-res-cuerpo p', { timeout: 120000 });
    const cuerpo = await page.textContent('#ma-res-cuerpo');
    assert.match(cuerpo, /Película final - masterizada Brisvane\.mp4/);
    assert.match(cuerpo, /Película final - audio masterizado Brisvane\.wav/);
    assert.match(cuerpo, /objetivo [−-]16\)/);
    assert.match(await page.textContent('#ma-avisos'), /Sin el módulo de IA no se pueden tratar los diálogos/);
    const rutas = await page.$$eval('#ma-res-cuerpo .ruta', els => els.map(e => e.title));
    assert.equal(rutas.length, 2);
    for (const r of rutas) assert.ok(fs.statSync(r).size > 1000, r);
    await page.click('#ma-res-cuerpo button');
    await page.waitForFunction(() => !document.querySelector('#ma-res-cuerpo button').disabled);
    assert.equal((await page.textContent('#ma-msg-resultado')).trim(), '');
    await page.screenshot({ path: artifact('master-resultado.png') });
  });

  await t.test('a typed path that is not there says "not found" and leaves no film chosen', async () => {
    await page.fill('#ma-elegir + .ruta-escrita input', path.join(dir, 'falta.mp4'));
    await page.click('#ma-elegir + .ruta-escrita button');
    await page.waitForFunction(() => document.getElementById('ma-msg-archivos').textContent !== '');
    assert.equal((await page.textContent('#ma-msg-archivos')).trim(), 'No se encuentra: falta.mp4.');
    assert.equal(await page.textContent('#ma-pelicula'), await page.evaluate(() => window.Brisvane.tablas().es['ma.ninguna']));
  });

  await t.test('a cancel leaves no output', async () => {
    prog.queueDialogs([path.join(dir, 'Larga.flac')]);
    await page.click('#ma-elegir');
    await page.waitForFunction(() => document.getElementById('ma-pelicula').textContent === 'Larga.flac');
    await page.click('#ma-empezar');
    await page.waitForSelector('#ma-cancelar:not([hidden])');
    await page.click('#ma-cancelar');
    await page.waitForFunction(() => !document.getElementById('ma-resultado').hidden, null, { timeout: 60000 });
    assert.match(await page.textContent('#ma-res-cuerpo'), /Cancelado\./);
    const quedan = [];
    (function walk(d) {
      for (const e of fs.readdirSync(d, { withFileTypes: true })) {
        if (e.isDirectory()) walk(path.join(d, e.name)); else quedan.push(e.name);
      }
    })(dir);
    assert.ok(!quedan.some(n => n.startsWith('Larga - ') || n.endsWith('.parcial') || n.endsWith('.f32')), quedan.join(', '));
  });

  await t.test('the endpoint drops a missing reference and falls back to "redes"', async () => {
    const r = await prog.request('POST', '/api/master/start',
      { path: film, referencia: path.join(dir, 'no-existe.wav'), objetivo: 'cine', dialogos: false });
    assert.equal(r.status, 200);
    let st;
    do {
      await new Promise(res => setTimeout(res, 200));
      st = (await prog.request('GET', '/api/tool_status')).json;
    } while (st.running);
    assert.equal(st.kind, 'master');
    assert.equal(st.error, null);
    assert.equal(st.result.objetivo, 'redes');
    assert.equal(st.result.objetivo_lufs, -14);
    assert.equal(st.result.referencia, null);
    assert.deepEqual(st.result.avisos, []);
  });

  await t.test('six languages at two sizes: every text there, nothing covered or cut', async () => {
    const tablas = await page.evaluate(() => window.Brisvane.tablas());
    const claves = Object.keys(tablas.es).filter(k => k.startsWith('ma.'));
    for (const l of ['en', 'fr', 'it', 'pt', 'de']) {
      assert.deepEqual(Object.keys(tablas[l]).filter(k => k.startsWith('ma.')).sort(), claves.slice().sort(), l);
    }
    for (const size of [{ width: 760, height: 620 }, { width: 1080, height: 900 }]) {
      await page.setViewportSize(size);
      for (const l of ['es', 'en', 'fr', 'it', 'pt', 'de']) {
        await page.evaluate(x => window.Brisvane.ponerIdioma(x), l);
        assert.equal(await page.textContent('#ma-titulo'), tablas[l]['ma.titulo']);
        assert.deepEqual(await layoutProblems(page), [], `${l} ${size.width}`);
        assert.deepEqual(await unlabelled(page), []);
        await page.screenshot({ path: artifact(`master-${l}-${size.width}.png`), fullPage: true });
      }
    }
    await page.evaluate(() => window.Brisvane.ponerIdioma('es'));
  });
});
