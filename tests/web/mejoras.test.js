'use strict';
// The enhancement panel against a stand-in of the JSON API: files of the last sync and loose files, the
// choices, the start body, progress, results with reveal buttons, a cancel, errors in words, and the layout at
// the window's minimum and default sizes in the six languages.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { FakeApi } = require('./lib/fake_api');
const { launch, openPage, artifact, layoutProblems, unlabelled, chromiumMissing } = require('./lib/browser');
const fx = require('./lib/fixtures');

const SKIP = chromiumMissing() || false;
const navs = {};

before(async () => {
  if (SKIP) return;
  navs.peq = await launch({ width: 760, height: 620 });
  navs.gran = await launch({ width: 1080, height: 900 });
});
after(async () => { for (const n of Object.values(navs)) await n.close(); });

const IDIOMAS = ['es', 'en', 'fr', 'it', 'pt', 'de'];
const INFORME = (nombre, archivo, antes, despues, pico) => ({
  origen: '/x', archivo, nombre, segundos: 330.0, rate: 48000, canales: 2, antes_lufs: antes,
  despues_lufs: despues, pico_db: pico, limpieza: 'media', realzar: true, master: despues === null ? '' : 'web', tiempo_s: 12.3,
});
const RESULTADO = {
  archivos: [
    INFORME('ZOOM0001 - corregido Brisvane - mejorado Brisvane.wav', '/bodas/Ana y Luis/Ana y Luis - audio mejorado Brisvane/ZOOM0001 - corregido Brisvane - mejorado Brisvane.wav', -31.2, -16.0, -1.0),
    INFORME('brindis - mejorado Brisvane.wav', '/bodas/Sueltos/Brisvane - audio mejorado/brindis - mejorado Brisvane.wav', -28.4, -16.1, -1.2),
  ],
  xml: '/bodas/Ana y Luis/Ana y Luis - Brisvane (audio mejorado).xml',
  xml_name: 'Ana y Luis - Brisvane (audio mejorado).xml',
  fcpxml_name: 'Ana y Luis - Brisvane (audio mejorado).fcpxml',
  seq_name: 'Ana y Luis (Brisvane, audio mejorado)',
};

// A stand-in with a finished sync and a tool slot that plays `plan` (one record per poll) once started.
function conHerramienta(api, { plan = [], sinBoda = false } = {}) {
  if (!sinBoda) api.status = { running: false, progress: 1.0, message: 'Hecho. XML guardado en /bodas/Ana y Luis', error: null, result: fx.result() };
  api.tool = { running: false, kind: '', progress: 0, message: '', error: null, result: null };
  api.toolPlan = [];
  api.on('GET /api/tool_status', function () {
    if (this.toolCancel && this.tool.running) {
      this.toolCancel = false;
      this.toolPlan = [];
      // The program names the finished files the cancelled run kept (`guardados`, left out when undefined).
      this.tool = { running: false, kind: 'audio', progress: 0, message: 'Cancelado.', error: null, result: null };
      if (this.guardados !== undefined) this.tool.kept = this.guardados;
    }
    if (this.toolPlan.length) this.tool = this.toolPlan.shift();
    return { ...this.tool };
  });
  api.on('POST /api/audio/start', function (body) {
    if (!body.limpieza && !body.realzar && !body.master) return { status: 400, json: { error: 'Elige al menos una mejora.' } };
    if (!(body.items || []).length) return { status: 400, json: { error: 'Añade al menos un archivo.' } };
    if (this.tool.running) return { status: 400, json: { error: 'Espera a que termine lo que está en marcha.' } };
    this.tool = { running: true, kind: 'audio', progress: 0, message: 'Empezando…', error: null, result: null };
    this.toolPlan = plan.map(s => ({ kind: 'audio', error: null, result: null, ...s }));
    return { ok: true };
  });
  api.on('POST /api/tool_cancel', function () { if (this.tool.running) this.toolCancel = true; return { ok: true }; });
  api.on('POST /api/reveal', () => ({ ok: true }));
}

const PLAN_OK = [
  { running: true, progress: 0.1, message: 'ZOOM0001 - corregido Brisvane.wav · Limpiando el audio… 33 %' },
  { running: true, progress: 0.6, message: 'brindis.wav · Guardando la copia mejorada…' },
  { running: false, progress: 1.0, message: 'Hecho.', result: RESULTADO },
];

async function abrir(t, nav, { idioma = 'es', preparar } = {}) {
  const api = await new FakeApi().start();
  api.settings.idioma = idioma;
  if (preparar) preparar(api);
  await nav.context.clearCookies();
  const page = await openPage(nav.context);
  t.after(async () => { await page.close().catch(() => {}); await api.close(); });
  await page.goto(api.entryLink);
  await page.waitForFunction(() => document.getElementById('autoprueba-estado').textContent === 'ok');
  await page.waitForFunction(() => window.Brisvane.ajustes !== null);
  await page.click('#nav-mejoras');
  await page.waitForSelector('#mej-boda li');
  return { api, page };
}

