'use strict';
// End to end: the real program (BRISVANE_EXE) serving this page, driven in chromium through a synthetic
// event made with ffmpeg. Steps the program does not answer yet ("no existe") are skipped with a message.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { launch, openPage, artifact, layoutProblems, unlabelled, chromiumMissing } = require('./lib/browser');
const { Program, makeEvent, which } = require('./lib/program');

const EXE = process.env.BRISVANE_EXE || '';
const SKIP = chromiumMissing()
  || (!EXE ? 'BRISVANE_EXE no está definido: el programa todavía no se construye' : '')
  || (!fs.existsSync(EXE) ? `no existe el programa ${EXE}` : '')
  || (!which('ffmpeg') ? 'falta ffmpeg para crear la boda de prueba' : '')
  || false;
const LARGO = 20 * 60 * 1000;

async function listo(page) {
  await page.waitForFunction(() => document.getElementById('autoprueba-estado').textContent === 'ok', null, { timeout: 30000 });
}

// Waits until `exito` (a selector) shows up or the message box (an id) shows an error; returns '' or the error.
async function resultado(page, exito, caja, timeout = 60000) {
  const leer = ([s, c]) => {
    const el = document.getElementById(c);
    if (el.classList.contains('error') && el.textContent.trim()) return el.textContent.trim();
    return document.querySelector(s) ? '' : null;
  };
  await page.waitForFunction(a => { const el = document.getElementById(a[1]); return (el.classList.contains('error') && el.textContent.trim()) || document.querySelector(a[0]); },
    [exito, caja], { timeout });
  return page.evaluate(leer, [exito, caja]);
}

function noServido(texto) { return texto === 'no existe'; }

