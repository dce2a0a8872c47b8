'use strict';
// The page driven in chromium against a stand-in of the JSON API: the sync workflow, settings, languages,
// errors in words, the keep-alive ping, quitting, keyboard use and the layout at the window's minimum size.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { FakeApi } = require('./lib/fake_api');
const { launch, openPage, artifact, layoutProblems, unlabelled, chromiumMissing } = require('./lib/browser');
const fx = require('./lib/fixtures');

const SKIP = chromiumMissing() || false;
let nav;

before(async () => { if (!SKIP) nav = await launch(); });
after(async () => { if (nav) await nav.close(); });

async function listo(page) {
  await page.waitForFunction(() => document.getElementById('autoprueba-estado').textContent === 'ok');
}
// Waits until the settings and the sync slot have been read after the greeting.
async function asentada(page, api) {
  await listo(page);
  await page.waitForFunction(() => window.Brisvane.ajustes !== null);
  while (!api.gets('/api/status').length) await page.waitForTimeout(20);
}

// A fresh stand-in and page; `preparar(api)` runs before the page loads.
async function nueva(t, { preparar, entrar = true, contexto } = {}) {
  const api = await new FakeApi().start();
  if (preparar) preparar(api);
  // Cookies do not tell ports apart: a cookie of an earlier stand-in must not admit this page.
  await (contexto || nav).context.clearCookies();
  const page = await openPage((contexto || nav).context);
  t.after(async () => { await page.close().catch(() => {}); await api.close(); });
  if (entrar) {
    await page.goto(api.entryLink);
    await asentada(page, api);
  }
  return { api, page };
}

// Nothing the page must never do: script errors, console errors other than failed loads the test caused,
// requests leaving the machine.
function sinProblemas(page) {
  assert.deepEqual(page.problems.errors, [], 'errores de script');
  assert.deepEqual(page.problems.outside, [], 'peticiones fuera de la máquina');
  assert.deepEqual(page.problems.console.filter(m => !/Failed to load resource/.test(m)), [], 'errores en la consola');
}

function textoDe(page, sel) { return page.locator(sel).innerText(); }

async function anadirGrupos(page, api) {
  api.dialogAnswers.push(fx.CAMARA_A);
  await page.click('#sync-add-carpeta');
  await page.waitForSelector('[data-grupo="1"]');
  api.dialogAnswers.push(fx.GRABADORA);
  await page.click('#sync-add-archivos');
  await page.waitForSelector('[data-grupo="2"]');
}

test('start-up: readiness reads "Comprobando" in any language until the greeting answers, then "ok"; settings, status, ping follow', { skip: SKIP }, async t => {
  for (const locale of ['es-ES', 'de-DE']) {
    await t.test(locale, async t2 => {
      const otro = await launch({ locale });
      t2.after(() => otro.close());
      let soltar;
      const retenido = new Promise(r => { soltar = r; });
      const { api, page } = await nueva(t2, {
        contexto: otro, entrar: false,
        preparar: a => a.on('GET /api/hello', async () => { await retenido; return { app: 'Brisvane', version: '9.8.7', autor: 'X', os: 'mac', separacion: true }; }),
      });
      await page.goto(api.entryLink);
      await page.waitForFunction(() => document.getElementById('autoprueba-estado').textContent !== '');
      assert.equal(await page.locator('#autoprueba-estado').textContent(), 'Comprobando…');
      assert.equal(api.posts('/api/ping').length, 0, 'no ping before the greeting');
      soltar();
      await asentada(page, api);
      assert.equal(await page.locator('#autoprueba-estado').textContent(), 'ok');
      assert.equal(await textoDe(page, '#version'), '9.8.7');
      while (!api.posts('/api/ping').length) await page.waitForTimeout(20);
      assert.equal(api.posts('/api/ajustes').length, 1);
      assert.equal(await page.evaluate(() => document.title), 'Brisvane');
      assert.equal(await page.getAttribute('link[rel="icon"]', 'href'), 'data:,');
      sinProblemas(page);
    });
  }
});

