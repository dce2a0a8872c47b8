'use strict';
// The songs panel against the real program (BRISVANE_EXE) and a small stand-in of AudD: the account steps,
// adding a file, the estimate, a search with its results, cancel, and a refused key shown in words, in the six
// languages at 760 × 620 and 1080 × 900.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { launch, openPage, artifact, layoutProblems, chromiumMissing } = require('./lib/browser');
const { Program, which } = require('./lib/program');
const { fakeAudd } = require('./lib/fake_audd');

const EXE = process.env.BRISVANE_EXE || '';
const SKIP = chromiumMissing()
  || (!EXE ? 'BRISVANE_EXE no está definido' : '')
  || (EXE && !fs.existsSync(EXE) ? `no existe el programa ${EXE}` : '')
  || (!which('ffmpeg') ? 'falta ffmpeg' : '')
  || (!which('Xvfb') ? 'falta Xvfb para el diálogo de archivos' : '')
  || false;
const CLAVE = '0123456789abcdef0123456789abcdef';

const IDIOMAS = {
  es: { nav: 'Canciones', estim: /^Hasta \d+ consultas de 1 archivo /, cancel: 'Búsqueda cancelada.', fallo: /^No se ha podido terminar: AudD no acepta la clave/ },
  en: { nav: 'Songs', estim: /^Up to \d+ queries for 1 file /, cancel: 'Search cancelled.', fallo: /^It could not finish: AudD does not accept the key/ },
  fr: { nav: 'Chansons', estim: /^Jusqu’à \d+ requêtes pour 1 fichier /, cancel: 'Recherche annulée.', fallo: /^Impossible de terminer : AudD/ },
  it: { nav: 'Canzoni', estim: /^Fino a \d+ richieste per 1 file/, cancel: 'Ricerca annullata.', fallo: /^Non è stato possibile finire: AudD/ },
  pt: { nav: 'Músicas', estim: /^Até \d+ consultas de 1 ficheiro /, cancel: 'Procura cancelada.', fallo: /^Não foi possível terminar: A AudD não aceita a chave/ },
  de: { nav: 'Lieder', estim: /^Bis zu \d+ Abfragen für 1 Datei /, cancel: 'Suche abgebrochen.', fallo: /^Konnte nicht fertig werden: AudD/ },
};

test('the songs panel against the real program', { skip: SKIP, timeout: 15 * 60 * 1000 }, async t => {
  const audd = await fakeAudd();
  t.after(() => audd.server.close());
  const prog = new Program(EXE);
  const env = prog.env.bind(prog);
  prog.env = extra => env({ ...extra, DRAVENEL_AUDD_URL: audd.url });
  t.after(() => prog.stop());
  await prog.start();
  const wav = path.join(prog.scratch, 'musica.wav');
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=f=440:d=200', '-ar', '22050', wav]);
  assert.equal(r.status, 0);

  let primera = true;
  const SOLO = process.env.BV_SOLO_IDIOMA;
  for (const [lengua, txt] of Object.entries(IDIOMAS)) {
    if (SOLO && lengua !== SOLO) continue;
    for (const [w, h] of [[760, 620], [1080, 900]]) {
      await t.test(`${lengua} ${w}×${h}`, async () => {
        await prog.request('POST', '/api/ajustes/guardar', { idioma: lengua });
        const nav = await launch({ width: w, height: h });
        try {
          await nav.context.addCookies([{ name: 'dvk', value: prog.token, domain: '127.0.0.1', path: '/', httpOnly: true, sameSite: 'Strict' }]);
          const page = await openPage(nav.context, prog.base + '/entrar');
          await page.waitForFunction(() => document.getElementById('autoprueba-estado').textContent === 'ok', null, { timeout: 30000 });
          await page.waitForFunction(n => document.getElementById('nav-canciones') && document.getElementById('nav-canciones').textContent.includes(n), txt.nav);
          await page.click('#nav-canciones');
          await page.uncheck('#can-boda');
          if (primera) {
            // No key yet: the account steps open and the refusal reads in words.
            await page.click('#can-buscar');
            await page.waitForSelector('#can-cuenta:not([hidden])');
            assert.match(await page.textContent('#can-msg-buscar'), /Primero conecta tu cuenta de AudD/);
            assert.equal((await prog.request('POST', '/api/ajustes/audd', { clave: CLAVE })).status, 200);
            primera = false;
          }
          prog.queueDialogs([wav]);
          await page.click('#can-add');
          await page.waitForSelector('#can-archivos li');
          await page.waitForFunction(re => new RegExp(re).test(document.getElementById('can-estimacion').textContent), txt.estim.source);
          // A search that finds the song (three batches of snippets, so a cancel lands between two).
          audd.modo = 'bien';
          await page.click('#can-buscar');
          await page.waitForFunction(() => document.querySelector('#can-resultado:not([hidden]) table td')
            || document.getElementById('can-msg-buscar').textContent.trim(), null, { timeout: 60000 }).catch(async e => {
            const st = await prog.request('GET', '/api/tool_status');
            throw new Error(`${e.message}\n${JSON.stringify(st.json)}\n${audd.peticiones}\n${await page.innerHTML('#can-res-cuerpo')}|${await page.textContent('#can-progreso-msg')}`);
          });
          assert.equal((await page.textContent('#can-msg-buscar')).trim(), '');
          assert.match(await page.textContent('#can-res-cuerpo'), /Canción de Prueba/);
          assert.deepEqual(await layoutProblems(page), []);
          await page.screenshot({ path: artifact(`canciones-${lengua}-${w}.png`), fullPage: true });
          // Cancel while AudD is slow.
          audd.modo = 'lento';
          await page.click('#can-buscar');
          await page.waitForSelector('#can-cancelar:not([hidden])');
          await page.click('#can-cancelar');
          await page.waitForFunction(c => document.getElementById('can-msg-buscar').textContent.includes(c), txt.cancel, { timeout: 60000 });
          // A refused key, in words.
          audd.modo = 'clave';
          await page.click('#can-buscar');
          await page.waitForFunction(re => new RegExp(re).test(document.getElementById('can-msg-buscar').textContent), txt.fallo.source, { timeout: 60000 });
          assert.deepEqual(page.problems.errors, []);
          assert.deepEqual(page.problems.outside, []);
        } finally {
          await nav.close();
        }
      });
    }
  }
  assert.deepEqual(audd.malas, []);
});
