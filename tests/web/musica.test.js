'use strict';
// The music panel driven in chromium against a stand-in of the JSON API: sources, the song folder, the job with
// its progress, each piece of music with its figures and suggestions, the folder listing, unreadable names, the
// notice of a file that ends early, the marker timeline, cancel, errors in words, and the layout at 760 × 620 and
// 1080 × 900 in the six languages.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, artifact, layoutProblems, unlabelled, chromiumMissing } = require('./lib/browser');
const { ranura, abrirPanel, sinProblemas } = require('./lib/herramienta');
const fx = require('./lib/fixtures');

const SKIP = chromiumMissing() || false;
const LENGUAS = ['es', 'en', 'fr', 'it', 'pt', 'de'];
let pequena, grande;

before(async () => {
  if (SKIP) return;
  pequena = await launch({ width: 760, height: 620 });
  grande = await launch({ width: 1080, height: 900 });
});
after(async () => {
  if (pequena) await pequena.close();
  if (grande) await grande.close();
});

const SUG = [
  { nombre: 'Pop/Canción muy larga de verano con un título que no cabe.mp3', puntos: 91, bpm: 121.0, tonalidad: 'La menor', camelot: '8A', caracter: 'animada', motivo: 'mismo tempo, tonalidad compatible, misma energía' },
  { nombre: 'Lenta.flac', puntos: 64, bpm: 60.5, tonalidad: 'Do mayor', camelot: '8B', caracter: 'tranquila', motivo: 'tempo a mitad/doble' },
  { nombre: 'Otra.mp3', puntos: 12, bpm: 90.0, tonalidad: 'Fa# mayor', camelot: '2B', caracter: 'media', motivo: '' },
];
function tramo(en, ini, fin, clip) {
  return {
    ini, fin, clip, bpm: 120.3, bpm_confianza: 4.2,
    tonalidad: { tonica: 'La', modo: 'menor', nombre: 'La menor', camelot: '8A', confianza: 0.12 },
    lufs: -14.2, energia: 0.71, caracter: 'animada', en, sugerencias: SUG,
  };
}
const RESULTADO = {
  tramos: [tramo('boda', 35.5, 212.25, 'A001.MP4'), tramo('archivo', 0, 95, 'primer baile.wav')],
  boda: true, lista: [],
  biblioteca: { carpeta: '/home/ana/Música', canciones: 42, malos: ['roto.mp3', 'corta.wav'] },
  avisos: [{ t: 18.2, texto: 'primer baile.wav: se ha leído hasta 0:18: el resto del archivo está dañado' }],
};
const LISTA = {
  tramos: [], boda: false,
  lista: [
    { nombre: 'Lenta.flac', bpm: 60.5, tonalidad: 'Do mayor', camelot: '8B', caracter: 'tranquila' },
    { nombre: 'sub/Rápida.mp3', bpm: 170.0, tonalidad: 'Mi menor', camelot: '9A', caracter: 'animada' },
  ],
  biblioteca: { carpeta: '/home/ana/Música', canciones: 2, malos: [] },
};

// A stand-in whose sync slot holds a finished sync and whose tool slot plays `plan` one record per poll.
function preparar(api, { plan = [], idioma = 'es', sincronizado = true } = {}) {
  api.settings.idioma = idioma;
  api.status = sincronizado ? { running: false, progress: 1, message: 'Listo.', error: null, result: fx.result() }
    : { ...api.idle };
  const slot = ranura(api, 'musica');
  api.on('POST /api/musica/start', body => {
    if (!(body.items || []).length && !body.boda && !body.carpeta) {
      return { status: 400, json: { error: 'Añade archivos, usa la boda sincronizada o elige tu carpeta de música.' } };
    }
    if (slot.running()) return { status: 400, json: { error: 'Espera a que termine lo que está en marcha.' } };
    slot.start(api.plan || plan);
    return { ok: true };
  });
  api.on('POST /api/musica/carpeta', () => ({ carpeta: api.dialogAnswers.shift() || '' }));
  api.on('POST /api/musica/marcadores', () => ({
    xml: '/bodas/Ana y Luis/Ana y Luis - Brisvane (marcadores de música).xml',
    xml_name: 'Ana y Luis - Brisvane (marcadores de música).xml',
    fcpxml_name: 'Ana y Luis - Brisvane (marcadores de música).fcpxml',
    seq_name: 'Ana y Luis (Brisvane, marcadores de música)',
  }));
}

const PLAN_OK = [
  { running: true, progress: 0.3, message: 'Buscando música en A001.MP4…' },
  { running: true, progress: 0.6, message: 'Analizando tu música (1/42): Lenta.flac' },
  { running: false, progress: 1, message: 'Hecho.', result: RESULTADO },
];

function abrir(t, nav, opciones) { return abrirPanel(t, nav, 'musica', api => preparar(api, opciones)); }