test('the whole sync workflow: groups from dialogs and typed paths, options, start body, progress, result, reveal', { skip: SKIP }, async t => {
  const { api, page } = await nueva(t, { preparar: a => { a.syncPlan = fx.plan(); } });

  api.dialogAnswers.push(fx.CAMARA_A);
  await page.click('#sync-add-carpeta');
  await page.waitForSelector('[data-grupo="1"]');
  assert.match(await textoDe(page, '#sync-msg-grabaciones'), /notas\.txt/, 'skipped files are named');
  api.dialogAnswers.push(fx.GRABADORA);
  await page.click('#sync-add-archivos');
  await page.waitForSelector('[data-grupo="2"]');
  assert.equal(await page.inputValue('#grupo-nombre-1'), 'Cámara A', 'a folder group is named after its folder');
  assert.equal(await page.inputValue('#grupo-nombre-2'), '', 'a file group starts without a device name');
  assert.match(await textoDe(page, '[data-grupo="1"]'), /A001\.MP4[\s\S]*Vídeo 1080p 25 fps[\s\S]*2:06/);

  // The same file again is not added twice; a typed path lands in a group of its own.
  api.dialogAnswers.push(fx.describe(['/bodas/Ana y Luis/Cámara A/A001.MP4']));
  await page.click('#sync-add-archivos');
  await page.waitForFunction(() => /Ya estaban en la lista/.test(document.getElementById('sync-msg-grabaciones').textContent));
  await page.click('#sync-add-rutas');
  await page.fill('#sync-rutas-texto', '  /bodas/Ana y Luis/Móvil/IMG_0042.MOV  \n\n/bodas/x.doc\n');
  await page.click('#sync-rutas-ok');
  await page.waitForSelector('[data-grupo="3"]');
  // Typed folders are taken as "Add folder…" takes them.
  assert.deepEqual(api.posts('/api/describe').at(-1).body, { paths: ['/bodas/Ana y Luis/Móvil/IMG_0042.MOV', '/bodas/x.doc'], carpetas: true });
  assert.match(await textoDe(page, '#sync-msg-grabaciones'), /x\.doc/);
  assert.equal(await page.inputValue('#sync-rutas-texto'), '', 'accepted paths leave the box');

  // Edit: name the recorder, drop the phone clip (its group goes with it), add one more file to the camera.
  await page.fill('#grupo-nombre-2', '  Zoom H5 ');
  await page.click('[data-grupo="3"] li button');
  assert.equal(await page.locator('[data-grupo="3"]').count(), 0);
  api.dialogAnswers.push(fx.describe(['/bodas/Ana y Luis/Cámara A/A003.MP4']));
  await page.click('[data-grupo="1"] .grupo-cab button:has-text("Añadir archivos aquí")');
  await page.waitForFunction(() => document.querySelectorAll('[data-grupo="1"] li').length === 3);
  assert.match(await textoDe(page, '#sync-total'), /4 archivos en 2 grupos/);

  await page.fill('#sync-nombre', ' Ana y Luis ');
  await page.selectOption('#sync-fps', '29.97');
  await page.uncheck('#sync-drift');
  api.dialogAnswers.push('/bodas/salida');
  await page.click('#sync-destino-elegir');
  await page.waitForFunction(() => document.getElementById('sync-destino').textContent === '/bodas/salida');

  await page.click('#sync-empezar');
  await page.waitForSelector('#res-clips');
  assert.deepEqual(api.posts('/api/start')[0].body, {
    groups: [
      { name: 'Cámara A', paths: ['/bodas/Ana y Luis/Cámara A/A001.MP4', '/bodas/Ana y Luis/Cámara A/A002.MP4', '/bodas/Ana y Luis/Cámara A/A003.MP4'] },
      { name: 'Zoom H5', paths: ['/bodas/Ana y Luis/Grabadora/ZOOM0001.WAV'] },
    ],
    fps: '29.97', name: 'Ana y Luis', drift: false, destino: '/bodas/salida',
  });
  assert.ok(api.gets('/api/status').length >= 5, 'the page polled until the end');

  // The result: every clip with its state and confidence, counts, drift lines, notices.
  const filas = await page.$$eval('#res-clips tbody tr', trs => trs.map(tr => ({
    clip: tr.dataset.clip, estado: tr.dataset.estado, celdas: Array.from(tr.cells).map(c => c.innerText.trim()),
  })));
  const por = Object.fromEntries(filas.map(f => [f.clip, f]));
  assert.equal(filas.length, 5);
  const esperado = [
    ['A001.MP4', 'sync', 'Sincronizado', '31', '0:00.0'],
    ['A002.MP4', 'sync', 'Sincronizado', '27', '2:10.5'],
    ['ZOOM0001 - corregido Brisvane.wav', 'sync', 'Sincronizado', '44', '0:05.2'],
    ['MOVIL_0042.MP4', 'approx', 'Aproximado', '—', '1:01.3'],
    ['B_sin_sonido_comun.MP4', 'no', 'Sin colocar', '—', '—'],
  ];
  for (const [nombre, estado, texto, conf, inicio] of esperado) {
    assert.equal(por[nombre].estado, estado, nombre);
    assert.match(por[nombre].celdas[4], new RegExp(texto), nombre);
    assert.equal(por[nombre].celdas[5], conf, nombre);
    assert.equal(por[nombre].celdas[2], inicio, nombre);
  }
  assert.match(por['ZOOM0001 - corregido Brisvane.wav'].celdas[4], /reloj corregido/);
  assert.equal(filas.at(-1).clip, 'B_sin_sonido_comun.MP4', 'unplaced clips come last');
  assert.deepEqual(await page.$$eval('#res-cifras .cifra', cs => cs.map(c => c.innerText)), ['3 sincronizados', '1 aproximados', '1 sin colocar']);
  const deriva = await textoDe(page, '#res-deriva');
  assert.match(deriva, /ZOOM0001\.WAV: su reloj adelantaba 208,3 ppm; corregido \(copia: ZOOM0001 - corregido Brisvane\.wav\)/);
  assert.match(deriva, /H4N_0007\.WAV: medida poco fiable \(−22,4 ppm, ±9,1 ppm en 64 s\); no se ha corregido/);
  const avisos = await textoDe(page, '#res-avisos');
  for (const w of fx.result().warnings) assert.ok(avisos.includes(w), w);
  assert.match(await textoDe(page, '#sync-res-cuerpo'), /Hecho\. XML guardado en \/bodas\/Ana y Luis/);
  assert.match(await textoDe(page, '#sync-res-cuerpo'), /29,97 fps/);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sync-res-titulo', 'focus moves to the result');

  await page.click('#res-ver-xml');
  await page.click('#res-ver-fcpxml');
  while (api.posts('/api/reveal').length < 2) await page.waitForTimeout(20);
  assert.deepEqual(api.posts('/api/reveal').map(r => r.body.ruta), [
    '/bodas/Ana y Luis/Ana y Luis - Brisvane.xml', '/bodas/Ana y Luis/Ana y Luis - Brisvane.fcpxml']);

  // Every POST carried the admission header and the JSON type, and the stand-in refused nothing.
  for (const r of api.requests.filter(q => q.method === 'POST')) {
    assert.equal(r.headers['x-dv'], '1', r.path);
    assert.equal(r.headers['content-type'], 'application/json', r.path);
  }
  assert.deepEqual(api.refused.map(r => r.path), []);
  await page.screenshot({ path: artifact('pagina-resultado.png'), fullPage: true });

  // The groups survive a reload of the page, and the finished sync is shown again.
  await page.reload();
  await asentada(page, api);
  await page.waitForSelector('#res-clips');
  assert.equal(await page.locator('#sync-grupos .grupo').count(), 2);
  assert.equal(await page.inputValue('#grupo-nombre-2'), '  Zoom H5 ');
  sinProblemas(page);
});

