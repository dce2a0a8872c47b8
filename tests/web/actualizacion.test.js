'use strict';
// The updates panel and its notice against a stand-in of the JSON API: the offer with its notes in six
// languages at the window's two sizes, the install followed to its end, and every failure shown in words.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { FakeApi } = require('./lib/fake_api');
const { launch, openPage, artifact, layoutProblems, unlabelled, chromiumMissing } = require('./lib/browser');

const SKIP = chromiumMissing() || false;
const SIZES = [[760, 620], [1080, 900]];
const navs = {};

before(async () => {
  if (SKIP) return;
  for (const [w, h] of SIZES) navs[w] = await launch({ width: w, height: h });
});
after(async () => { for (const n of Object.values(navs)) await n.close(); });

const OFERTA = {
  hay: true, actual: '2.6.3', plataforma: 'win_x64', version: '2.7.0', notas: 'Sincroniza más rápido.\nNuevos idiomas.',
  bytes: 20000000, archivo: 'Brisvane-2.7.0.zip', url: 'https://descargas.brisvane.app/b.zip', sha256: 'a'.repeat(64),
  puede_instalar: true,
};
const AL_DIA = { hay: false, actual: '2.6.3', plataforma: 'win_x64' };
const REPOSO = { running: false, kind: '', progress: 0, message: '', error: null, result: null };

// A stand-in whose update routes answer from `estado`; the tool slot hands out `estado.slot` one record per poll.
function conActualizacion(api, estado) {
  api.on('GET /api/actualizacion', () => estado.info);
  api.on('POST /api/actualizacion/buscar', () => estado.buscar ? estado.buscar() : estado.info);
  api.on('POST /api/actualizacion/instalar', () => estado.instalar ? estado.instalar() : { ok: true });
  api.on('GET /api/tool_status', () => (estado.slot && estado.slot.length > 1 ? estado.slot.shift() : (estado.slot || [REPOSO])[0]));
  api.on('POST /api/tool_cancel', () => { estado.cancelado = true; return { ok: true }; });
}

async function abrir(t, nav, estado, idioma = 'es') {
  const api = await new FakeApi().start();
  api.settings.idioma = idioma;
  conActualizacion(api, estado);
  await nav.context.clearCookies();
  const page = await openPage(nav.context);
  t.after(async () => { await page.close().catch(() => {}); await api.close(); });
  await page.goto(api.entryLink);
  await page.waitForFunction(() => document.getElementById('autoprueba-estado').textContent === 'ok');
  await page.waitForFunction(l => document.documentElement.lang === l, idioma);
  return { api, page };
}

function sinProblemas(page) {
  assert.deepEqual(page.problems.errors, [], 'errores de script');
  assert.deepEqual(page.problems.outside, [], 'peticiones fuera de la máquina');
  assert.deepEqual(page.problems.console.filter(m => !/Failed to load resource/.test(m)), [], 'errores en la consola');
}

test('the offer in six languages at both sizes: notice, version, notes, install, nothing hidden or unnamed', { skip: SKIP }, async t => {
  for (const [w] of SIZES) {
    for (const idioma of ['es', 'en', 'fr', 'it', 'pt', 'de']) {
      const { api, page } = await abrir(t, navs[w], { info: OFERTA }, idioma);
      const textos = await page.evaluate(l => window.Brisvane.tablas()[l], idioma);
      const fill = (k, ...v) => { let i = 0; return textos[k].replace(/%s/g, () => String(v[i++])); };
      await page.waitForFunction(() => document.getElementById('act-aviso').textContent.includes('2.7.0'));
      assert.equal((await page.locator('#act-aviso span').innerText()).trim(), fill('act.aviso', '2.7.0'));
      await page.locator('#act-aviso button').click();
      await page.waitForSelector('section[data-panel="actualizacion"]:not([hidden])');
      assert.equal(await page.locator('#act-resumen').innerText(), fill('act.hay', '2.7.0', '2.6.3'));
      assert.equal(await page.locator('#act-notas').innerText(), 'Sincroniza más rápido.\nNuevos idiomas.');
      assert.equal(await page.locator('#act-instalar').innerText(), fill('act.instalar', '2.7.0'));
      assert.equal(await page.locator('#act-cierre').innerText(), textos['act.cierre']);
      assert.equal(await page.locator('#nav-actualizacion').innerText(), textos['act.nav']);
      assert.ok(await page.locator('#act-descarga').isHidden());
      assert.equal(api.gets('/api/actualizacion').length, 1);
      assert.deepEqual(await layoutProblems(page), [], `${idioma} ${w}`);
      assert.deepEqual(await unlabelled(page), []);
      await page.screenshot({ path: artifact(`actualizacion-${idioma}-${w}.png`), fullPage: true });
      sinProblemas(page);
      await page.close();
    }
  }
});

