'use strict';
// The separation panel against a stand-in of the JSON API: the verdicts polled until none is pending, the start
// body, progress, both tracks of every file with reveal buttons and the variant, a cancel, the add-on block and
// the program's refusal without the add-on, and the layout at 760 × 620 and 1080 × 900 in the six languages.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const { launch, openPage, artifact, layoutProblems, unlabelled, chromiumMissing } = require('./lib/browser');
const { Program } = require('./lib/program');
const { ranura, abrirPanel, sinProblemas } = require('./lib/herramienta');
const fx = require('./lib/fixtures');

const SKIP = chromiumMissing() || false;
const EXE = process.env.BRISVANE_EXE || '';
const SKIP_PROG = SKIP || (!EXE ? 'BRISVANE_EXE no está definido' : '') || (!fs.existsSync(EXE) ? `no existe el programa ${EXE}` : '') || false;
const navs = {};
before(async () => {
  if (SKIP) return;
  navs.peq = await launch({ width: 760, height: 620 });
  navs.gran = await launch({ width: 1080, height: 900 });
});
after(async () => { for (const n of Object.values(navs)) await n.close(); });

const IDIOMAS = ['es', 'en', 'fr', 'it', 'pt', 'de'];
const SIN_IA = 'La separación de voces necesita el módulo de IA, que no está instalado en esta versión.';
const INFORME = (carpeta, stem) => ({
  origen: `/x/${stem}.wav`, voces: `${carpeta}/${stem} - voces Brisvane.wav`, musica: `${carpeta}/${stem} - música Brisvane.wav`,
  nombre_voces: `${stem} - voces Brisvane.wav`, nombre_musica: `${stem} - música Brisvane.wav`, segundos: 61.2,
  tiempo_s: 30.1, rate: 44100, canales: 2, dispositivo: 'cpu',
});
const RESULTADO = {
  separados: [INFORME('/bodas/Ana y Luis/Ana y Luis - voces y música Brisvane', 'ZOOM0001 - corregido Brisvane'),
    INFORME('/bodas/Sueltos/Brisvane - voces y música', 'brindis')],
  xml: '/bodas/Ana y Luis/Ana y Luis - Brisvane (voces y música).xml',
  xml_name: 'Ana y Luis - Brisvane (voces y música).xml', fcpxml_name: 'Ana y Luis - Brisvane (voces y música).fcpxml',
  seq_name: 'Ana y Luis (Brisvane, voces y música)',
};
const BUENA = { nota: 'buena', avisos: ['Hay voces con música de fondo: aquí es donde más ayuda separar.'], musica_pct: 83, voz_pct: 100 };

// A finished sync, the add-on available (or not), ratings pending for `esperas` requests, and the tool slot.
function preparar(api, { ia = true, esperas = 1 } = {}) {
  api.on('GET /api/hello', () => ({ app: 'Brisvane', version: '2.6.3', autor: 'Equipo de prueba', os: 'mac', separacion: ia }));
  api.status = { running: false, progress: 1.0, message: 'Hecho.', error: null, result: fx.result() };
  const slot = ranura(api, 'separar');
  let pedidas = 0;
  api.on('POST /api/separar/valorar', body => {
    if (!ia) return { valoracion: {} };
    pedidas++;
    const v = {};
    for (const p of body.paths || []) v[p] = pedidas <= esperas ? { nota: 'pendiente' } : (/brindis/.test(p) ? { nota: 'mala', avisos: ['Casi todo es silencio: no hay nada que separar.'] } : BUENA);
    return { valoracion: v };
  });
  api.on('POST /api/audio/separar', body => {
    if (!ia) return { status: 400, json: { error: SIN_IA } };
    if (!(body.items || []).length) return { status: 400, json: { error: 'Añade al menos un archivo.' } };
    if (slot.running()) return { status: 400, json: { error: 'Espera a que termine lo que está en marcha.' } };
    slot.start(api.plan || []);
    return { ok: true };
  });
  api.on('POST /api/reveal', () => ({ ok: true }));
  return slot;
}