test('cancel: the cancel request is sent, the bar goes away and the server\'s message stays', { skip: SKIP }, async t => {
  const { api, page } = await nueva(t);
  await anadirGrupos(page, api);
  api.syncPlan = Array.from({ length: 200 }, (_, i) => ({ running: true, progress: i / 400, message: `Leyendo el audio (${i})…`, error: null, result: null }));
  await page.click('#sync-empezar');
  await page.waitForSelector('#sync-progreso:not([hidden])');
  await page.waitForFunction(() => /Leyendo el audio/.test(document.getElementById('sync-progreso-msg').textContent));
  const pct = await page.getAttribute('#sync-barra', 'aria-valuenow');
  assert.ok(Number(pct) >= 0 && Number(pct) <= 100);
  assert.equal(await page.locator('#sync-empezar').isDisabled(), true, 'no second start while running');
  await page.click('#sync-cancelar');
  await page.waitForSelector('#sync-progreso', { state: 'hidden' });
  assert.equal(api.posts('/api/cancel').length, 1);
  assert.equal((await textoDe(page, '#sync-res-cuerpo')).trim(), 'Cancelado.');
  assert.equal(await page.locator('#sync-empezar').isDisabled(), false);
  sinProblemas(page);
});

test('a failed sync shows the error text of the slot', { skip: SKIP }, async t => {
  const { api, page } = await nueva(t);
  await anadirGrupos(page, api);
  api.syncPlan = [{ running: false, progress: 0.4, message: 'Algo ha fallado.', error: 'No puedo leer ZOOM0001.WAV: archivo dañado', result: null }];
  await page.click('#sync-empezar');
  await page.waitForFunction(() => /archivo dañado/.test(document.getElementById('sync-res-cuerpo').textContent));
  assert.match(await textoDe(page, '#sync-res-cuerpo'), /La sincronización no ha terminado: No puedo leer ZOOM0001\.WAV: archivo dañado[\s\S]*Algo ha fallado\./);
  sinProblemas(page);
});

test('a page opened while a sync runs follows it to its end', { skip: SKIP }, async t => {
  const { page } = await nueva(t, {
    preparar: a => {
      a.status = { running: true, progress: 0.5, message: 'Comparando grabaciones…', error: null, result: null };
      a.script = [{ ...a.status }, ...fx.plan().slice(2)];
    },
  });
  await page.waitForSelector('#res-clips');
  assert.match(await textoDe(page, '#res-avisos'), /va al final/);
  sinProblemas(page);
});

// Every failure the API can answer reaches the user in words, next to what caused it.
const ERRORES = [
  { caso: 'start with too few files', ruta: 'POST /api/start', status: 400, error: 'Añade al menos dos archivos para sincronizar.', accion: 'empezar', caja: '#sync-msg-empezar' },
  { caso: 'start while a sync runs', ruta: 'POST /api/start', status: 409, error: 'Ya hay una sincronización en marcha.', accion: 'empezar', caja: '#sync-msg-empezar' },
  { caso: 'folder without media', ruta: 'POST /api/choose_folder', status: 400, error: 'En esa carpeta no hay vídeos ni audios que pueda leer.', accion: 'carpeta', caja: '#sync-msg-grabaciones' },
  { caso: 'media tools missing', ruta: 'POST /api/choose_files', status: 400, error: 'Falta ffmpeg. Abre «Instalar requisitos» y vuelve a intentarlo.', accion: 'archivos', caja: '#sync-msg-grabaciones' },
  { caso: 'describe refused', ruta: 'POST /api/describe', status: 400, error: 'Falta ffmpeg. Abre «Instalar requisitos» y vuelve a intentarlo.', accion: 'rutas', caja: '#sync-msg-grabaciones', queda: ['#sync-rutas-texto', '/a.mp4\n/b.mp4'] },
  { caso: 'destination not writable', ruta: 'POST /api/elegir_destino', status: 400, error: 'En esa carpeta no se puede escribir. Elige otra.', accion: 'destino', caja: '#sync-msg-opciones' },
  { caso: 'XML not found', ruta: 'POST /api/reveal', status: 404, error: 'No encuentro el XML.', accion: 'revelar', caja: '#sync-msg-resultado' },
  { caso: 'fixed folder not writable', ruta: 'POST /api/ajustes/carpeta', status: 400, error: 'En esa carpeta no se puede escribir. Elige otra.', accion: 'carpeta_fija', caja: '#aj-msg-general' },
  { caso: 'bad AudD key', ruta: 'POST /api/ajustes/audd', status: 400, error: 'Esa clave no parece de AudD (cópiala tal cual de dashboard.audd.io).', accion: 'audd', caja: '#aj-msg-claves' },
  { caso: 'bad Spotify id', ruta: 'POST /api/ajustes/listas', status: 400, error: 'El «Client ID» de Spotify son 32 letras y números (cópialo de developer.spotify.com).', accion: 'spotify', caja: '#aj-msg-claves' },
  { caso: 'link not allowed', ruta: 'POST /api/abrir_enlace', status: 400, error: 'Enlace no permitido.', accion: 'enlace', caja: '#aj-msg-claves' },
  { caso: 'settings save fails', ruta: 'POST /api/ajustes/guardar', status: 500, error: 'disco lleno', accion: 'guardar', caja: '#aj-msg-sync' },
  { caso: 'reset fails', ruta: 'POST /api/ajustes/restablecer', status: 500, error: 'Permiso denegado: ajustes.json', accion: 'restablecer', caja: '#aj-msg-mas' },
  { caso: 'manual cannot open', ruta: 'POST /api/abrir', status: 500, error: 'no hay navegador', accion: 'ayuda', caja: '#aviso-general' },
  { caso: 'quit fails', ruta: 'POST /api/quit', status: 500, error: 'no puedo cerrar', accion: 'salir', caja: '#aviso-general' },
  { caso: '500 with an empty message', ruta: 'POST /api/start', status: 500, error: '', accion: 'empezar', caja: '#sync-msg-empezar', veo: 'Brisvane ha respondido con un error (HTTP 500).' },
  { caso: 'an answer that is not JSON', ruta: 'POST /api/choose_files', raw: '<html>Bad Gateway</html>', status: 502, accion: 'archivos', caja: '#sync-msg-grabaciones', veo: 'Brisvane ha respondido con un error (HTTP 502).' },
  { caso: 'a success that is not a record', ruta: 'POST /api/elegir_destino', raw: '[1, 2]', status: 200, ctype: 'application/json', accion: 'destino', caja: '#sync-msg-opciones', veo: 'Brisvane ha dado una respuesta que esta página no entiende.' },
  { caso: 'the connection drops', ruta: 'POST /api/choose_folder', destroy: true, accion: 'carpeta', caja: '#sync-msg-grabaciones', veo: 'No hay conexión con Brisvane. Comprueba que el programa sigue abierto.' },
  { caso: 'the keep-alive ping gets no answer', ruta: 'POST /api/ping', destroy: true, accion: 'nada', caja: '#aviso-general', veo: 'No hay conexión con Brisvane. Comprueba que el programa sigue abierto.' },
  { caso: 'polling refused by admission', ruta: 'GET /api/status', status: 403, error: 'Abre Brisvane desde su icono.', accion: 'empezar_ok', caja: '#sync-msg-empezar' },
];