test('the page against the real program: settings, a synced event, cancel, layout, quit', { skip: SKIP, timeout: LARGO }, async t => {
  const prog = new Program(EXE);
  t.after(() => prog.stop());
  await prog.start();
  const nav = await launch({ width: 760, height: 620 });
  t.after(() => nav.close());
  let page;
  let sincronizado = false;

  await t.test('greeting, the entry link and the readiness element', async () => {
    const hola = await prog.request('GET', '/api/hello');
    assert.equal(hola.status, 200);
    assert.equal(hola.json.app, 'Brisvane');

    const fuera = await openPage(nav.context);
    const r = await fuera.goto(prog.base + '/entrar?c=codigo-falso');
    assert.equal(r.status(), 403);
    assert.match(await fuera.textContent('body'), /Abre Brisvane desde su icono\./);
    await fuera.close();

    // The token is fixed for the run; its cookie opens the entry link like the one-time code does.
    await nav.context.addCookies([{ name: 'dvk', value: prog.token, domain: '127.0.0.1', path: '/', httpOnly: true, sameSite: 'Strict' }]);
    page = await openPage(nav.context);
    await page.goto(prog.base + '/entrar');
    assert.equal(new URL(page.url()).pathname, '/');
    await listo(page);
    assert.equal(await page.textContent('#version'), hola.json.version);
    await page.screenshot({ path: artifact('e2e-inicio.png') });
  });
  if (!page) return;

  await t.test('a changed setting is there after a reload', async t2 => {
    await page.waitForFunction(() => window.Brisvane.ajustes !== null || document.getElementById('aviso-general').textContent !== '', null, { timeout: 30000 });
    const aviso = (await page.textContent('#aviso-general')).trim();
    if (await page.evaluate(() => window.Brisvane.ajustes === null)) {
      if (aviso.includes('no existe')) { t2.skip('el programa aún no responde /api/ajustes'); return; }
      assert.fail(`los ajustes no se han leído: ${aviso}`);
    }
    await page.click('#nav-ajustes');
    await page.uncheck('#aj-evitar-tarjetas');
    await page.waitForFunction(() => document.getElementById('aj-estado').textContent === 'Guardado.' || document.getElementById('aj-msg-general').textContent !== '');
    assert.equal((await page.textContent('#aj-msg-general')).trim(), '');
    await page.selectOption('#aj-fps', '25');
    await page.waitForFunction(() => document.getElementById('aj-estado').textContent === 'Guardado.' || document.getElementById('aj-msg-sync').textContent !== '');
    assert.equal((await page.textContent('#aj-msg-sync')).trim(), '');
    await page.reload();
    await listo(page);
    await page.waitForFunction(() => window.Brisvane.ajustes !== null);
    assert.equal(await page.isChecked('#aj-evitar-tarjetas'), false);
    assert.equal(await page.inputValue('#aj-fps'), '25');
    const guardado = JSON.parse(fs.readFileSync(prog.settingsFile(), 'utf8'));
    assert.equal(guardado.evitar_tarjetas, false);
    assert.equal(guardado.fps_defecto, '25');
    await page.screenshot({ path: artifact('e2e-ajustes.png') });
    await page.click('#nav-sync');
    assert.equal(await page.inputValue('#sync-fps'), '25', 'the sync starts from the saved default');
  });

  await t.test('the synthetic event through the dialogs, synced, with every clip, the drift line and the notices', { timeout: LARGO }, async t2 => {
    // The event is made only when the program can take it (a dialog answered as cancelled is the probe).
    const sonda = await prog.request('POST', '/api/choose_folder');
    if (sonda.status === 404) { t2.skip('el programa aún no responde /api/choose_folder'); return; }
    const evento = makeEvent(path.join(prog.scratch, 'Boda de prueba'));
    await page.click('#nav-sync');
    prog.queueDialogs([evento.camara]);
    await page.click('#sync-add-carpeta');
    let msg = await resultado(page, '[data-grupo="1"]', 'sync-msg-grabaciones');
    if (noServido(msg)) { t2.skip('el programa aún no responde /api/choose_folder'); return; }
    assert.equal(msg, '', `añadir la carpeta de la cámara: ${msg}`);
    assert.equal(await page.inputValue('#grupo-nombre-1'), 'Cámara A');
    prog.queueDialogs([evento.grabadora]);
    await page.click('#sync-add-carpeta');
    msg = await resultado(page, '[data-grupo="2"]', 'sync-msg-grabaciones');
    assert.equal(msg, '', `añadir la carpeta de la grabadora: ${msg}`);
    prog.queueDialogs([evento.movil]);
    await page.click('#sync-add-archivos');
    msg = await resultado(page, '[data-grupo="3"]', 'sync-msg-grabaciones');
    if (noServido(msg)) { t2.skip('el programa aún no responde /api/choose_files'); return; }
    assert.equal(msg, '', `añadir el archivo del móvil: ${msg}`);
    await page.fill('#grupo-nombre-3', 'Móvil');
    assert.equal(await page.locator('#sync-grupos li').count(), 4);
    await page.fill('#sync-nombre', 'Boda de prueba');
    await page.screenshot({ path: artifact('e2e-grupos.png') });

    await page.click('#sync-empezar');
    msg = await resultado(page, '#sync-progreso:not([hidden]), #sync-resultado:not([hidden])', 'sync-msg-empezar');
    if (noServido(msg)) { t2.skip('el programa aún no responde /api/start'); return; }
    assert.equal(msg, '', `empezar: ${msg}`);
    await page.screenshot({ path: artifact('e2e-en-marcha.png') });
    await page.waitForSelector('#sync-resultado:not([hidden])', { timeout: LARGO });

    const estado = (await prog.request('GET', '/api/status')).json;
    await page.screenshot({ path: artifact('e2e-resultado.png'), fullPage: true });
    // A build whose sync runner is not in place yet says so in the slot's error.
    if (estado.error && /no está disponible/.test(estado.error)) { t2.skip(`el programa aún no sincroniza: ${estado.error}`); return; }
    assert.equal(estado.error, null, `la sincronización ha fallado: ${estado.error}`);
    assert.match(await page.textContent('#sync-res-cuerpo'), /Hecho\./);
    const r = estado.result;
    assert.equal(r.clips.length, 4, 'every file of the event is a clip');

    // The page lists every clip of the record with its state.
    const filas = await page.$$eval('#res-clips tbody tr', trs => trs.map(tr => ({ clip: tr.dataset.clip, estado: tr.dataset.estado })));
    assert.equal(filas.length, r.clips.length);
    for (const c of r.clips) {
      const esperado = c.approx ? 'approx' : c.synced ? 'sync' : 'no';
      const fila = filas.find(f => f.clip === c.name);
      assert.ok(fila, `${c.name} listed`);
      assert.equal(fila.estado, esperado, c.name);
    }
    const cifras = await page.$$eval('#res-cifras .cifra b', bs => bs.map(b => Number(b.textContent)));
    assert.equal(cifras.reduce((a, b) => a + b, 0), r.clips.length);

    // The drift line: one per drift record, else the sentence that no recorder needed it.
    const deriva = await page.textContent('#res-deriva');
    if (r.drift.length) for (const d of r.drift) assert.ok(deriva.includes(d.name), `drift of ${d.name}`);
    else assert.match(deriva, /Ninguna grabadora necesitó corregir su reloj\./);
    const avisos = await page.textContent('#res-avisos');
    if (r.warnings.length) for (const w of r.warnings) assert.ok(avisos.includes(w), w);
    else assert.match(avisos, /Sin avisos\./);
    assert.match(await page.textContent('#sync-res-cuerpo'), new RegExp(r.xml_name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));

    // Show the XML: the program answers and the page shows no error.
    await page.click('#res-ver-xml');
    await page.waitForFunction(() => !document.getElementById('res-ver-xml').disabled, null, { timeout: 30000 });
    assert.equal((await page.textContent('#sync-msg-resultado')).trim(), '');
    sincronizado = true;

    assert.deepEqual(await layoutProblems(page), [], 'layout of the real result at 760 × 620');
    assert.deepEqual(await unlabelled(page), []);
  });

  await t.test('a second sync is cancelled', { timeout: LARGO }, async t2 => {
    if (!sincronizado) { t2.skip('no hay una sincronización terminada que repetir'); return; }
    await page.click('#sync-empezar');
    await page.waitForSelector('#sync-cancelar:not([hidden])', { timeout: 60000 });
    await page.click('#sync-cancelar');
    await page.waitForSelector('#sync-progreso', { state: 'hidden', timeout: LARGO });
    assert.equal((await page.textContent('#res-mensaje')).trim(), 'Cancelado.');
    // The finished result of the first sync stays in view, marked as the earlier one.
    assert.ok(await page.isVisible('#res-anterior'));
    assert.equal(await page.locator('#prev-clips tbody tr').count(), 4);
    await page.screenshot({ path: artifact('e2e-cancelado.png') });
  });

  await t.test('quit ends the program with status 0', async () => {
    await page.click('#boton-salir');
    await page.waitForSelector('#cerrado', { timeout: 30000 });
    const fin = await Promise.race([prog.exited, new Promise(r => setTimeout(() => r(null), 15000))]);
    assert.ok(fin, 'the program ended');
    assert.equal(fin.code, 0);
  });
});