async function abrir(t, nav, opts = {}) {
  const { api, page } = await abrirPanel(t, nav, 'separar', a => {
    a.settings.idioma = opts.idioma || 'es';
    preparar(a, opts);
    a.plan = opts.plan;
  });
  await page.waitForSelector('#sep-boda li');
  return { api, page };
}

test('verdicts, a job of wedding clips and a loose file, both tracks with reveal and the variant', { skip: SKIP }, async t => {
  const plan = [
    { running: true, progress: 0.2, message: 'ZOOM0001 - corregido Brisvane.wav · Separando voces y música… 40 %' },
    { running: true, progress: 0.6, message: 'brindis.wav · Dejando en las voces sólo el habla… 50 %' },
    { running: false, progress: 1.0, message: 'Hecho.', result: RESULTADO },
  ];
  const { api, page } = await abrir(t, navs.peq, { plan, esperas: 2 });
  api.dialogAnswers.push(fx.describe(['/bodas/Sueltos/brindis.wav']));
  await page.click('#sep-add-archivos');
  await page.waitForSelector('#sep-sueltos li button');
  // Pending first, then the verdicts, asked again until none is pending.
  await page.waitForFunction(() => /Separará bien/.test(document.getElementById('sep-boda').textContent) &&
    /No merece la pena/.test(document.getElementById('sep-sueltos').textContent));
  const pedidas = api.posts('/api/separar/valorar').length;
  assert.ok(pedidas >= 3, `peticiones de valoración: ${pedidas}`);
  await page.waitForTimeout(1700);
  assert.equal(api.posts('/api/separar/valorar').length, pedidas, 'no polling once nothing is pending');
  assert.match(await page.innerText('#sep-avisos'), /Casi todo es silencio/);
  await page.uncheck('#sep-clip-1');
  await page.uncheck('#sep-solo-habla');
  await page.click('#sep-empezar');
  await page.waitForSelector('#sep-res-cuerpo li');
  const body = api.posts('/api/audio/separar')[0].body;
  assert.equal(body.secuencia, true);
  assert.equal(body.solo_habla, false);
  assert.deepEqual(body.items[body.items.length - 1], { path: '/bodas/Sueltos/brindis.wav' });
  assert.ok(!body.items.some(i => i.id === 1));
  const res = await page.innerText('#sep-res-cuerpo');
  // Per separated file: its two tracks, then the way into the mix editor.
  assert.equal(await page.locator('#sep-res-cuerpo li').count(), 6);
  assert.match(res, /brindis - música Brisvane\.wav/);
  assert.match(res, /Ana y Luis \(Brisvane, voces y música\)/);
  await page.click('#sep-res-cuerpo li:nth-child(5) button');
  while (!api.posts('/api/reveal').length) await page.waitForTimeout(20);
  assert.deepEqual(api.posts('/api/reveal')[0].body, { ruta: RESULTADO.separados[1].musica });
  await page.screenshot({ path: artifact('separar-resultado.png'), fullPage: true });
  // "Open in the mix editor" opens that file's stems; the mix panel lists both separations of this run.
  await page.click('#sep-res-cuerpo li:nth-child(6) button');
  await page.waitForSelector('#mz-editor', { state: 'visible' });
  while (api.posts('/api/mezcla/onda').length < 2) await page.waitForTimeout(20);
  assert.deepEqual([...new Set(api.posts('/api/mezcla/onda').map(p => p.body.ruta))].sort(),
    [RESULTADO.separados[1].musica, RESULTADO.separados[1].voces].sort());
  assert.equal(await page.locator('#mz-sep-lista li').count(), 2);
  sinProblemas(page);
});