const ACCIONES = {
  async nada() {},
  async empezar(page, api) { await anadirGrupos(page, api); await page.click('#sync-empezar'); },
  async empezar_ok(page, api) { api.syncPlan = fx.plan().slice(-1); await anadirGrupos(page, api); await page.click('#sync-empezar'); },
  async carpeta(page) { await page.click('#sync-add-carpeta'); },
  async archivos(page) { await page.click('#sync-add-archivos'); },
  async rutas(page) { await page.click('#sync-add-rutas'); await page.fill('#sync-rutas-texto', '/a.mp4\n/b.mp4'); await page.click('#sync-rutas-ok'); },
  async destino(page) { await page.click('#sync-destino-elegir'); },
  async revelar(page, api) {
    api.syncPlan = fx.plan().slice(-1);
    await anadirGrupos(page, api);
    await page.click('#sync-empezar');
    await page.click('#res-ver-xml');
  },
  async carpeta_fija(page) { await page.click('#nav-ajustes'); await page.click('#aj-fija-elegir'); },
  async audd(page) { await page.click('#nav-ajustes'); await page.fill('#aj-audd', 'abc'); await page.click('#aj-audd-guardar'); },
  async spotify(page) { await page.click('#nav-ajustes'); await page.fill('#aj-spotify', 'xyz'); await page.click('#aj-spotify-guardar'); },
  async enlace(page) { await page.click('#nav-ajustes'); await page.click('#aj-audd-web'); },
  async guardar(page) { await page.click('#nav-ajustes'); await page.click('#aj-fcpxml'); },
  async restablecer(page) { await page.click('#nav-ajustes'); await page.click('#aj-restablecer'); await page.click('.dialogo button.principal'); },
  async ayuda(page) { await page.click('#boton-ayuda'); },
  async salir(page) { await page.click('#boton-salir'); },
};

test('every API failure is shown in words next to its cause', { skip: SKIP }, async t => {
  for (const c of ERRORES) {
    await t.test(c.caso, async t2 => {
      const { api, page } = await nueva(t2, {
        preparar: a => a.on(c.ruta, () => c.destroy ? { destroy: true }
          : c.raw !== undefined ? { status: c.status, raw: c.raw, ctype: c.ctype || 'text/html' }
            : { status: c.status, json: { error: c.error } }),
      });
      await ACCIONES[c.accion](page, api);
      const veo = c.veo || c.error;
      await page.waitForFunction(([sel, txt]) => document.querySelector(sel).textContent.includes(txt), [c.caja, veo]);
      assert.ok(await page.locator(c.caja).isVisible(), `${c.caja} visible`);
      assert.equal(await page.getAttribute(c.caja, 'role'), 'alert');
      if (c.queda) assert.equal(await page.inputValue(c.queda[0]), c.queda[1], 'what the user typed is kept');
      sinProblemas(page);
    });
  }
});

test('an error that names the settings panel offers a button that opens it', { skip: SKIP }, async t => {
  const { api, page } = await nueva(t, {
    preparar: a => a.on('POST /api/start', () => ({ status: 400, json: { error: 'Falta la clave de AudD.', audd: true } })),
  });
  await anadirGrupos(page, api);
  await page.click('#sync-empezar');
  await page.click('#sync-msg-empezar button:has-text("Abrir los ajustes")');
  await page.waitForSelector('section[data-panel="ajustes"]:not([hidden])');
  assert.equal(await page.locator('#sync-msg-empezar').textContent(), '');
  sinProblemas(page);
});