test('window self-test with this page under a virtual display', { skip: SKIP || (!which('xvfb-run') && 'falta xvfb-run'), timeout: 180000 }, async t => {
  const prog = new Program(EXE);
  t.after(() => prog.stop());
  const env = prog.env();
  delete env.DRAVENEL_TOKEN;
  const hijo = spawn('xvfb-run', ['-a', prog.exe, '--autoprueba-ventana'], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let salida = '';
  hijo.stdout.on('data', d => { salida += d; });
  hijo.stderr.on('data', d => { salida += d; });
  let fin = null;
  hijo.on('exit', code => { fin = { code }; });
  // Without the window layer the program goes on in browser mode and asks the desktop to open its entry link.
  const limite = Date.now() + 90000;
  while (!fin && Date.now() < limite && !prog.opened().some(l => l.includes('/entrar?c='))) await new Promise(r => setTimeout(r, 250));
  if (!fin) {
    try { process.kill(-hijo.pid, 'SIGKILL'); } catch { /* already gone */ }
    if (!/VENTANA/.test(salida)) { t.skip('la ventana no se ha abierto (¿falta la capa de ventana?): ' + salida.slice(-400)); return; }
    assert.fail('la autoprueba de ventana no ha terminado:\n' + salida);
  }
  // The web view's helper processes may outlive the program for a moment: they belong to this run's group.
  try { process.kill(-hijo.pid, 'SIGKILL'); } catch { /* all gone */ }
  assert.match(salida, /VENTANA: OK/, salida);
  assert.equal(fin.code, 0);
});