test('progress in words, cancel, and without the add-on its block and the program refusal', { skip: SKIP }, async t => {
  const lento = Array.from({ length: 400 }, () => ({ running: true, progress: 0.37, message: 'brindis.wav · Separando voces y música… 42 %' }));
  const { api, page } = await abrir(t, navs.peq, { idioma: 'en', plan: lento });
  assert.equal(await page.isHidden('#sep-sin-ia'), true);
  await page.click('#sep-empezar');
  // The step's own 42 % is left out beside the bar's 37 %: one percentage a line.
  await page.waitForFunction(() => /^brindis\.wav · Separating voices and music…$/.test(document.getElementById('sep-progreso-msg').textContent));
  assert.equal(await page.getAttribute('#sep-barra', 'aria-valuenow'), '37');
  await page.click('#sep-cancelar');
  await page.waitForSelector('#sep-cancelar', { state: 'hidden' });
  assert.equal(api.posts('/api/tool_cancel').length, 1);
  assert.match(await page.innerText('#sep-res-cuerpo'), /Cancelled\./);
  sinProblemas(page);

  const sin = await abrir(t, navs.peq, { ia: false });
  await sin.page.waitForSelector('#sep-sin-ia', { state: 'visible' });
  assert.match(await sin.page.innerText('#sep-sin-ia'), /necesita el módulo de IA/);
  await sin.page.click('#sep-empezar');
  await sin.page.waitForFunction(t => document.getElementById('sep-msg-empezar').textContent.includes(t), SIN_IA);
  assert.equal(sin.api.posts('/api/separar/valorar').length, 0);
  await sin.page.click('#sep-ir-ia');
  await sin.page.waitForSelector('section[data-panel="ia"]:not([hidden])');
  sinProblemas(sin.page);
});

test('layout at 760 × 620 and 1080 × 900 in six languages', { skip: SKIP }, async t => {
  for (const [tam, nav] of [['760x620', 'peq'], ['1080x900', 'gran']]) {
    for (const idioma of IDIOMAS) {
      await t.test(`${tam} ${idioma}`, async t2 => {
        const plan = [{ running: false, progress: 1, message: 'Hecho.', result: RESULTADO }];
        const { api, page } = await abrir(t2, navs[nav], { idioma, plan, esperas: 0 });
        api.dialogAnswers.push(fx.describe(Array.from({ length: 6 }, (_, i) => `/bodas/Sueltos con un nombre largo/GRABACION_${i}_de_ambiente_con_un_nombre_muy_largo_sin_espacios.wav`)));
        await page.click('#sep-add-archivos');
        await page.waitForSelector('#sep-sueltos li button');
        await page.waitForFunction(() => document.querySelectorAll('.sep-nota[data-nota]').length > 0);
        await page.click('#sep-empezar');
        await page.waitForSelector('#sep-res-cuerpo li');
        await page.screenshot({ path: artifact(`separar-${tam}-${idioma}.png`), fullPage: true });
        assert.deepEqual(await layoutProblems(page), []);
        assert.deepEqual(await unlabelled(page), []);
        const faltan = await page.evaluate(l => {
          const tb = window.Brisvane.tablas();
          return Object.keys(tb.es).filter(k => /^sep[pea]?\./.test(k) && !(k in tb[l]));
        }, idioma);
        assert.deepEqual(faltan, []);
        sinProblemas(page);
      });
    }
  }
});

test('the real program without the add-on: its block, the refusal in words and no ratings', { skip: SKIP_PROG, timeout: 5 * 60 * 1000 }, async t => {
  const prog = new Program(EXE);
  t.after(() => prog.stop());
  await prog.start();
  const nav = await launch({ width: 760, height: 620 });
  t.after(() => nav.close());
  await nav.context.addCookies([{ name: 'dvk', value: prog.token, domain: '127.0.0.1', path: '/', httpOnly: true, sameSite: 'Strict' }]);
  const page = await openPage(nav.context);
  await page.goto(prog.base + '/entrar');
  await page.waitForFunction(() => document.getElementById('autoprueba-estado').textContent === 'ok', null, { timeout: 30000 });
  await page.click('#nav-separar');
  await page.waitForSelector('#sep-sin-ia', { state: 'visible' });
  await page.click('#sep-empezar');
  await page.waitForFunction(() => document.getElementById('sep-msg-empezar').textContent.trim() !== '');
  assert.match(await page.textContent('#sep-msg-empezar'), /necesita el módulo de IA|Añade al menos un archivo/);
  const r = await prog.request('POST', '/api/audio/separar', { items: [{ path: EXE }] });
  assert.equal(r.status, 400);
  assert.equal(r.json.error, SIN_IA);
  const v = await prog.request('POST', '/api/separar/valorar', { paths: [EXE] });
  assert.deepEqual(v.json, { valoracion: {} });
  sinProblemas(page);
});