test('a page opened without the entry link says how to get in', { skip: SKIP }, async t => {
  const { api, page } = await nueva(t, { entrar: false });
  await page.goto(api.base + '/');
  await page.waitForSelector('#sin-entrada');
  const dice = await page.locator('#sin-entrada').innerText();
  assert.match(dice, /Ábrelo desde su icono/);
  assert.ok(dice.includes(api.base + '/entrar?c=…'), dice);
  assert.ok(api.refused.length > 0);
  // One explanation instead of the refusals of every call, and no panel carries on as if connected.
  assert.equal(await page.locator('#aviso-general').textContent(), '');
  assert.equal(await page.locator('#autoprueba-estado').textContent(), 'Comprobando…');
  assert.equal(api.gets('/api/status').length, 0);
  sinProblemas(page);
});

test('settings: shown from the panel record, saved on change, seen after a reload, reset after a question', { skip: SKIP }, async t => {
  const { api, page } = await nueva(t, {
    preparar: a => {
      a.settings = { fps_defecto: '25', crear_fcpxml: false, carpeta_modo: 'fija', carpeta_fija: '/srv/bodas', audd_clave: 'abcdefgh12345678WXYZ', spotify_refresh: 'r' };
    },
  });
  assert.equal(await page.inputValue('#sync-fps'), '25', 'the sync panel starts from the default frame rate');
  assert.match(await textoDe(page, '#sync-destino'), /\/srv\/bodas/);
  await page.click('#nav-ajustes');
  assert.equal(await page.inputValue('#aj-fps'), '25');
  assert.equal(await page.isChecked('#aj-fcpxml'), false);
  assert.equal(await page.isChecked('#aj-modo-fija'), true);
  assert.equal(await textoDe(page, '#aj-fija'), '/srv/bodas');
  assert.match(await textoDe(page, '#aj-audd-actual'), /Guardada: …WXYZ/);
  assert.match(await textoDe(page, '#aj-spotify-actual'), /Cuenta de Spotify conectada/);
  assert.match(await textoDe(page, '#aj-reserva'), /\/home\/prueba\/Vídeos\/Brisvane/);

  // Each change saves exactly that key.
  const cambios = [
    [() => page.check('#aj-fcpxml'), { crear_fcpxml: true }],
    [() => page.uncheck('#aj-evitar-tarjetas'), { evitar_tarjetas: false }],
    [() => page.check('#aj-abrir'), { abrir_al_terminar: true }],
    [() => page.selectOption('#aj-fps', '59.94'), { fps_defecto: '59.94' }],
    [() => page.selectOption('#aj-canciones', 'fondo'), { canciones_modo: 'fondo' }],
    [() => page.check('#aj-modo-junto'), { carpeta_modo: 'junto' }],
  ];
  for (const [hacer, cuerpo] of cambios) {
    const antes = api.posts('/api/ajustes/guardar').length;
    await hacer();
    while (api.posts('/api/ajustes/guardar').length === antes) await page.waitForTimeout(20);
    assert.deepEqual(api.posts('/api/ajustes/guardar').at(-1).body, cuerpo);
  }
  await page.waitForFunction(() => document.getElementById('aj-estado').textContent === 'Guardado.');

  // Keys: saved masked, removed, account disconnected.
  await page.fill('#aj-audd', '  nueva-clave-0123456789  ');
  await page.press('#aj-audd', 'Enter');
  await page.waitForFunction(() => /…6789/.test(document.getElementById('aj-audd-actual').textContent));
  assert.deepEqual(api.posts('/api/ajustes/audd').at(-1).body, { clave: 'nueva-clave-0123456789' });
  assert.equal(await page.inputValue('#aj-audd'), '', 'the typed key does not stay on the page');
  await page.click('#aj-youtube-guardar');
  assert.match(await textoDe(page, '#aj-msg-claves'), /Pega primero la clave/);
  assert.equal(api.posts('/api/ajustes/listas').length, 0);
  await page.click('#aj-spotify-desconectar');
  await page.waitForFunction(() => /sin conectar/.test(document.getElementById('aj-spotify-actual').textContent));
  assert.deepEqual(api.posts('/api/ajustes/listas').at(-1).body, { spotify_desconectar: true });

  // Fixed folder: chosen through the dialog, then removed.
  api.dialogAnswers.push('/media/bodas 2024');
  await page.click('#aj-fija-elegir');
  await page.waitForFunction(() => document.getElementById('aj-fija').textContent === '/media/bodas 2024');
  assert.equal(await page.isChecked('#aj-modo-fija'), true, 'choosing a fixed folder turns that mode on');
  await page.click('#aj-fija-quitar');
  await page.waitForFunction(() => document.getElementById('aj-fija').textContent === '(ninguna elegida)');
  assert.deepEqual(api.posts('/api/ajustes/carpeta').map(r => r.body), [{ titulo: 'Elige la carpeta donde Brisvane guardará lo que crea' }, { quitar: true }]);

  await page.reload();
  await asentada(page, api);
  assert.equal(await page.inputValue('#aj-fps'), '59.94');
  assert.equal(await page.isChecked('#aj-abrir'), true);
  assert.equal(await page.inputValue('#aj-canciones'), 'fondo');

  // Reset asks first; cancelling with Escape sends nothing.
  await page.click('#aj-restablecer');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.dialogo').count(), 0);
  assert.equal(api.posts('/api/ajustes/restablecer').length, 0);
  await page.click('#aj-restablecer');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => /Ajustes restablecidos/.test(document.getElementById('aj-msg-mas').textContent));
  assert.equal(await page.inputValue('#aj-fps'), 'auto');
  assert.equal(await page.isChecked('#aj-abrir'), false);
  sinProblemas(page);
});