async function anadirArchivos(page, api) {
  api.dialogAnswers.push(fx.describe(['/bodas/Ana y Luis/primer baile.wav', '/bodas/Ana y Luis/notas.txt']));
  await page.click('#mu-add');
  await page.waitForFunction(() => document.querySelectorAll('#mu-archivos li').length === 1);
}

test('the whole music workflow: sources, folder, start body, progress, result, markers', { skip: SKIP }, async t => {
  const { api, page } = await abrir(t, pequena, { plan: PLAN_OK, idioma: 'es' });
  await page.waitForFunction(() => !document.getElementById('mu-boda').disabled);
  await anadirArchivos(page, api);
  assert.match(await page.locator('#mu-msg-fuentes').innerText(), /notas\.txt/, 'skipped files are named');
  await page.check('#mu-boda');
  api.dialogAnswers.push('/home/ana/Música');
  await page.click('#mu-carpeta-elegir');
  await page.waitForFunction(() => document.getElementById('mu-carpeta').textContent === '/home/ana/Música');

  await page.click('#mu-empezar');
  await page.waitForFunction(() => !document.getElementById('mu-resultado').hidden);
  assert.deepEqual(api.posts('/api/musica/start').at(-1).body,
    { items: [{ path: '/bodas/Ana y Luis/primer baile.wav' }], boda: true, carpeta: '/home/ana/Música' });
  assert.equal(await page.locator('#mu-progreso-msg').innerText(), 'Hecho.');
  const texto = await page.locator('#mu-res-cuerpo').innerText();
  assert.match(texto, /Música de 0:36 a 3:32 · en la boda/);
  assert.match(texto, /Escuchada en A001\.MP4/);
  assert.match(texto, /120,3 BPM/);
  assert.match(texto, /La menor · 8A/);
  assert.match(texto, /Lenta\.flac[\s\S]*64[\s\S]*tempo a mitad\/doble/);
  assert.match(texto, /No he podido leer: roto\.mp3, corta\.wav/);
  assert.match(texto, /Carpeta \/home\/ana\/Música: 42 canciones analizadas/);
  assert.match(texto, /primer baile\.wav: se ha leído hasta 0:18: el resto del archivo está dañado/, 'a file that ends early says so');
  assert.equal(await page.locator('#mu-marcadores').isVisible(), true);

  await page.click('#mu-marcadores');
  await page.waitForFunction(() => /marcadores de música\)\.xml/.test(document.getElementById('mu-msg-resultado').textContent));
  assert.match(await page.locator('#mu-msg-resultado').innerText(), /\.fcpxml/);
  await page.screenshot({ path: artifact('musica-resultado-760.png'), fullPage: true });
  assert.deepEqual(await layoutProblems(page), []);
  assert.deepEqual(await unlabelled(page), []);
  sinProblemas(page);
});

test('errors in words: nothing chosen, a refused start, a failed job, a refused marker timeline', { skip: SKIP }, async t => {
  const { api, page } = await abrir(t, pequena, {
    sincronizado: false,
    plan: [{ running: false, progress: 0.2, message: 'Algo ha fallado.', error: 'Añade al menos un archivo.' }],
  });
  assert.equal(await page.locator('#mu-boda').isDisabled(), true, 'no wedding before a sync');
  assert.equal(await page.locator('#mu-boda-nota').isVisible(), true);
  await page.click('#mu-empezar');
  assert.match(await page.locator('#mu-msg-empezar').innerText(), /Añade archivos, usa la boda sincronizada o elige tu carpeta de música\./);
  assert.equal(api.posts('/api/musica/start').length, 0, 'nothing sent without a source');

  api.on('POST /api/musica/start', () => ({ status: 400, json: { error: 'No encuentro la carpeta de música.' } }));
  api.dialogAnswers.push('/falta');
  await page.click('#mu-carpeta-elegir');
  await page.waitForFunction(() => document.getElementById('mu-carpeta').textContent === '/falta');
  await page.click('#mu-empezar');
  await page.waitForFunction(() => /No encuentro la carpeta de música\./.test(document.getElementById('mu-msg-empezar').textContent));
  assert.equal(await page.locator('#mu-empezar').isDisabled(), false);

  preparar(api, { sincronizado: false, plan: [{ running: false, progress: 0.2, message: 'Algo ha fallado.', error: 'el archivo no tiene audio' }] });
  await anadirArchivos(page, api);
  await page.click('#mu-empezar');
  await page.waitForFunction(() => /el archivo no tiene audio/.test(document.getElementById('mu-msg-empezar').textContent));
  assert.equal(await page.locator('#mu-progreso-msg').innerText(), 'Algo ha fallado.');

  // Folder only, no music: the folder's songs by tempo.
  preparar(api, { sincronizado: true, plan: [{ running: false, progress: 1, message: 'Hecho.', result: { ...RESULTADO, tramos: [] } }] });
  api.on('POST /api/musica/marcadores', () => ({ status: 400, json: { error: 'No hay música analizada todavía.' } }));
  preparar(api, { sincronizado: true, plan: [{ running: false, progress: 1, message: 'Hecho.', result: LISTA }] });
  await page.click('#mu-empezar');
  await page.waitForFunction(() => /Lenta\.flac/.test(document.getElementById('mu-res-cuerpo').textContent));
  const texto = await page.locator('#mu-res-cuerpo').innerText();
  assert.match(texto, /No he encontrado música\./);
  assert.match(texto, /Lenta\.flac[\s\S]*sub\/Rápida\.mp3/);
  assert.equal(await page.locator('#mu-marcadores').isVisible(), false, 'no markers without wedding music');
  sinProblemas(page);
});

