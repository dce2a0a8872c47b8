'use strict';
// The sync as a user in another language meets it, against the real program (BRISVANE_EXE): with the page in
// English and then in French a whole sync (a refusal, progress, the end, the result and its notices) shows no
// text of the program in Spanish; every text the program sent has an entry in the page's table of them. The event
// holds an unrelated clip, a recorder too short to measure its clock and a file deleted after it was added: each
// clip says why it was not placed, the drift line says the recorder was too short, the lane strip has one lane
// per device with its clips in start order (a device the program named in the page's language), and the result's
// first rows are in view at 760 × 620.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { launch, openPage, artifact, chromiumMissing } = require('./lib/browser');
const { Program, which } = require('./lib/program');

const EXE = process.env.BRISVANE_EXE || '';
const SKIP = chromiumMissing()
  || (!EXE ? 'BRISVANE_EXE no está definido' : '')
  || (EXE && !fs.existsSync(EXE) ? `no existe el programa ${EXE}` : '')
  || (!which('ffmpeg') ? 'falta ffmpeg para crear la boda de prueba' : '')
  || false;
const LARGO = 10 * 60 * 1000;

// A small event: a camera of two clips and a 126-s recorder (under the 300 s a clock needs to be measured) cut
// from one scene, a phone clip of unrelated noise, and a clip that is deleted once it has been added.
function makeSmallEvent(dir) {
  const run = args => {
    const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args], { cwd: dir, encoding: 'utf8' });
    if (r.status !== 0) throw new Error('ffmpeg ' + args.join(' ') + '\n' + r.stderr);
  };
  fs.mkdirSync(dir, { recursive: true });
  const scene = "aevalsrc=exprs='(0.6*(random(0)-0.5)+0.3*sin(2*PI*t*(300+250*sin(2*PI*0.17*t))))" +
    "*(0.15+0.85*gt(sin(2*PI*1.3*t)+0.7*sin(2*PI*2.9*t+1)+0.5*sin(2*PI*0.23*t+2)\\,0.3))':s=48000:d=130";
  run(['-f', 'lavfi', '-i', scene, '-c:a', 'pcm_s16le', 'escena.wav']);
  const f = {
    a1: path.join(dir, 'A001.mp4'), a2: path.join(dir, 'A002.mp4'), rec: path.join(dir, 'ZOOM0001.WAV'),
    otro: path.join(dir, 'OTRO.m4a'), borrado: path.join(dir, 'BORRADO.mp4'),
  };
  for (const [out, from] of [[f.a1, 0], [f.a2, 60]]) {
    run(['-f', 'lavfi', '-i', 'testsrc=size=160x90:rate=25', '-ss', String(from), '-t', '70', '-i', 'escena.wav',
      '-shortest', '-c:v', 'mpeg4', '-q:v', '8', '-c:a', 'aac', '-b:a', '128k', out]);
  }
  run(['-ss', '2', '-t', '126', '-i', 'escena.wav', '-ac', '1', '-c:a', 'pcm_s16le', f.rec]);
  run(['-f', 'lavfi', '-i', 'anoisesrc=d=20:c=brown:seed=7:a=0.3', '-c:a', 'aac', '-b:a', '96k', f.otro]);
  run(['-f', 'lavfi', '-i', 'testsrc=size=160x90:rate=25:d=8', '-f', 'lavfi', '-i', 'sine=f=440:d=8', '-shortest',
    '-c:v', 'mpeg4', '-c:a', 'aac', f.borrado]);
  fs.rmSync(path.join(dir, 'escena.wav'));
  return f;
}

async function listo(page) {
  await page.waitForFunction(() => document.getElementById('autoprueba-estado').textContent === 'ok', null, { timeout: 30000 });
}

// Adds typed paths as one group with a device name.
async function anadirRutas(page, rutas, nombre) {
  const antes = await page.locator('#sync-grupos [data-grupo]').count();
  if (await page.isHidden('#sync-rutas')) await page.click('#sync-add-rutas');
  await page.fill('#sync-rutas-texto', rutas.join('\n'));
  await page.click('#sync-rutas-ok');
  await page.waitForFunction(n => document.querySelectorAll('#sync-grupos [data-grupo]').length > n
    || document.getElementById('sync-msg-grabaciones').classList.contains('error'), antes, { timeout: 60000 });
  assert.equal((await page.textContent('#sync-msg-grabaciones')).trim(), '');
  const id = await page.$$eval('#sync-grupos [data-grupo]', gs => gs[gs.length - 1].dataset.grupo);
  await page.fill('#grupo-nombre-' + id, nombre);
}