test('language: the setting switches every text at once, and "" follows the browser', { skip: SKIP }, async t => {
  const { api, page } = await nueva(t);
  // The program describes files in Spanish; the page says the kind in its own language.
  api.dialogAnswers.push({ files: [
    { path: '/b/x.MP4', name: 'x.MP4', seconds: 5, kind: 'Vídeo 2160p 29.97 fps · sin sonido', video: true, audio: false },
    { path: '/b/y.wav', name: 'y.wav', seconds: 3, kind: 'Audio', video: false, audio: true },
    { path: '/b/z.xyz', name: 'z.xyz', seconds: 3, kind: 'Otra cosa', video: false, audio: true }], skipped: [], label: null });
  await page.click('#sync-add-archivos');
  await page.waitForSelector('[data-grupo="1"]');
  await page.click('#nav-ajustes');
  const casos = [['en', 'Settings', 'Sync', 'Video 2160p 29.97 fps · no sound', 'Audio'],
    ['fr', 'Réglages', 'Synchroniser', 'Vidéo 2160p 29.97 i/s · sans son', 'Audio'],
    ['it', 'Impostazioni', 'Sincronizza', 'Video 2160p 29.97 fps · senza audio', 'Audio'],
    ['pt', 'Definições', 'Sincronizar', 'Vídeo 2160p 29.97 fps · sem som', 'Áudio'],
    ['de', 'Einstellungen', 'Synchronisieren', 'Video 2160p 29.97 fps · ohne Ton', 'Audio'],
    ['es', 'Ajustes', 'Sincronizar', 'Vídeo 2160p 29.97 fps · sin sonido', 'Audio']];
  for (const [lengua, ajustes, empezar, video, audio] of casos) {
    await page.selectOption('#aj-idioma', lengua);
    await page.waitForFunction(l => document.documentElement.lang === l, lengua);
    assert.equal(await textoDe(page, '#nav-ajustes'), ajustes, lengua);
    assert.equal(await textoDe(page, '#sync-empezar'), empezar, lengua);
    assert.deepEqual(await page.$$eval('[data-grupo="1"] .archivo-tipo', els => els.map(e => e.textContent)), [video, audio, 'Otra cosa'], lengua);
    assert.equal(await page.getAttribute('#aj-audd', 'placeholder'), await page.evaluate(l => window.Brisvane.tablas()[l]['aj.clave_ph'], lengua));
  }
  assert.deepEqual(api.posts('/api/ajustes/guardar').map(r => r.body.idioma), ['en', 'fr', 'it', 'pt', 'de', 'es']);

  await page.selectOption('#aj-idioma', 'de');
  await page.waitForFunction(() => document.documentElement.lang === 'de');
  await page.reload();
  await listo(page);
  assert.equal(await textoDe(page, '#nav-ajustes'), 'Einstellungen', 'a reload keeps the language');

  const aleman = await launch({ locale: 'fr-FR' });
  t.after(() => aleman.close());
  const { page: p2 } = await nueva(t, { contexto: aleman });
  assert.equal(await p2.evaluate(() => document.documentElement.lang), 'fr');
  assert.equal(await textoDe(p2, '#sync-empezar'), 'Synchroniser');
  sinProblemas(page);
  sinProblemas(p2);
});

test('language tables: every language has every Spanish key, no empty text, the same placeholders', { skip: SKIP }, async t => {
  const { page } = await nueva(t);
  const tablas = await page.evaluate(() => window.Brisvane.tablas());
  const es = tablas.es;
  assert.deepEqual(Object.keys(tablas).sort(), ['de', 'en', 'es', 'fr', 'it', 'pt']);
  assert.ok(Object.keys(es).length > 100);
  for (const lengua of ['en', 'fr', 'it', 'pt', 'de']) {
    const otra = tablas[lengua];
    assert.deepEqual(Object.keys(otra).sort(), Object.keys(es).sort(), lengua);
    for (const k of Object.keys(es)) {
      assert.ok(otra[k].trim(), `${lengua} ${k} vacío`);
      assert.equal((otra[k].match(/%s/g) || []).length, (es[k].match(/%s/g) || []).length, `${lengua} ${k}`);
    }
  }
  // No text on the page is left without a translation key.
  const sinClave = await page.evaluate(() => Array.from(document.querySelectorAll('[data-t]'))
    .filter(el => !(el.getAttribute('data-t') in window.Brisvane.tablas().es)).map(el => el.getAttribute('data-t')));
  assert.deepEqual(sinClave, []);
  sinProblemas(page);
});

test('keep-alive: a ping at start and one every 30 s of the page\'s clock', { skip: SKIP }, async t => {
  const api = await new FakeApi().start();
  // A browser of its own: the clock is the whole browser's, and the other tests need time to pass.
  const propio = await launch();
  const page = await openPage(propio.context);
  t.after(async () => { await propio.close(); await api.close(); });
  // The page's clock stands still unless the test moves it: a slow machine must not add pings of its own.
  await page.clock.install({ time: new Date('2026-06-01T10:00:00Z') });
  await page.clock.pauseAt(new Date('2026-06-01T10:00:01Z'));
  await page.goto(api.entryLink);
  await listo(page);
  while (api.posts('/api/ping').length < 1) await page.waitForTimeout(20);
  for (let i = 2; i <= 4; i++) {
    await page.clock.runFor(30000);
    while (api.posts('/api/ping').length < i) await page.waitForTimeout(20);
  }
  await page.clock.runFor(29000);
  await page.waitForTimeout(100);
  assert.equal(api.posts('/api/ping').length, 4);
  for (const p of api.posts('/api/ping')) assert.equal(p.headers['x-dv'], '1');
  sinProblemas(page);
});