test('install: the job is followed with its bar and message, then the closing notice', { skip: SKIP }, async t => {
  const estado = { info: OFERTA, slot: [REPOSO] };
  // The download stays at 52 % until the test has looked at it.
  estado.instalar = () => {
    estado.slot = [
      { running: true, kind: 'act', progress: 0.4718592, message: 'Descargando la versión 2.7.0… 52 %', error: null, result: null },
    ];
    return { ok: true };
  };
  const resto = [
    { running: true, kind: 'act', progress: 0.92, message: 'Instalando la versión 2.7.0…', error: null, result: null },
    { running: false, kind: 'act', progress: 1, message: 'Hecho.', error: null, result: { version: '2.7.0', app: 'C:\\Brisvane' } },
  ];
  const { api, page } = await abrir(t, navs[760], estado);
  await page.evaluate(() => window.Brisvane.mostrar('actualizacion'));
  await page.click('#act-instalar');
  // The download's own 52 % is left out beside the bar's 47 %: one percentage a line.
  await page.waitForFunction(() => /2\.7\.0…$/.test(document.getElementById('act-progreso-msg').textContent));
  assert.equal(await page.locator('#act-barra').getAttribute('aria-valuenow'), '47');
  assert.ok(await page.locator('#act-cancelar').isVisible());
  assert.ok(await page.evaluate(() => window.Brisvane.ocupado()));
  estado.slot = resto;
  await page.waitForFunction(() => document.getElementById('act-msg').textContent.includes('instalada'));
  assert.equal(await page.locator('#act-msg').innerText(),
    'Versión 2.7.0 instalada. Brisvane se cierra ahora para terminar; se abrirá la versión nueva.');
  assert.ok(await page.locator('#act-instalar').isHidden());
  assert.ok(await page.locator('#act-buscar').isDisabled());
  assert.equal(api.posts('/api/actualizacion/instalar').length, 1);
  assert.equal(await page.locator('#act-aviso').innerText(), '');
  sinProblemas(page);
});