// Every text of the program the page could show, read from the page: the progress line, the messages of the
// panel, the result (its end message, failure, drift lines, notices).
async function textosVisibles(page) {
  return page.evaluate(() => {
    const sel = '#sync-progreso-msg, #sync-msg-empezar p, #sync-msg-grabaciones p, #res-mensaje, #res-fallo p, '
      + '#res-deriva li, #res-avisos li, #res-nada';
    return Array.from(document.querySelectorAll(sel)).map(e => e.textContent.trim()).filter(Boolean);
  });
}

// A text the page shows that is still a Spanish text of the program: one the table knows by its Spanish form.
async function sinTraducir(page, textos) {
  return page.evaluate(ts => ts.filter(s => window.Brisvane.entradaDeServidor(s) !== null), textos);
}

test('the sync in English and in French: the program\'s texts translated, reasons, drift line, lanes, view',
  { skip: SKIP, timeout: LARGO }, async t => {
    const prog = new Program(EXE);
    t.after(() => prog.stop());
    await prog.start();
    const evento = makeSmallEvent(path.join(prog.scratch, 'Boda pequeña'));
    const nav = await launch({ width: 760, height: 620 });
    t.after(() => nav.close());
    await nav.context.addCookies([{ name: 'dvk', value: prog.token, domain: '127.0.0.1', path: '/', httpOnly: true, sameSite: 'Strict' }]);
    const page = await openPage(nav.context);

    for (const lengua of ['en', 'fr']) {
      await t.test(`a whole sync with the page in ${lengua}`, { timeout: LARGO }, async () => {
        const guardado = await prog.request('POST', '/api/ajustes/guardar', { idioma: lengua });
        assert.equal(guardado.status, 200);
        await page.goto(prog.base + '/entrar');
        await listo(page);
        await page.waitForFunction(l => window.Brisvane.idioma() === l, lengua, { timeout: 30000 });
        await page.click('#nav-sync');
        // What the page saw: every progress line and panel message, as they came.
        await page.evaluate(() => {
          window.__vistos = new Set();
          const ver = () => {
            const m = document.getElementById('sync-progreso-msg').textContent.trim();
            if (m) window.__vistos.add(m.split(' · ')[0]);
          };
          new MutationObserver(ver).observe(document.getElementById('sync-progreso'), { subtree: true, childList: true, characterData: true });
        });
        // Whatever the last run left is dropped from the page's own list of groups.
        while (await page.locator('#sync-grupos [data-grupo] .grupo-cab button').count())
          await page.locator('#sync-grupos [data-grupo] .grupo-cab button').last().click();

        // A refusal: one file is not enough.
        await anadirRutas(page, [evento.a1], 'Cámara A');
        await page.click('#sync-empezar');
        await page.waitForFunction(() => document.getElementById('sync-msg-empezar').textContent.trim() !== '', null, { timeout: 30000 });
        const rechazo = (await page.textContent('#sync-msg-empezar')).trim();
        assert.equal(rechazo, await page.evaluate(l => window.Brisvane.deServidor('Añade al menos dos archivos para sincronizar.', l), lengua));
        assert.notEqual(rechazo, 'Añade al menos dos archivos para sincronizar.');

        // The event; the deleted clip is gone by the time the sync starts.
        if (!fs.existsSync(evento.borrado)) fs.copyFileSync(evento.borrado + '.bak', evento.borrado);
        // Left unnamed: the program names the device after its picture ("Cámara 160x90 25p").
        await anadirRutas(page, [evento.a2, evento.borrado], '');
        fs.copyFileSync(evento.borrado, evento.borrado + '.bak');
        fs.rmSync(evento.borrado);
        await anadirRutas(page, [evento.rec], 'Grabadora');
        await anadirRutas(page, [evento.otro], 'Móvil');
        // The stale refusal went away with the next action.
        assert.equal((await page.textContent('#sync-msg-empezar')).trim(), '');

        // The program's raw texts while it runs, to check the table knows every one of them.
        const crudos = new Set();
        let siguiendo = true;
        const sondeo = (async () => {
          while (siguiendo) {
            const st = (await prog.request('GET', '/api/status')).json;
            if (st && st.message) crudos.add(st.message);
            await new Promise(r => setTimeout(r, 150));
          }
        })();
        await page.click('#sync-empezar');
        await page.waitForSelector('#sync-progreso:not([hidden])', { timeout: 60000 });
        await page.waitForSelector('#sync-resultado:not([hidden])', { timeout: LARGO });
        siguiendo = false;
        await sondeo;
        const estado = (await prog.request('GET', '/api/status')).json;
        assert.equal(estado.error, null, `the sync failed: ${estado.error}`);
        const r = estado.result;
        await page.screenshot({ path: artifact(`sync-idiomas-${lengua}-fin.png`) });

        // The result's first rows are in the 760 × 620 view once the sync has ended.
        const primera = await page.locator('#res-clips tbody tr').first().boundingBox();
        assert.ok(primera && primera.y >= 0 && primera.y + primera.height <= 620, `first row at ${JSON.stringify(primera)}`);

        // Every text of the program has a table entry; none reaches the page untranslated.
        crudos.add(estado.message);
        r.warnings.forEach(w => crudos.add(w));
        const desconocidos = await page.evaluate(ts => ts.filter(s => window.Brisvane.entradaDeServidor(s) === null), Array.from(crudos));
        assert.deepEqual(desconocidos, [], 'texts of the program the table does not know');
        const vistos = (await page.evaluate(() => Array.from(window.__vistos))).concat(await textosVisibles(page));
        assert.ok(vistos.length > 3, `texts seen: ${JSON.stringify(vistos)}`);
        assert.deepEqual(await sinTraducir(page, vistos), [], 'Spanish texts of the program shown');
        const cuerpo = await page.textContent('#sync-res-cuerpo');
        for (const s of crudos) assert.ok(!cuerpo.includes(s), `shown in Spanish: ${s}`);

        // Why each clip was left out.
        const filas = await page.$$eval('#res-clips tbody tr', trs => trs.map(tr => ({ clip: tr.dataset.clip, estado: tr.dataset.estado, motivo: tr.dataset.motivo || '' })));
        const fila = n => filas.find(f => f.clip === n) || {};
        assert.equal(fila('OTRO.m4a').estado, 'no');
        assert.equal(fila('OTRO.m4a').motivo, 'sin_comun');
        assert.equal(fila('BORRADO.mp4').motivo, 'ilegible');
        for (const n of ['A001.mp4', 'A002.mp4', 'ZOOM0001.WAV']) assert.equal(fila(n).estado, 'sync', `${n}: ${JSON.stringify(filas)}`);
        // The drift line: the recorder was too short to measure.
        const deriva = await page.$$eval('#res-deriva li', lis => lis.map(li => ({ clase: li.dataset.deriva, texto: li.textContent })));
        assert.deepEqual(deriva.map(d => d.clase), ['corta'], JSON.stringify(deriva));
        assert.ok(deriva[0].texto.includes('ZOOM0001.WAV'));
        // One lane per device, its clips in start order.
        const carriles = await page.$$eval('#res-carriles .carril', cs => cs.map(c => ({
          nombre: c.dataset.carril,
          inicios: Array.from(c.querySelectorAll('.trozo')).map(x => Number(x.dataset.inicio)),
          clips: Array.from(c.querySelectorAll('.trozo')).map(x => x.dataset.clip),
        })));
        assert.deepEqual(carriles.map(c => c.nombre), r.lanes.map(l => l[0]));
        // The device the program named is said in the page's language in the lanes and in the table.
        const camara = r.lanes.map(l => l[0]).find(n => /^Cámara \d+x\d+ /.test(n));
        assert.ok(camara, JSON.stringify(r.lanes));
        const dicho = await page.evaluate(([n, l]) => window.Brisvane.deServidor(n, l), [camara, lengua]);
        assert.notEqual(dicho, camara);
        assert.equal(await page.textContent(`#res-carriles .carril[data-carril="${camara}"] span`), dicho);
        assert.ok((await page.textContent('#res-clips tbody')).includes(dicho));
        assert.ok(!(await page.textContent('#sync-res-cuerpo')).includes(camara), 'the program\'s name shown as sent');
        assert.equal(new Set(carriles.map(c => c.nombre)).size, carriles.length);
        for (const c of carriles) assert.deepEqual(c.inicios, c.inicios.slice().sort((a, b) => a - b), c.nombre);
        assert.deepEqual(carriles.flatMap(c => c.clips).sort(), r.clips.map(c => c.name).sort());
        // The files created include the report.
        assert.match(await page.textContent('#res-archivos'), / - informe\.csv/);
        await page.screenshot({ path: artifact(`sync-idiomas-${lengua}-resultado.png`), fullPage: true });
      });
    }
  });
