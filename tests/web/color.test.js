'use strict';
// The colour panel against the real program (BRISVANE_EXE): look and reference jobs at 760 × 620 and
// 1080 × 900 in the six languages, the previews loaded as images, refusals shown in words, and the looks folder.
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
  || (!which('ffmpeg') ? 'falta ffmpeg' : '')
  || false;
const IDIOMAS = ['es', 'en', 'fr', 'it', 'pt', 'de'];

function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error('ffmpeg ' + args.join(' ') + '\n' + r.stderr);
}

async function listo(page) {
  await page.waitForFunction(() => document.getElementById('autoprueba-estado').textContent === 'ok', null, { timeout: 30000 });
}

// Waits for the job's result (the preview loaded) or an error in the box; returns '' or the error text.
async function fin(page, caja, exito) {
  const h = await page.waitForFunction(([c, sel]) => {
    const el = document.getElementById(c);
    if (el.classList.contains('error') && el.textContent.trim()) return 'ERR:' + el.textContent.trim();
    const img = document.querySelector(sel);
    return img && img.complete && img.naturalWidth > 0 && !img.closest('[hidden]') ? 'OK' : null;
  }, [caja, exito], { timeout: 120000 });
  const v = await h.jsonValue();
  return v === 'OK' ? '' : v.slice(4);
}

test('the colour panel with the real program', { skip: SKIP, timeout: 20 * 60 * 1000 }, async t => {
  const prog = new Program(EXE);
  t.after(() => prog.stop());
  await prog.start();
  const dir = path.join(prog.scratch, 'Boda');
  fs.mkdirSync(dir, { recursive: true });
  const peli = path.join(dir, 'Boda.mp4'), foto = path.join(dir, 'Atardecer.jpg');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=160x90:r=10:d=3', '-c:v', 'libx264', '-preset', 'ultrafast', peli]);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=s=320x180', '-vf', 'colorbalance=rs=0.2:bs=-0.2', '-frames:v', '1', foto]);

  for (const [width, height] of [[760, 620], [1080, 900]]) {
    const nav = await launch({ width, height });
    await nav.context.addCookies([{ name: 'dvk', value: prog.token, domain: '127.0.0.1', path: '/', httpOnly: true, sameSite: 'Strict' }]);
    const page = await openPage(nav.context);
    await page.goto(prog.base + '/entrar');
    await listo(page);
    await page.click('#nav-color');

    await t.test(`${width}×${height}: film and reference through the dialogs, layout, labels`, async () => {
      prog.queueDialogs([peli]);
      await page.click('#col-peli-elegir');
      await page.waitForFunction(() => document.getElementById('col-peli').textContent === 'Boda.mp4');
      prog.queueDialogs([foto]);
      await page.click('#col-refs-elegir');
      await page.waitForFunction(() => document.querySelectorAll('#col-refs li').length === 1);
      assert.deepEqual(await layoutProblems(page), []);
      assert.deepEqual(await unlabelled(page), []);
      await page.click('#col-peli-quitar');
    });

    for (const idioma of IDIOMAS) {
      await t.test(`${width}×${height} ${idioma}: a look and a reference job, previews as images, errors in words`, async () => {
        await page.evaluate(l => window.Brisvane.ponerIdioma(l), idioma);
        const titulo = await page.textContent('#col-titulo');
        assert.ok(titulo.trim().length > 0);
        // A reference job without references: the program's refusal in words.
        await page.check('#col-modo-ref');
        const refs = await page.$$('#col-refs li button');
        for (let i = 0; i < refs.length; i++) await page.click('#col-refs li button');
        await page.click('#col-empezar');
        await page.waitForFunction(() => document.getElementById('col-msg').classList.contains('error'));
        // The program's refusal, in the page's language.
        const paso2 = await page.evaluate(() => window.Brisvane.deServidor('Paso 2: pega un enlace de YouTube o elige un vídeo o fotos de referencia.'));
        assert.equal((await page.textContent('#col-msg')).trim(), paso2);
        if (idioma !== 'es') assert.doesNotMatch(paso2, /Paso 2/);
        // A look without a film: the test chart's preview.
        await page.check('#col-modo-look');
        await page.check('#col-look-teal_orange');
        await page.click('#col-empezar');
        assert.equal(await fin(page, 'col-msg', '#col-vista'), '');
        assert.match(await page.textContent('#col-res-texto'), /Brisvane - Teal y orange/);
        // A reference job from the photo.
        await page.check('#col-modo-ref');
        prog.queueDialogs([foto]);
        await page.click('#col-refs-elegir');
        await page.waitForFunction(() => document.querySelectorAll('#col-refs li').length === 1);
        await page.evaluate(() => { const i = document.getElementById('col-vista'); i.removeAttribute('src'); });
        await page.click('#col-empezar');
        assert.equal(await fin(page, 'col-msg', '#col-vista'), '');
        assert.match(await page.textContent('#col-res-texto'), /Como Atardecer Brisvane/);
        assert.deepEqual(await layoutProblems(page), []);
        await page.screenshot({ path: artifact(`color-${width}-${idioma}.png`), fullPage: true });
      });
    }

    await t.test(`${width}×${height}: the looks folder needs a film, then shows nine previews`, async () => {
      await page.evaluate(() => window.Brisvane.ponerIdioma('es'));
      await page.click('#col-looks-crear');
      await page.waitForFunction(() => document.getElementById('col-looks-msg').classList.contains('error'));
      assert.match(await page.textContent('#col-looks-msg'), /Paso 1: elige primero tu vídeo\./);
      prog.queueDialogs([peli]);
      await page.click('#col-peli-elegir');
      await page.waitForFunction(() => document.getElementById('col-peli').textContent === 'Boda.mp4');
      await page.click('#col-looks-crear');
      await page.waitForFunction(() => {
        const imgs = document.querySelectorAll('#col-looks-res img');
        return imgs.length === 9 && Array.from(imgs).every(i => i.complete && i.naturalWidth > 0);
      }, null, { timeout: 120000 });
      await page.click('#col-peli-quitar');
    });
    assert.deepEqual(page.problems.errors, []);
    assert.deepEqual(page.problems.outside, []);
    await nav.close();
  }
});

// A job that is already over when the page first asks for its state still shows its result (a fast look on a
// short film can end before the first poll).
test('a colour job over before the first poll still shows its result', { skip: chromiumMissing() || false }, async t => {
  const { FakeApi } = require('./lib/fake_api');
  const api = await new FakeApi().start();
  const nav = await launch({ width: 1080, height: 900 });
  t.after(async () => { await nav.close(); await api.close(); });
  const result = { nombre_cube: 'Brisvane - Teal y orange.cube', como: 'Teal y orange', vista: '/home/prueba/vista.png' };
  let empezado = false;
  api.on('POST /api/color/crear', () => { empezado = true; return { ok: true }; });
  api.on('GET /api/tool_status', () => empezado
    ? { running: false, kind: 'color', progress: 1, message: 'Hecho.', error: null, result }
    : { running: false, kind: null, progress: 0, message: '', error: null, result: null });
  const page = await openPage(nav.context);
  await page.goto(api.entryLink);
  await listo(page);
  await page.click('#nav-color');
  await page.check('#col-modo-look');
  await page.click('#col-empezar');
  await page.waitForFunction(() => !document.getElementById('col-resultado').hidden, null, { timeout: 10000 });
  assert.match(await page.textContent('#col-res-texto'), /Teal y orange/);
  assert.equal(await page.isEnabled('#col-empezar'), true);
});