test('failures in words: busy slot, failed install, cancel, failed check, a copy that cannot update itself, no connection', { skip: SKIP }, async t => {
  // A busy tool slot.
  {
    const estado = { info: OFERTA, instalar: () => ({ status: 409, json: { error: 'Espera a que termine lo que está en marcha.' } }) };
    const { page } = await abrir(t, navs[760], estado);
    await page.evaluate(() => window.Brisvane.mostrar('actualizacion'));
    await page.click('#act-instalar');
    await page.waitForFunction(() => document.getElementById('act-msg').textContent !== '');
    assert.match(await page.locator('#act-msg').innerText(), /^Espera a que termine lo que está en marcha\./);
    assert.ok(await page.locator('#act-instalar').isEnabled());
    sinProblemas(page);
  }
  // The job fails, then one is cancelled: the updater's own text follows the page's sentence.
  for (const error of ['la descarga no coincide con la huella publicada (no se instala nada)', 'cancelado']) {
    const estado = { info: OFERTA, slot: [REPOSO] };
    estado.instalar = () => {
      estado.slot = [
        { running: true, kind: 'act', progress: 0.2, message: 'Descargando la versión 2.7.0… 22 %', error: null, result: null },
        { running: true, kind: 'act', progress: 0.2, message: 'Descargando la versión 2.7.0… 22 %', error: null, result: null },
        { running: false, kind: 'act', progress: 0.2, message: 'Algo ha fallado.', error, result: null },
      ];
      return { ok: true };
    };
    const { api, page } = await abrir(t, navs[760], estado);
    await page.evaluate(() => window.Brisvane.mostrar('actualizacion'));
    await page.click('#act-instalar');
    if (error === 'cancelado') {
      await page.click('#act-cancelar');
      await page.waitForFunction(() => document.getElementById('act-msg').textContent !== '');
      assert.equal(api.posts('/api/tool_cancel').length, 1);
    }
    await page.waitForFunction(() => document.getElementById('act-msg').textContent !== '');
    assert.match(await page.locator('#act-msg').innerText(), new RegExp('^No se ha podido instalar la versión nueva: ' +
      error.replace(/[()]/g, '\\$&')));
    assert.ok(await page.locator('#act-instalar').isEnabled());
    sinProblemas(page);
  }
  // A failed check, then "check now" finds the program up to date.
  {
    const estado = { info: { ...AL_DIA, error: 'la lista de versiones no lleva una firma válida (no se instala nada)' } };
    const { api, page } = await abrir(t, navs[760], estado);
    await page.evaluate(() => window.Brisvane.mostrar('actualizacion'));
    await page.waitForFunction(() => document.getElementById('act-resumen').textContent !== '');
    assert.equal(await page.locator('#act-resumen').innerText(),
      'No se ha podido comprobar si hay una versión nueva: la lista de versiones no lleva una firma válida (no se instala nada)');
    assert.ok(await page.locator('#act-instalar').isHidden());
    assert.equal(await page.locator('#act-aviso').innerText(), '');
    estado.info = AL_DIA;
    await page.click('#act-buscar');
    await page.waitForFunction(() => document.getElementById('act-resumen').textContent.includes('la última'));
    assert.equal(await page.locator('#act-resumen').innerText(), 'Tienes la versión 2.6.3, la última publicada.');
    assert.equal(api.posts('/api/actualizacion/buscar').length, 1);
    sinProblemas(page);
  }
  // An offer this copy cannot install: the download page instead.
  {
    const { api, page } = await abrir(t, navs[760], { info: { ...OFERTA, puede_instalar: false } });
    await page.evaluate(() => window.Brisvane.mostrar('actualizacion'));
    await page.waitForSelector('#act-descarga:not([hidden])');
    assert.ok(await page.locator('#act-instalar').isHidden());
    assert.equal(await page.locator('#act-no-sola').innerText(),
      'Esta copia no se puede actualizar sola: descarga la versión nueva desde la página de descarga.');
    await page.click('#act-descarga');
    await page.waitForFunction(() => true);
    while (!api.posts('/api/abrir').length) await page.waitForTimeout(20);
    assert.deepEqual(api.posts('/api/abrir')[0].body, { que: 'descarga' });
    sinProblemas(page);
  }
  // The program stopped answering while checking.
  {
    const estado = { info: AL_DIA, buscar: () => ({ destroy: true }) };
    const { page } = await abrir(t, navs[760], estado);
    await page.evaluate(() => window.Brisvane.mostrar('actualizacion'));
    await page.click('#act-buscar');
    await page.waitForFunction(() => document.getElementById('act-resumen').textContent.startsWith('No se ha podido'));
    assert.equal(await page.locator('#act-resumen').innerText(),
      'No se ha podido comprobar si hay una versión nueva: No hay conexión con Brisvane. Comprueba que el programa sigue abierto.');
    assert.ok(await page.locator('#act-buscar').isEnabled());
  }
});
