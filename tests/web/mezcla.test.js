'use strict';
// The mix editor panel against a stand-in of the JSON API: waveforms drawn from /api/mezcla/onda, volume points
// added by click, dragged and by keyboard, solo and mute, the export job with its bar and cancel, six languages and
// the layout at the window's minimum and a larger size.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { FakeApi } = require('./lib/fake_api');
const { launch, openPage, artifact, layoutProblems, unlabelled, chromiumMissing } = require('./lib/browser');

const SKIP = chromiumMissing() || false;
const PAR = { voces: '/home/prueba/Boda - voces Brisvane.wav', musica: '/home/prueba/Boda - música Brisvane.wav', nombre: 'Boda' };
const DUR = 120;

// A stand-in that answers waveforms (a shape per stem) and runs a scripted export job.
function preparar(api) {
  api.ondas = [];
  api.on('POST /api/mezcla/onda', body => {
    api.ondas.push(body);
    const n = Math.max(10, Math.min(4000, Math.trunc(Number(body.n) || 1000)));
    const voz = body.ruta === PAR.voces;
    const picos = Array.from({ length: n }, (_, i) => voz ? ((i % 40) < 20 ? 0.8 : 0.1) : 0.5);
    return { dur: DUR, picos };
  });
  api.tool = { running: false, kind: null, progress: 0, message: '', error: null, result: null };
  api.toolScript = [];
  api.on('GET /api/tool_status', () => {
    if (api.toolScript.length) api.tool = api.toolScript.shift();
    return { ...api.tool };
  });
  api.on('POST /api/mezcla/exportar', body => {
    const nombres = body.modo === 'pistas' ? ['Boda - voces ajustadas Brisvane.wav', 'Boda - música ajustada Brisvane.wav']
      : ['Boda - mezcla Brisvane.wav'];
    const result = { archivos: nombres.map(n => '/home/prueba/' + n), nombres, modo: body.modo, segundos: DUR };
    const corriendo = f => ({ running: true, kind: 'mezcla', progress: f, message: `Guardando la mezcla… ${Math.trunc(f * 100)} %`, error: null, result: null });
    api.toolScript = api.cancelar ? Array.from({ length: 400 }, () => corriendo(0.25))
      : [corriendo(0.25), corriendo(0.5), corriendo(0.75), { running: false, kind: 'mezcla', progress: 1, message: 'Hecho.', error: null, result }];
    api.tool = corriendo(0);
    return { ok: true };
  });
  api.on('POST /api/tool_cancel', () => {
    const fin = { running: false, kind: 'mezcla', progress: 0, message: 'Cancelado.', error: null, result: null };
    if (api.kept !== undefined) fin.kept = api.kept;
    api.toolScript = [fin];
    return { ok: true };
  });
}

async function abrir(t, nav, idioma) {
  const api = await new FakeApi().start();
  preparar(api);
  if (idioma) api.settings.idioma = idioma;
  await nav.context.clearCookies();
  const page = await openPage(nav.context);
  t.after(async () => { await page.close().catch(() => {}); await api.close(); });
  await page.goto(api.entryLink);
  await page.waitForFunction(() => document.getElementById('autoprueba-estado').textContent === 'ok' && window.Brisvane.ajustes !== null);
  await page.evaluate(par => window.Brisvane.abrirMezcla(par), PAR);
  await page.waitForFunction(() => document.getElementById('mz-v-onda') && document.getElementById('mz-m-onda'));
  while (api.ondas.length < 2) await page.waitForTimeout(20);
  await page.waitForTimeout(100);
  return { api, page };
}

// The share of lit pixels in a canvas (the waveform is drawn where the stem sounds).
function pintado(page, id) {
  return page.evaluate(id => {
    const c = document.getElementById(id);
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let lit = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) lit++;
    return lit / (d.length / 4);
  }, id);
}

function sinProblemas(page) {
  assert.deepEqual(page.problems.errors, [], 'errores de script');
  assert.deepEqual(page.problems.outside, [], 'peticiones fuera de la máquina');
  assert.deepEqual(page.problems.console.filter(m => !/Failed to load resource/.test(m)), [], 'errores en la consola');
}

let nav;
before(async () => { if (!SKIP) nav = await launch(); });
after(async () => { if (nav) await nav.close(); });