function sinProblemas(page) {
  assert.deepEqual(page.problems.errors, [], 'errores de script');
  assert.deepEqual(page.problems.outside, [], 'peticiones fuera de la máquina');
  assert.deepEqual(page.problems.console.filter(m => !/Failed to load resource/.test(m)), [], 'errores en la consola');
}

test('a job from the wedding and a loose file to its results, with reveal buttons and the variant', { skip: SKIP }, async t => {
  const { api, page } = await abrir(t, navs.peq, { preparar: a => conHerramienta(a, { plan: PLAN_OK }) });
  // The wedding's clips are listed.
  await page.waitForSelector('#mej-boda input[type="checkbox"]');
  assert.equal(await page.locator('#mej-boda li').count(), 5);
  api.dialogAnswers.push(fx.describe(['/bodas/Sueltos/brindis.wav', '/bodas/Sueltos/notas.txt']));
  await page.click('#mej-add-archivos');
  await page.waitForSelector('#mej-sueltos li button');
  assert.match(await page.innerText('#mej-msg-archivos'), /notas\.txt/);
  // Leave out two camera clips.
  await page.uncheck('#mej-clip-1');
  await page.uncheck('#mej-clip-3');
  await page.selectOption('#mej-master', 'web');
  await page.check('#mej-realzar');
  await page.uncheck('#mej-secuencia');
  await page.check('#mej-secuencia');
  assert.match(await page.innerText('#mej-total'), /4 archivos/);
  await page.click('#mej-empezar');
  await page.waitForSelector('#mej-res-cuerpo li');
  const body = api.posts('/api/audio/start')[0].body;
  assert.deepEqual(body, {
    items: [
      { path: '/bodas/Ana y Luis/Cámara A/A001.MP4', id: 0 },
      { path: '/bodas/Ana y Luis/Grabadora/ZOOM0001 - corregido Brisvane.wav', id: 2 },
      { path: '/bodas/Ana y Luis/Cámara B/B_sin_sonido_comun.MP4', id: 4 },
      { path: '/bodas/Sueltos/brindis.wav' },
    ],
    limpieza: 'media', realzar: true, master: 'web', secuencia: true,
  });
  const res = await page.innerText('#mej-res-cuerpo');
  assert.match(res, /brindis - mejorado Brisvane\.wav/);
  assert.match(res, /−28,4 → −16,1 LUFS/);
  assert.match(res, /pico −1,2 dBFS/);
  assert.match(res, /Ana y Luis \(Brisvane, audio mejorado\)/);
  assert.match(res, /Final Cut/);
  await page.click('#mej-res-cuerpo li:nth-child(2) button');
  await page.waitForFunction(() => true);
  while (!api.posts('/api/reveal').length) await page.waitForTimeout(20);
  assert.deepEqual(api.posts('/api/reveal')[0].body, { ruta: RESULTADO.archivos[1].archivo });
  // Where the files went: each folder once, as a link that shows its first file.
  const carpetas = await page.$$eval('#mej-res-cuerpo .en-carpeta a', as => as.map(a => a.textContent));
  assert.deepEqual(carpetas, ['/bodas/Ana y Luis/Ana y Luis - audio mejorado Brisvane', '/bodas/Sueltos/Brisvane - audio mejorado', '/bodas/Ana y Luis']);
  await page.click('#mej-res-cuerpo .en-carpeta a >> nth=1');
  while (api.posts('/api/reveal').length < 2) await page.waitForTimeout(20);
  assert.deepEqual(api.posts('/api/reveal')[1].body, { ruta: RESULTADO.archivos[1].archivo });
  await page.screenshot({ path: artifact('mejoras-resultado.png'), fullPage: true });
  sinProblemas(page);
});