test('help, download page and allowed links open through the program', { skip: SKIP }, async t => {
  const { api, page } = await nueva(t);
  await page.click('#boton-ayuda');
  await page.click('#nav-ajustes');
  await page.click('#boton-ayuda');
  await page.click('#aj-descarga');
  await page.click('#aj-audd-web');
  await page.click('#aj-spotify-web');
  while (api.posts('/api/abrir').length < 3 || api.posts('/api/abrir_enlace').length < 2) await page.waitForTimeout(20);
  assert.deepEqual(api.posts('/api/abrir').map(r => r.body), [
    { que: 'manual', seccion: 'sincronizar' }, { que: 'manual', seccion: 'ajustes' }, { que: 'descarga' }]);
  assert.deepEqual(api.posts('/api/abrir_enlace').map(r => r.body.url), ['https://dashboard.audd.io/', 'https://developer.spotify.com/dashboard']);
  assert.equal(await page.locator('#aj-msg-claves').textContent(), '');
  sinProblemas(page);
});

test('quit: asks first while a sync runs, then closes and says so', { skip: SKIP }, async t => {
  const { api, page } = await nueva(t);
  await anadirGrupos(page, api);
  api.syncPlan = Array.from({ length: 500 }, () => ({ running: true, progress: 0.2, message: 'Leyendo…', error: null, result: null }));
  await page.click('#sync-empezar');
  await page.waitForSelector('#sync-progreso:not([hidden])');
  await page.click('#boton-salir');
  await page.waitForSelector('.dialogo');
  await page.click('.dialogo button:not(.principal)');
  assert.equal(api.posts('/api/quit').length, 0);
  await page.click('#boton-salir');
  await page.click('.dialogo button.principal');
  await page.waitForSelector('#cerrado');
  assert.equal(api.posts('/api/quit').length, 1);
  assert.match(await textoDe(page, '#cerrado'), /Brisvane se ha cerrado/);
  sinProblemas(page);
});

test('keyboard: every control is reached with Tab, labelled, and works with Enter or Space', { skip: SKIP }, async t => {
  const { api, page } = await nueva(t, { preparar: a => { a.syncPlan = fx.plan(); } });
  await anadirGrupos(page, api);
  await page.focus('#nav-sync');
  const vistos = ['nav-sync'];
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press('Tab');
    const id = await page.evaluate(() => document.activeElement.id || document.activeElement.getAttribute('aria-label') || document.activeElement.tagName);
    if (vistos.includes(id)) break;
    vistos.push(id);
  }
  const orden = ['nav-sync', 'nav-ajustes', 'boton-ayuda', 'boton-salir', 'sync-add-carpeta', 'sync-add-archivos', 'sync-add-rutas',
    'grupo-nombre-1', 'grupo-nombre-2', 'sync-nombre', 'sync-fps', 'sync-drift', 'sync-destino-elegir', 'sync-empezar'];
  let desde = -1;
  for (const id of orden) {
    const i = vistos.indexOf(id);
    assert.ok(i > desde, `${id} in Tab order (seen: ${vistos.join(', ')})`);
    desde = i;
  }
  assert.deepEqual(await unlabelled(page), []);

  // Space toggles a checkbox, Enter presses a button, Escape is not needed anywhere but the question.
  await page.focus('#sync-drift');
  await page.keyboard.press('Space');
  assert.equal(await page.isChecked('#sync-drift'), false);
  await page.waitForSelector('#sync-empezar:enabled');
  await page.focus('#sync-empezar');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'sync-empezar');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#res-clips', { timeout: 90000 });
  assert.equal(api.posts('/api/start')[0].body.drift, false);
  await page.focus('#nav-ajustes');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'aj-titulo', 'the panel title takes the focus');
  assert.equal(await page.locator('section[data-panel="sync"]').isHidden(), true);
  assert.deepEqual(await unlabelled(page), []);
  sinProblemas(page);
});