test('waveforms, points, solo and mute reach the exported state; export and results', { skip: SKIP }, async t => {
  const { api, page } = await abrir(t, nav);
  // Each waveform asked for in as many points as its canvas is wide, and drawn.
  const ancho = await page.evaluate(() => document.getElementById('mz-v-onda').clientWidth);
  assert.equal(api.ondas[0].n, ancho);
  assert.deepEqual(api.ondas.map(o => o.ruta).sort(), [PAR.voces, PAR.musica].sort());
  assert.ok(await pintado(page, 'mz-v-onda') > 0.2);
  assert.ok(await pintado(page, 'mz-m-onda') > 0.2);

  // A point added by a click at the middle and dragged down; another by keyboard on the music track.
  const box = await page.locator('#mz-v-onda').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height * (12 / 72));  // 0 dB at half the length
  await page.mouse.move(box.x + box.width / 2, box.y + box.height * (12 / 72));
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 4, box.y + box.height * (24 / 72), { steps: 4 });  // to a quarter, -12 dB
  await page.mouse.up();
  await page.focus('#mz-m-onda');
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  await page.check('#mz-v-solo');
  await page.check('#mz-m-mute');
  await page.fill('#mz-v-db', '-6');
  await page.selectOption('#mz-modo', 'pistas');
  await page.click('#mz-exportar');
  await page.waitForFunction(() => document.getElementById('mz-resultado').children.length === 2);
  const cuerpo = api.posts('/api/mezcla/exportar')[0].body;
  assert.equal(cuerpo.voces, PAR.voces);
  assert.equal(cuerpo.musica, PAR.musica);
  assert.equal(cuerpo.modo, 'pistas');
  assert.equal(cuerpo.estado.v.solo, true);
  assert.equal(cuerpo.estado.m.mute, true);
  assert.equal(cuerpo.estado.v.db, -6);
  assert.equal(cuerpo.estado.v.pts.length, 1);
  const [tv, dbv] = cuerpo.estado.v.pts[0];
  assert.ok(Math.abs(tv - DUR / 4) < 1.5, `time ${tv}`);
  assert.ok(Math.abs(dbv + 12) <= 1, `dB ${dbv}`);
  assert.deepEqual(cuerpo.estado.m.pts, [[DUR / 2, 1]]);
  assert.match(await page.locator('#mz-resultado').innerText(), /Boda - voces ajustadas Brisvane\.wav/);
  assert.match(await page.locator('#mz-msg').innerText(), /2:00/);

  // Double-click removes a point; zooming in asks for a narrower window.
  await page.mouse.dblclick(box.x + box.width / 4, box.y + box.height * (24 / 72));
  await page.click('#mz-acercar');
  while (!api.ondas.some(o => o.hasta - o.desde < DUR - 1)) await page.waitForTimeout(20);
  const ventana = api.ondas[api.ondas.length - 1];
  assert.ok(Math.abs((ventana.hasta - ventana.desde) - DUR / 2) < 1e-6);
  await page.screenshot({ path: artifact('mezcla-1080-resultado.png') });
  sinProblemas(page);
});

test('cancel, and errors in words', { skip: SKIP }, async t => {
  const { api, page } = await abrir(t, nav);
  api.cancelar = true;
  await page.click('#mz-exportar');
  await page.waitForSelector('#mz-cancelar:not([hidden])');
  await page.click('#mz-cancelar');
  await page.waitForFunction(() => document.getElementById('mz-msg').textContent.includes('cancelada'));
  assert.equal(api.posts('/api/tool_cancel').length, 1);
  api.on('POST /api/mezcla/exportar', () => ({ status: 400, json: { error: 'No encuentro las pistas separadas. Vuelve a separar el archivo.' } }));
  await page.click('#mz-exportar');
  await page.waitForFunction(() => document.getElementById('mz-msg').textContent.includes('No encuentro'));
  api.on('POST /api/mezcla/onda', () => ({ status: 404, json: { error: 'no existe' } }));
  await page.click('#mz-acercar');
  await page.waitForFunction(() => document.getElementById('mz-msg-onda').textContent.includes('no existe'));
  sinProblemas(page);
});

test('a new export clears the result and message of the one before; a cancel says what was kept', { skip: SKIP }, async t => {
  const { api, page } = await abrir(t, nav);
  const oculto = id => page.evaluate(i => document.getElementById(i).hidden, id);
  await page.click('#mz-exportar');
  await page.waitForFunction(() => document.getElementById('mz-resultado').children.length === 1);
  assert.match(await page.locator('#mz-msg').innerText(), /2:00/);
  assert.equal(await oculto('mz-resultado'), false);

  api.cancelar = true;
  api.kept = [];
  await page.click('#mz-exportar');
  await page.waitForSelector('#mz-cancelar:not([hidden])');
  assert.equal(await oculto('mz-resultado'), true, 'the last export is not shown as this one');
  assert.equal(await oculto('mz-carpeta'), true);
  assert.equal((await page.locator('#mz-msg').innerText()).trim(), '');
  await page.click('#mz-cancelar');
  await page.waitForFunction(() => document.getElementById('mz-msg').textContent.includes('cancelada'));
  assert.equal((await page.locator('#mz-msg').innerText()).trim(), 'Exportación cancelada. No se ha conservado ningún archivo.');
  assert.equal(await oculto('mz-resultado'), true);

  api.cancelar = false;
  await page.click('#mz-exportar');
  await page.waitForFunction(() => !document.getElementById('mz-resultado').hidden && document.getElementById('mz-resultado').children.length === 1);
  assert.doesNotMatch(await page.locator('#mz-msg').innerText(), /cancelada/);
  sinProblemas(page);
});

test('six languages at 760 × 620 and 1080 × 900: texts translated, nothing outside the window', { skip: SKIP }, async t => {
  for (const [w, h] of [[760, 620], [1080, 900]]) {
    const otro = await launch({ width: w, height: h });
    t.after(() => otro.close());
    for (const idioma of ['es', 'en', 'fr', 'it', 'pt', 'de']) {
      await t.test(`${w}x${h} ${idioma}`, async t2 => {
        const { page } = await abrir(t2, otro, idioma);
        const titulo = await page.locator('#mz-titulo').innerText();
        const tabla = await page.evaluate(l => window.Brisvane.tablas()[l]['mz.titulo'], idioma);
        assert.equal(titulo, tabla);
        await page.screenshot({ path: artifact(`mezcla-${w}x${h}-${idioma}.png`) });
        assert.deepEqual(await layoutProblems(page), []);
        assert.deepEqual(await unlabelled(page), []);
        sinProblemas(page);
      });
    }
  }
});