test('cancel: the button asks the tool slot to stop and the panel shows "Cancelado."', { skip: SKIP }, async t => {
  const largo = Array.from({ length: 400 }, (_, i) => ({ running: true, progress: i / 1000, message: `Analizando tu música (${i + 1}/400): x.mp3` }));
  const { api, page } = await abrir(t, pequena, { plan: largo });
  api.dialogAnswers.push('/home/ana/Música');
  await page.click('#mu-carpeta-elegir');
  await page.waitForFunction(() => document.getElementById('mu-carpeta').textContent === '/home/ana/Música');
  await page.click('#mu-empezar');
  await page.waitForSelector('#mu-cancelar:not([hidden])');
  await page.click('#mu-cancelar');
  await page.waitForFunction(() => document.getElementById('mu-progreso-msg').textContent === 'Cancelado.');
  assert.equal(api.posts('/api/tool_cancel').length, 1);
  assert.equal(await page.locator('#mu-cancelar').isVisible(), false);
  assert.equal(await page.locator('#mu-empezar').isDisabled(), false);
  sinProblemas(page);
});

test('a new run clears the result and the messages of the one before, also when it is cancelled', { skip: SKIP }, async t => {
  const { api, page } = await abrir(t, pequena, { plan: PLAN_OK });
  api.dialogAnswers.push('/home/ana/Música');
  await page.click('#mu-carpeta-elegir');
  await page.waitForFunction(() => document.getElementById('mu-carpeta').textContent === '/home/ana/Música');
  await page.click('#mu-empezar');
  await page.waitForFunction(() => !document.getElementById('mu-resultado').hidden);
  await page.click('#mu-marcadores');
  await page.waitForFunction(() => document.getElementById('mu-msg-resultado').textContent !== '');

  api.plan = Array.from({ length: 400 }, (_, i) => ({ running: true, progress: i / 1000, message: 'Analizando tu música (1/400): x.mp3' }));
  await page.click('#mu-empezar');
  await page.waitForSelector('#mu-cancelar:not([hidden])');
  assert.equal(await page.evaluate(() => document.getElementById('mu-resultado').hidden), true, 'the last run is not shown as this one');
  assert.equal((await page.locator('#mu-msg-resultado').innerText()).trim(), '');
  await page.click('#mu-cancelar');
  await page.waitForFunction(() => document.getElementById('mu-progreso-msg').textContent === 'Cancelado.');
  assert.equal(await page.evaluate(() => document.getElementById('mu-resultado').hidden), true);
  sinProblemas(page);
});

test('layout at 760 × 620 and 1080 × 900 in the six languages: nothing off-screen, every text translated', { skip: SKIP }, async t => {
  for (const [nombre, nav] of [['760', () => pequena], ['1080', () => grande]]) {
    for (const lengua of LENGUAS) {
      await t.test(`${nombre} ${lengua}`, async t2 => {
        const { api, page } = await abrir(t2, nav(), { plan: PLAN_OK, idioma: lengua });
        await page.waitForFunction(() => !document.getElementById('mu-boda').disabled);
        await anadirArchivos(page, api);
        await page.check('#mu-boda');
        await page.click('#mu-empezar');
        await page.waitForFunction(() => !document.getElementById('mu-resultado').hidden);
        await page.click('#mu-marcadores');
        await page.waitForFunction(() => document.getElementById('mu-msg-resultado').textContent !== '');
        assert.equal(await page.evaluate(() => document.documentElement.lang), lengua);
        // Every key of the panel has a text of its own in this language.
        const faltan = await page.evaluate(l => {
          const tablas = window.Brisvane.tablas();
          return Object.keys(tablas.es).filter(k => /^(mu|car|mot)\./.test(k) && !(k in tablas[l]));
        }, lengua);
        assert.deepEqual(faltan, []);
        if (lengua !== 'es') {
          assert.notEqual(await page.locator('#mu-empezar').innerText(), 'Analizar la música');
          const nota = await page.locator('#mu-res-cuerpo .nota').innerText();
          assert.match(nota, /primer baile\.wav/);
          assert.doesNotMatch(nota, /se ha leído/, 'the notice is said in the page\'s language');
        }
        assert.deepEqual(await layoutProblems(page), []);
        assert.deepEqual(await unlabelled(page), []);
        await page.screenshot({ path: artifact(`musica-${nombre}-${lengua}.png`), fullPage: true });
        sinProblemas(page);
      });
    }
  }
});