// The window's minimum size: in each state, no control outside the viewport or under another box, no
// horizontal scroll bar. Screenshots of each state are kept.
const ESTADOS = [
  { nombre: 'vacio', hacer: async () => {} },
  { nombre: 'grupos', hacer: async (page, api) => {
    const muchos = Array.from({ length: 40 }, (_, i) => `/bodas/Ana y Luis/Cámara principal con nombre largo/CLIP_${String(i).padStart(4, '0')}_con_un_nombre_muy_largo_de_camara.MP4`);
    api.dialogAnswers.push(fx.describe(muchos, 'Cámara principal con un nombre de carpeta bastante largo'));
    await page.click('#sync-add-carpeta');
    await page.waitForSelector('[data-grupo="1"]');
    api.dialogAnswers.push(fx.GRABADORA);
    await page.click('#sync-add-archivos');
    await page.waitForSelector('[data-grupo="2"]');
    await page.click('#sync-add-rutas');
    api.dialogAnswers.push('/una/carpeta/de/destino/con/un/nombre/larguisimo/que/no/cabe/en/una/sola/linea/de/la/ventana/minima');
    await page.click('#sync-destino-elegir');
    await page.waitForSelector('#sync-destino-quitar:not([hidden])');
  } },
  { nombre: 'en-marcha', hacer: async (page, api) => {
    await anadirGrupos(page, api);
    api.syncPlan = Array.from({ length: 500 }, () => ({ running: true, progress: 0.37, message: 'Leyendo el audio de CLIP_0001_con_un_nombre_muy_largo_de_camara_y_mas_texto.MP4 (12 de 40)…', error: null, result: null }));
    await page.click('#sync-empezar');
    await page.waitForFunction(() => /CLIP_0001/.test(document.getElementById('sync-progreso-msg').textContent));
  } },
  { nombre: 'resultado', hacer: async (page, api) => {
    const clips = Array.from({ length: 30 }, (_, i) => fx.clip(i, `CLIP_${i}_nombre_de_archivo_bastante_largo_sin_espacios.MP4`, i % 3 ? 'Sony ILCE-7SM3 3840x2160 29,97p' : 'Grabadora de ambiente',
      { start: i * 40.5, synced: i % 7 !== 6, approx: i % 5 === 4, conf: i % 4 ? 12.5 + i : 0, corrected: i === 3 }));
    api.syncPlan = fx.plan(fx.result({ clips, warnings: Array.from({ length: 5 }, (_, i) => `Aviso ${i}: ${'texto largo '.repeat(12)}`) })).slice(-1);
    await anadirGrupos(page, api);
    await page.click('#sync-empezar');
    await page.waitForSelector('#res-clips');
  } },
  { nombre: 'fallo', hacer: async (page, api) => {
    api.on('POST /api/elegir_destino', () => ({ status: 400, json: { error: 'En esa carpeta no se puede escribir. Elige otra.' } }));
    api.on('POST /api/start', () => ({ status: 400, json: { error: 'Falta la clave de AudD.', ajustes: true } }));
    await page.click('#sync-destino-elegir');
    await page.click('#sync-empezar');
    await page.waitForFunction(() => document.getElementById('sync-msg-empezar').textContent !== '');
  } },
  { nombre: 'ajustes', hacer: async page => { await page.click('#nav-ajustes'); } },
  { nombre: 'ajustes-de', hacer: async (page, api) => {
    api.settings.idioma = 'de';
    api.settings.carpeta_fija = '/media/usuario/Disco externo de cuatro teras/Bodas/Archivos/2024/Primavera';
    await page.reload(); await asentada(page, api);
    await page.click('#nav-ajustes');
    await page.click('#aj-youtube-guardar');
  } },
  { nombre: 'resultado-de', hacer: async (page, api) => {
    api.settings.idioma = 'de';
    await page.reload(); await asentada(page, api);
    await ESTADOS[3].hacer(page, api);
  } },
  { nombre: 'pregunta', hacer: async page => { await page.click('#nav-ajustes'); await page.click('#aj-restablecer'); } },
];

test('layout at 760 × 620: no control outside the window, nothing covered, no horizontal scroll', { skip: SKIP }, async t => {
  for (const e of ESTADOS) {
    await t.test(e.nombre, async t2 => {
      const { api, page } = await nueva(t2);
      await e.hacer(page, api);
      await page.screenshot({ path: artifact(`760x620-${e.nombre}.png`) });
      const problemas = e.nombre === 'pregunta'
        ? await page.evaluate(() => { const d = document.querySelector('.dialogo').getBoundingClientRect(); return d.right <= innerWidth && d.bottom <= innerHeight ? [] : ['pregunta fuera']; })
        : await layoutProblems(page);
      assert.deepEqual(problemas, []);
      assert.deepEqual(await unlabelled(page), []);
      sinProblemas(page);
    });
  }
});

test('header at 760 × 620: the tabs take at most two rows in every language, none cut off', { skip: SKIP }, async t => {
  for (const idioma of ['es', 'en', 'fr', 'it', 'pt', 'de']) {
    await t.test(idioma, async t2 => {
      const { page } = await nueva(t2, { preparar: a => { a.settings.idioma = idioma; } });
      await page.click('#nav-ajustes');
      const filas = await page.evaluate(() => {
        const tops = new Set();
        for (const b of document.querySelectorAll('#nav button')) {
          const r = b.getBoundingClientRect();
          if (r.right > innerWidth + 0.5 || r.left < 0) return -1;
          tops.add(Math.round(r.top));
        }
        return tops.size;
      });
      if (filas > 2 || filas < 0) await page.screenshot({ path: artifact(`760x620-cabecera-${idioma}.png`) });
      assert.ok(filas >= 1 && filas <= 2, `${idioma}: ${filas} filas de pestañas`);
      // The tabs are in the language asked for, not the Spanish of the page's markup.
      assert.equal(await textoDe(page, '#nav-ajustes'), await page.evaluate(l => window.Brisvane.tablas()[l]['aj.nav'], idioma));
      sinProblemas(page);
    });
  }
});

test('counts and numbers in the page language: the singular by the language rule, its own separators', { skip: SKIP }, async t => {
  const CASOS = [
    // language, points for 0, 1, 2, one of two songs in the playlist, 1234.5
    ['en', ['0 points', '1 point', '2 points'], '1 of 1 song in the playlist.', '1,234.5'],
    ['fr', ['0 point', '1 point', '2 points'], '1 sur 1 chanson dans la playlist.', '1\u202f234,5'],
    ['es', ['0 puntos', '1 punto', '2 puntos'], '1 de 1 canción en la lista.', '1234,5'],
    ['de', ['0 Punkte', '1 Punkt', '2 Punkte'], '1 von 1 Lied in der Playlist.', '1.234,5'],
  ];
  for (const [idioma, puntos, lista, numero] of CASOS) {
    await t.test(idioma, async t2 => {
      const { page } = await nueva(t2, { preparar: a => { a.settings.idioma = idioma; } });
      const r = await page.evaluate(() => {
        const B = window.Brisvane;
        return { puntos: [0, 1, 2].map(k => B.n('mz.puntos', k)), lista: B.n('lis.puestas', 1, B.num(1), B.num(1)), numero: B.num(1234.5, 1) };
      });
      assert.deepEqual(r, { puntos, lista, numero });
    });
  }
});