test('cancel, busy slot and refusals are shown in words', { skip: SKIP }, async t => {
  // A first file finished, the second one at work when the cancel comes.
  const lento = [{ running: true, progress: 0.2, message: 'boda.wav · Limpiando el ruido…' }].concat(
    Array.from({ length: 400 }, () => ({ running: true, progress: 0.37, message: 'brindis.wav · Midiendo la sonoridad…' })));
  const { api, page } = await abrir(t, navs.peq, { idioma: 'en', preparar: a => conHerramienta(a, { plan: lento, sinBoda: true }) });
  assert.match(await page.innerText('#mej-boda'), /No wedding/);
  // Nothing chosen: the program's refusal, in the page's language.
  await page.selectOption('#mej-limpieza', '');
  await page.click('#mej-empezar');
  await page.waitForFunction(() => document.getElementById('mej-msg-empezar').textContent !== '');
  assert.match(await page.innerText('#mej-msg-empezar'), /Choose at least one improvement\./);
  await page.selectOption('#mej-limpieza', 'fuerte');
  await page.click('#mej-empezar');
  await page.waitForFunction(() => /Add at least one file\./.test(document.getElementById('mej-msg-empezar').textContent));

  await page.click('#mej-add-rutas');
  await page.fill('#mej-rutas-texto', '/bodas/Sueltos/brindis.wav\n');
  await page.click('#mej-rutas-ok');
  await page.waitForSelector('#mej-sueltos li button');
  await page.click('#mej-empezar');
  await page.waitForFunction(() => /brindis\.wav · Measuring the loudness…/.test(document.getElementById('mej-progreso-msg').textContent));
  assert.equal(await page.getAttribute('#mej-barra', 'aria-valuenow'), '37');
  assert.equal(await page.isDisabled('#mej-empezar'), true);
  await page.screenshot({ path: artifact('mejoras-en-marcha.png') });
  // The note names exactly what the program says it kept, not what the progress suggests (it named boda.wav and
  // then brindis.wav at work); without the program's list nothing is claimed.
  const casos = [
    [['/bodas/Sueltos/Brisvane - audio mejorado/boda - mejorado Brisvane.wav', '/bodas/Sueltos/Brisvane - audio mejorado/brindis - mejorado Brisvane.wav'],
      /finished before the cancel are kept: boda - mejorado Brisvane\.wav, brindis - mejorado Brisvane\.wav\./],
    [[], /Cancelled\.\s*No file was kept\./],
    [undefined, /^Cancelled\.$/],
  ];
  for (const [i, [guardados, nota]] of casos.entries()) {
    if (i) {
      await page.click('#mej-empezar');
      await page.waitForFunction(() => /Measuring the loudness/.test(document.getElementById('mej-progreso-msg').textContent));
    }
    api.guardados = guardados;
    await page.click('#mej-cancelar');
    await page.waitForSelector('#mej-cancelar', { state: 'hidden' });
    assert.equal(api.posts('/api/tool_cancel').length, i + 1);
    await page.waitForFunction(() => /Cancelled\./.test(document.getElementById('mej-res-cuerpo').innerText));
    assert.match((await page.innerText('#mej-res-cuerpo')).trim(), nota, String(guardados));
    assert.equal(await page.isDisabled('#mej-empezar'), false);
  }

  // Another tool holding the slot.
  api.tool = { running: true, kind: 'master', progress: 0.5, message: 'x', error: null, result: null };
  await page.click('#mej-empezar');
  await page.waitForFunction(() => /Wait until what is running has finished\./.test(document.getElementById('mej-msg-empezar').textContent));
  api.tool = { running: false, kind: 'master', progress: 1, message: 'Hecho.', error: null, result: null };

  // A failed job names its error in words.
  api.on('POST /api/audio/start', function () {
    this.tool = { running: true, kind: 'audio', progress: 0, message: 'Empezando…', error: null, result: null };
    this.toolPlan = [{ running: false, kind: 'audio', progress: 0.2, message: 'Algo ha fallado.', error: 'no hay espacio en el disco (hacen falta 12.3 GB libres)', result: null }];
    return { ok: true };
  });
  await page.click('#mej-empezar');
  await page.waitForFunction(() => /12\.3 GB free needed/.test(document.getElementById('mej-res-cuerpo').textContent));
  sinProblemas(page);
});

test('layout at 760 × 620 and 1080 × 900 in six languages: nothing outside the window, no horizontal scroll', { skip: SKIP }, async t => {
  for (const [tam, nav] of [['760x620', 'peq'], ['1080x900', 'gran']]) {
    for (const idioma of IDIOMAS) {
      await t.test(`${tam} ${idioma}`, async t2 => {
        const largo = Array.from({ length: 12 }, (_, i) => `/bodas/Sueltos con un nombre de carpeta largo/GRABACION_${i}_de_ambiente_con_un_nombre_muy_largo_sin_espacios.wav`);
        const plan = [{ running: false, progress: 1, message: 'Hecho.', result: { ...RESULTADO, archivos: Array.from({ length: 6 }, () => RESULTADO.archivos[0]) } }];
        const { api, page } = await abrir(t2, navs[nav], { idioma, preparar: a => conHerramienta(a, { plan }) });
        await page.waitForSelector('#mej-boda input[type="checkbox"]');
        api.dialogAnswers.push(fx.describe(largo));
        await page.click('#mej-add-archivos');
        await page.waitForSelector('#mej-sueltos li button');
        await page.click('#mej-empezar');
        await page.waitForSelector('#mej-res-cuerpo li');
        await page.screenshot({ path: artifact(`mejoras-${tam}-${idioma}.png`), fullPage: true });
        assert.deepEqual(await layoutProblems(page), []);
        assert.deepEqual(await unlabelled(page), []);
        // Every text of the panel exists in this language.
        const faltan = await page.evaluate(l => {
          const tb = window.Brisvane.tablas();
          return Object.keys(tb.es).filter(k => /^(mej|paso|err)\./.test(k) && !(k in tb[l]));
        }, idioma);
        assert.deepEqual(faltan, []);
        sinProblemas(page);
      });
    }
  }
});
