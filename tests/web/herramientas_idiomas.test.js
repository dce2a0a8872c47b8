'use strict';
// The tool panels against the real program (BRISVANE_EXE) in English and in French: each panel's main job run to
// its end, one run cancelled, one wrong input given; every text the page shows at each step is checked against the
// list of texts the program can send (read from its sources), so none reaches the page in the program's Spanish.
// Songs are recognised by a loopback stand-in of AudD. With the AI add-on installed by its panel's button from a
// loopback source (BV_PAQUETE_IA) and a tiny seeded voice model, a separation opens in the mix editor from its
// result, both stems' waveforms are drawn and a mix is exported, by clicks alone. A second program, taken for a
// Windows copy, checks a loopback update server's signed version list.
// The file dialogs the program opened carry each tool's own title in the page's language. Screenshots at 760 × 620
// and 1280 × 800 go to BV_CAPTURAS (or the artifacts folder).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { launch, openPage, artifact, chromiumMissing } = require('./lib/browser');
const { Program, which, esperar, esperarFin } = require('./lib/program');
const P = require('./lib/textos_programa');
const { faltaModulo, ponerModelo, carpetaModulo, servicios } = require('./lib/modulo_ia');
const { fakeAudd } = require('./lib/fake_audd');

const EXE = process.env.BRISVANE_EXE || '';
const SKIP = chromiumMissing()
  || (!EXE ? 'BRISVANE_EXE no está definido' : '')
  || (!fs.existsSync(EXE) ? `no existe el programa ${EXE}` : '')
  || (!which('ffmpeg') ? 'falta ffmpeg' : '')
  || false;
// Separation and the mix editor need the add-on and its test model; the other panels run without them.
const SIN_MODULO = faltaModulo();
const RAIZ = path.resolve(__dirname, '..', '..');
const CAPTURAS = process.env.BV_CAPTURAS || '';
const LOCALES = { en: 'en-GB', fr: 'fr-FR' };

function ffmpeg(dir, args) {
  const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args], { cwd: dir, encoding: 'utf8' });
  if (r.status !== 0) throw new Error('ffmpeg ' + args.join(' ') + '\n' + r.stderr);
}

// Short media with a room under it: a spoken-like voice over chatter, a long one to cancel, a song with a beat, a
// film with sound, a voice over chords to separate, a band playing at a party and at seven of them, a folder of
// two songs, a long film to cancel, a still to take the colour from, and a text file that is no media at all.
function medios(dir) {
  const voz = "aevalsrc=exprs='0.05*(random(0)-0.5)+0.4*sin(2*PI*t*(220+60*sin(2*PI*3*t)))*gt(sin(2*PI*0.7*t)\\,-0.2)':s=48000";
  ffmpeg(dir, ['-f', 'lavfi', '-i', voz + ':d=4', '-c:a', 'pcm_s16le', 'voz.wav']);
  // Ten minutes of talk: one minute of it, ten times (the expression costs far more than the copies).
  ffmpeg(dir, ['-f', 'lavfi', '-i', voz + ':d=60', '-c:a', 'pcm_s16le', 'minuto.wav']);
  ffmpeg(dir, ['-stream_loop', '9', '-i', 'minuto.wav', '-c:a', 'pcm_s16le', 'largo.wav']);
  const golpes = "aevalsrc=exprs='0.03*(random(0)-0.5)+0.8*exp(-30*mod(t\\,0.5))*sin(2*PI*110*t)':s=44100:d=10";
  ffmpeg(dir, ['-f', 'lavfi', '-i', golpes, '-c:a', 'pcm_s16le', 'cancion.wav']);
  ffmpeg(dir, ['-f', 'lavfi', '-i', 'testsrc=size=160x90:rate=25:d=4', '-f', 'lavfi', '-i', voz + ':d=4',
    '-shortest', '-c:v', 'mpeg4', '-q:v', '8', '-c:a', 'aac', 'pelicula.mp4']);
  // A minute: the stems are long enough for an export of them to be cancelled while it runs.
  const acordes = "aevalsrc=exprs='0.04*(random(0)-0.5)+0.3*sin(2*PI*t*(220+60*sin(2*PI*3*t)))*gt(sin(2*PI*0.7*t)\\,-0.2)" +
    "+0.12*sin(2*PI*261.6*t)+0.1*sin(2*PI*329.6*t)+0.08*sin(2*PI*392*t)':s=44100:d=60";
  ffmpeg(dir, ['-f', 'lavfi', '-i', acordes, '-c:a', 'pcm_s16le', 'boda_acordes.wav']);
  // A band over the room: a kick every `paso` seconds under a seven-note chord on `raiz`, between `ini` and `fin`.
  const banda = (ini, fin, d, paso, raiz) => {
    const acorde = [1, 1.26, 1.5, 2, 2.52, 3, 4].map(k => `0.05*sin(2*PI*${(raiz * k).toFixed(1)}*t)`).join('+');
    return `aevalsrc=exprs='0.02*(random(0)-0.5)+between(t\\,${ini}\\,${fin})*(0.5*exp(-30*mod(t\\,${paso}))*sin(2*PI*98*t)` +
      `+(${acorde})*(0.6+0.4*exp(-6*mod(t\\,${paso}))))':s=44100:d=${d}`;
  };
  ffmpeg(dir, ['-f', 'lavfi', '-i', banda(8, 40, 45, 0.5, 130.8), '-c:a', 'pcm_s16le', 'baile.wav']);
  // Seven parties one after another: an analysis long enough to be cancelled.
  ffmpeg(dir, ['-stream_loop', '6', '-i', 'baile.wav', '-c:a', 'pcm_s16le', 'banda.wav']);
  fs.mkdirSync(path.join(dir, 'Canciones'));
  for (const [n, paso, raiz] of [['lenta.wav', 0.6, 146.8], ['rapida.wav', 0.48, 130.8]]) {
    ffmpeg(dir, ['-f', 'lavfi', '-i', banda(0, 12, 12, paso, raiz), '-c:a', 'pcm_s16le', path.join('Canciones', n)]);
  }
  ffmpeg(dir, ['-f', 'lavfi', '-i', 'testsrc=size=160x90:rate=25:d=120', '-i', 'largo.wav', '-shortest',
    '-c:v', 'mpeg4', '-q:v', '10', '-c:a', 'aac', '-b:a', '48k', 'larga.mp4']);
  ffmpeg(dir, ['-f', 'lavfi', '-i', 'testsrc=size=160x90', '-vf', 'colorbalance=rs=0.4:gs=0.1:bs=-0.3', '-frames:v', '1', 'referencia.png']);
  fs.writeFileSync(path.join(dir, 'notas.txt'), 'no es un vídeo\n');
  // Text files named like a picture and a sound, a film without sound, and a second recording of the voice to
  // sync the first with (its sound starts one second later).
  fs.writeFileSync(path.join(dir, 'falsa.png'), 'no es una imagen\n');
  fs.writeFileSync(path.join(dir, 'falsa.wav'), 'no es un sonido\n');
  ffmpeg(dir, ['-f', 'lavfi', '-i', 'testsrc=size=160x90:rate=25:d=3', '-c:v', 'mpeg4', '-q:v', '10', 'muda.mp4']);
  ffmpeg(dir, ['-ss', '1', '-i', 'minuto.wav', '-t', '40', '-c:a', 'pcm_s16le', 'otra_toma.wav']);
  const f = n => path.join(dir, n);
  return {
    voz: f('voz.wav'), largo: f('largo.wav'), cancion: f('cancion.wav'), peli: f('pelicula.mp4'), texto: f('notas.txt'),
    acordes: f('boda_acordes.wav'), canciones: f('Canciones'), baile: f('baile.wav'), banda: f('banda.wav'), larga: f('larga.mp4'), foto: f('referencia.png'),
    falsaPng: f('falsa.png'), falsaWav: f('falsa.wav'), muda: f('muda.mp4'), minuto: f('minuto.wav'), otraToma: f('otra_toma.wav'),
  };
}

// The program's texts as patterns: a page line that is one of them, or holds the fixed part of a longer one, is
// a text of the program shown as sent. Given the page's language, a line that holds one of the names the program
// gives (a look's) inside a sentence of the page's own is one too, unless the name reads the same in that language;
// file names and folders, which the program names in its own language, are left out of that search.
function detector() {
  const internos = new Set(fs.readFileSync(path.join(__dirname, 'textos_internos.txt'), 'utf8').split('\n')
    .filter(l => l.trim() && !l.startsWith('#')).map(l => JSON.parse(l)));
  const todos = P.textosDelPrograma(RAIZ, internos).textos;
  const textos = todos.map(x => x.texto);
  const tabla = P.tablaDeLaPagina(RAIZ);
  const esc = s => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const reglas = textos.map(es => {
    const fijo = es.split(/%[sd]/).sort((a, b) => b.length - a.length)[0].trim();
    return { es, re: new RegExp('^' + es.split(/%[sd]/).map(esc).join('.*?') + '$'), fijo: fijo.length >= 14 ? fijo : '' };
  });
  const nombres = todos.filter(x => x.sitio === 'registro' && !/[.…:%«»]/.test(x.texto) && x.texto.split(' ').length <= 4)
    .map(x => ({ es: x.texto, re: new RegExp('(^|[^\\p{L}])' + esc(x.texto) + '(?![\\p{L}])', 'u') }));
  const sinArchivos = l => l.replace(/[^:()«»“”]*?\.[A-Za-z0-9]{2,6}(?![\p{L}\d])/gu, ' ').replace(/\/\S.*$/, ' ');
  const comprobar = (lineas, lengua) => {
    const malas = [];
    for (const l of lineas) {
      const r = reglas.find(x => x.re.test(l) || (x.fijo && l.includes(x.fijo)))
        || (lengua && nombres.find(x => x.re.test(sinArchivos(l)) && tabla.deServidor(x.es, lengua) !== x.es));
      if (r) malas.push(`${l}  ←  ${r.es}`);
    }
    return malas;
  };
  // A file dialog's filter, which zenity gets as its name and patterns of its own: the program's description of it.
  comprobar.filtros = nombres => nombres.map(n => textos.find(es => es.startsWith(n + ' ('))).filter(Boolean);
  return comprobar;
}

async function lineasVisibles(page) {
  return page.evaluate(() => document.body.innerText.split('\n').map(s => s.trim()).filter(Boolean));
}

// The page in one language at 760 × 620: `mirar(paso)` keeps every line it shows and takes the two screenshots,
// `leer(paso)` keeps the lines alone (for a running job, which may end while pictures are taken).
async function abrirPagina(t, prog, lengua) {
  const nav = await launch({ width: 760, height: 620, locale: LOCALES[lengua] });
  t.after(() => nav.close());
  await nav.context.addCookies([{ name: 'dvk', value: prog.token, domain: '127.0.0.1', path: '/', httpOnly: true, sameSite: 'Strict' }]);
  const page = await openPage(nav.context);
  await page.goto(prog.base + '/entrar');
  await page.waitForFunction(() => document.getElementById('autoprueba-estado').textContent === 'ok', null, { timeout: 30000 });
  await page.evaluate(l => window.Brisvane.ponerIdioma(l), lengua);
  // Every progress line the page paints, with its bar, as it comes.
  await page.evaluate(() => {
    const B = window.Brisvane, pintar = B.progreso;
    window.__progreso = [];
    B.progreso = function (prefijo, pct, msg) {
      window.__progreso.push({ prefijo, pct, msg });
      return pintar.apply(this, arguments);
    };
  });
  const vistas = [];
  const leer = async paso => { vistas.push(...(await lineasVisibles(page)).map(l => `[${paso}] ${l}`)); };
  async function mirar(paso) {
    await leer(paso);
    await foto(paso);
  }
  // The screenshots alone.
  async function foto(paso) {
    for (const [w, h] of [[760, 620], [1280, 800]]) {
      await page.setViewportSize({ width: w, height: h });
      const nombre = `herramientas-${lengua}-${paso}-${w}x${h}.png`;
      await page.screenshot({ path: CAPTURAS ? path.join(CAPTURAS, nombre) : artifact(nombre), fullPage: true });
    }
    await page.setViewportSize({ width: 760, height: 620 });
  }
  const vacio = sel => page.waitForFunction(s => document.querySelector(s).textContent.trim() !== '', sel, { timeout: 120000 });
  // A message box that now says something else than `antes`.
  const otro = (sel, antes) => page.waitForFunction(([s, a]) => {
    const x = document.querySelector(s).textContent.trim();
    return x !== '' && x !== a;
  }, [sel, antes], { timeout: 120000 });
  // Clicks a panel's start button and waits for the job to end: the button is disabled on the click and enabled
  // again once the job has ended (or was refused).
  async function terminar(boton) {
    await page.click('#' + boton);
    await page.waitForFunction(b => !document.getElementById(b).disabled, boton, { timeout: 180000 });
  }
  // Cancels the running job of the panel whose elements start with `prefijo`; the program's slot ends it cancelled.
  async function cancelar(prefijo) {
    await page.click(`#${prefijo}-cancelar`);
    await page.waitForSelector(`#${prefijo}-cancelar`, { state: 'hidden', timeout: 60000 });
    const st = await esperarFin(prog, '/api/tool_status');
    assert.equal(st.message, 'Cancelado.', 'the job ended by the cancel: ' + JSON.stringify(st));
  }
  // A path typed beside a dialog's button.
  async function escribirRuta(boton, ruta) {
    await page.fill(`#${boton} + .ruta-escrita :is(input, textarea)`, ruta);
    await page.click(`#${boton} + .ruta-escrita button`);
  }
  // Several paths typed at once, one a line, waited for in the panel's list `lista` (which starts empty).
  async function escribirRutas(boton, rutas, lista) {
    await escribirRuta(boton, rutas.join('\n'));
    await page.waitForFunction(([l, n]) => document.querySelectorAll(l + ' li').length === n, [lista, rutas.length]);
  }
  // The block `sel` has come into view: its top inside the 760 × 620 window, below the fixed header.
  async function aLaVista(sel) {
    const r = await page.evaluate(s => {
      const b = document.querySelector(s).getBoundingClientRect();
      return { top: b.top, alto: innerHeight, cabecera: document.querySelector('header').getBoundingClientRect().bottom };
    }, sel);
    assert.ok(r.top >= r.cabecera - 1 && r.top < r.alto - 100, `${sel} in view: ${JSON.stringify(r)}`);
  }
  return { page, lengua, vistas, leer, mirar, foto, vacio, otro, terminar, cancelar, escribirRuta, escribirRutas, aLaVista };
}

// French addresses the user as "vous" on every panel: none of "tu", "ta", "ton", "tes", "toi", "te".
const TUTOIEMENT = /(^|[^\p{L}'’])(tu|ta|ton|tes|toi|te)(?=[^\p{L}]|$)/iu;

// A count of one with a plural noun ("1 fichiers", "1 files").
const UNO_PLURAL = /(^|[^\d.,])1 (fichiers|pistes|chansons|requêtes|files|tracks|songs|queries)(?![\p{L}])/u;

// None of the lines a language's steps showed is a text of the program as it sent it; French in one register; a
// count of one said in the singular; one percentage a line; no script error; and the progress lines as they came.
async function comprobar(espanol, { page, vistas, lengua }) {
  const lineas = vistas.map(v => v.replace(/^\[[^\]]*\] /, ''));
  const malas = espanol(lineas, lengua);
  assert.deepEqual(malas, [], 'texts of the program shown as the program sent them');
  if (lengua === 'fr') assert.deepEqual(lineas.filter(v => TUTOIEMENT.test(v)), [], 'French in the "tu" form');
  assert.deepEqual(vistas.filter(v => UNO_PLURAL.test(v)), [], 'one of a thing in the plural');
  assert.deepEqual(vistas.filter(v => (v.match(/\d\s?%/g) || []).length > 1), [], 'two percentages on one line');
  assert.deepEqual(await progresoEngañoso(page), [], 'progress lines that mislead');
  assert.deepEqual(page.problems.errors, [], 'script errors');
}

// What the progress lines painted so far did wrong: a time left (or "estimating") beside a run's end, a time left
// that went up while the bar stood still, a step's percentage beside the bar's, a count of one in the plural.
async function progresoEngañoso(page) {
  const { lineas, quedan, calculando, fines } = await page.evaluate(() => {
    const B = window.Brisvane;
    return { lineas: window.__progreso, quedan: B.t('trabajo.quedan', '\u0001'), calculando: B.t('trabajo.calculando'),
      fines: ['Cancelado.', 'Hecho.', 'Hecho', 'Algo ha fallado.'].map(x => B.deServidor(x)) };
  });
  const esc = x => x.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const [a, b] = quedan.split('\u0001');
  const re = new RegExp(esc(a) + '(\\d+(?::\\d+)+)' + esc(b));
  const segundos = x => x.split(':').reduce((n, p) => n * 60 + Number(p), 0);
  const malas = [];
  let antes = null;
  for (const l of lineas) {
    const m = re.exec(l.msg), calcula = l.msg.includes(calculando);
    const s = m ? segundos(m[1]) : calcula ? 0 : null;
    if ((m || calcula) && fines.some(f => l.msg.startsWith(f + ' ·'))) malas.push(`time left after the end: ${l.prefijo}: ${l.msg} (${l.pct} %)`);
    if (/\d\s?%/.test(l.msg)) malas.push(`a percentage beside the bar's: ${l.msg} (${l.pct} %)`);
    if (UNO_PLURAL.test(l.msg)) malas.push(`one in the plural: ${l.msg}`);
    if (s !== null && antes && antes.prefijo === l.prefijo && antes.pct === l.pct && antes.s !== null && s > antes.s)
      malas.push(`time left went up on a still bar: ${antes.msg} → ${l.msg} (${l.pct} %)`);
    antes = { prefijo: l.prefijo, pct: l.pct, msg: l.msg, s };
  }
  return malas;
}

// Pixels of a mix-editor canvas in its track's waveform colour: a drawn waveform has at least one in every
// column (a quiet stretch is drawn as a thin line), a canvas with no waveform none.
async function pixelesDeOnda(page, k) {
  return page.evaluate(k => {
    const c = document.getElementById('mz-' + k + '-onda');
    if (!c || !c.width || !c.height) return { n: 0, ancho: 0 };
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const [r, g, b] = k === 'v' ? [0x6f, 0xb6, 0xff] : [0xf0, 0xa3, 0x5e];
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - r) < 6 && Math.abs(d[i + 1] - g) < 6 && Math.abs(d[i + 2] - b) < 6) n++;
    return { n, ancho: c.width };
  }, k);
}

// The one file in a panel's list (`lista`) swapped for long media by typed paths, its job (the panel's elements start
// with `prefijo`) started and cancelled once under way.
async function cancelarLargos({ page, leer, mirar, cancelar, escribirRutas }, prefijo, lista, rutas, enMarcha, cancelado) {
  await page.click(`${lista} li button`);
  await escribirRutas(`${prefijo}-add`, rutas, lista);
  await page.click(`#${prefijo}-empezar`);
  await page.waitForSelector(`#${prefijo}-cancelar`, { state: 'visible' });
  if (prefijo === 'mu') {
    // Each file's pieces are counted in it: the step says which of the two files it is in.
    await page.waitForFunction(() => /^(File 1 of 2|Fichier 1 sur 2) · /.test(document.getElementById('mu-progreso-msg').textContent),
      null, { timeout: 60000 });
  }
  await leer(enMarcha);
  await cancelar(prefijo);
  await mirar(cancelado);
}

// The panels that run with no add-on: enhancement, mastering, tempo, songs, the add-on's failed install, updates.
async function primerasHerramientas(p, prog, m, audd) {
  const { page, leer, mirar, vacio, cancelar, escribirRuta, aLaVista } = p;
  // Enhancement: a refusal, a job by typed path, then a long one cancelled.
  await page.click('#nav-mejoras');
  await page.click('#mej-empezar');
  await vacio('#mej-msg-empezar');
  await mirar('mejoras-rechazo');
  await page.click('#mej-add-rutas');
  await page.fill('#mej-rutas-texto', m.voz + '\n');
  await page.click('#mej-rutas-ok');
  await page.waitForSelector('#mej-sueltos li:not(.vacio)');
  await page.click('#mej-empezar');
  await page.waitForSelector('#mej-res-cuerpo li', { timeout: 120000 });
  await aLaVista('#mej-resultado');
  await mirar('mejoras-hecho');
  await page.click('#mej-sueltos li button');
  // A file moved away after it was added: the start names it, and it leaves the list.
  const ida = path.join(path.dirname(m.voz), `ida-${p.lengua}.wav`);
  fs.copyFileSync(m.voz, ida);
  if (await page.isHidden('#mej-rutas')) await page.click('#mej-add-rutas');
  await page.fill('#mej-rutas-texto', ida + '\n');
  await page.click('#mej-rutas-ok');
  await page.waitForSelector('#mej-sueltos li:not(.vacio)');
  fs.rmSync(ida);
  await page.click('#mej-empezar');
  await vacio('#mej-msg-empezar');
  assert.ok((await page.innerText('#mej-msg-empezar')).includes(path.basename(ida)));
  assert.equal(await page.locator('#mej-sueltos li:not(.vacio)').count(), 0);
  await mirar('mejoras-ya-no-esta');
  if (await page.isHidden('#mej-rutas')) await page.click('#mej-add-rutas');
  await page.fill('#mej-rutas-texto', m.largo + '\n');
  await page.click('#mej-rutas-ok');
  // The typed path is described by the program before it joins the list.
  await page.waitForSelector('#mej-sueltos li:not(.vacio)');
  await page.click('#mej-empezar');
  await page.waitForSelector('#mej-cancelar', { state: 'visible' });
  await page.waitForFunction(() => Number(document.getElementById('mej-barra').getAttribute('aria-valuenow')) > 0, null, { timeout: 60000 });
  // The texts of the running job are read at once and the cancel follows: the job uses every
  // core and may end while pictures are taken.
  await leer('mejoras-en-marcha');
  await page.click('#mej-cancelar');
  await page.waitForSelector('#mej-cancelar', { state: 'hidden', timeout: 60000 });
  await mirar('mejoras-cancelado');

  // Mastering: a text file refused (no film left chosen), the program's refusal, then a film mastered.
  await page.click('#nav-master');
  prog.queueDialogs([m.texto]);
  await page.click('#ma-elegir');
  await vacio('#ma-msg-archivos');
  assert.equal(await page.getAttribute('#ma-pelicula', 'title'), '');
  await page.click('#ma-empezar');
  await vacio('#ma-msg-marcha');
  await mirar('master-rechazo');
  // A film without sound is refused when it is chosen.
  await escribirRuta('ma-elegir', m.muda);
  await page.waitForFunction(() => /muda\.mp4/.test(document.getElementById('ma-msg-archivos').textContent));
  assert.equal(await page.getAttribute('#ma-pelicula', 'title'), '');
  await mirar('master-muda');
  // A film moved away after it was chosen: the start names it and it is no longer shown as chosen.
  const idaPeli = path.join(path.dirname(m.peli), `idaPeli-${p.lengua}.mp4`);
  fs.copyFileSync(m.peli, idaPeli);
  await escribirRuta('ma-elegir', idaPeli);
  await page.waitForFunction(n => document.getElementById('ma-pelicula').textContent === n, path.basename(idaPeli));
  fs.rmSync(idaPeli);
  const antesMa = (await page.textContent('#ma-msg-marcha')).trim();
  await page.click('#ma-empezar');
  await p.otro('#ma-msg-marcha', antesMa);
  assert.ok((await page.innerText('#ma-msg-marcha')).includes(path.basename(idaPeli)));
  assert.equal(await page.getAttribute('#ma-pelicula', 'title'), '');
  prog.queueDialogs([m.peli]);
  await page.click('#ma-elegir');
  await page.waitForFunction(() => document.getElementById('ma-pelicula').textContent === 'pelicula.mp4');
  // The reference by a typed path beside its dialog's button.
  await escribirRuta('ma-ref-elegir', m.voz);
  await page.waitForFunction(() => document.getElementById('ma-referencia').textContent === 'voz.wav');
  await page.click('#ma-empezar');
  await page.waitForSelector('#ma-resultado', { state: 'visible', timeout: 180000 });
  await aLaVista('#ma-resultado');
  await mirar('master-hecho');
  // A two-minute film, cancelled once its mastering is under way.
  await escribirRuta('ma-elegir', m.larga);
  await page.waitForFunction(() => document.getElementById('ma-pelicula').textContent === 'larga.mp4');
  await page.click('#ma-empezar');
  await page.waitForSelector('#ma-cancelar', { state: 'visible' });
  await page.waitForFunction(() => document.getElementById('ma-progreso-msg').textContent.trim() !== '', null, { timeout: 60000 });
  await leer('master-en-marcha');
  await cancelar('ma');
  await mirar('master-cancelado');

  // Tempo: a text file refused, a song's beat to markers, then a long analysis cancelled.
  await page.click('#nav-tempo');
  await escribirRuta('te-add', m.texto);
  await vacio('#te-msg-canciones');
  assert.equal(await page.locator('#te-lista li').count(), 0);
  await mirar('tempo-rechazo');
  prog.queueDialogs([m.cancion]);
  await page.click('#te-add');
  await page.waitForSelector('#te-lista li');
  await page.click('#te-empezar');
  await page.waitForSelector('#te-resultado', { state: 'visible', timeout: 180000 });
  await mirar('tempo-hecho');
  // Seven parties' band and ten minutes of talk: the analysis cannot end before the cancel lands.
  await cancelarLargos(p, 'te', '#te-lista', [m.banda, m.largo], 'tempo-en-marcha', 'tempo-cancelado');

  // Songs: nothing to search in.
  await page.click('#nav-canciones');
  await page.click('#can-buscar');
  await vacio('#can-msg-buscar');
  await mirar('canciones-rechazo');
  // A party's band recognised by the stand-in, then a search cancelled while it answers slowly.
  assert.equal((await prog.request('POST', '/api/ajustes/audd', { clave: '0123456789abcdef0123456789abcdef' })).status, 200);
  await page.uncheck('#can-boda');
  await escribirRuta('can-add', m.falsaWav);
  await vacio('#can-msg-archivos');
  assert.ok((await page.innerText('#can-msg-archivos')).includes('falsa.wav'));
  assert.equal(await page.locator('#can-archivos li').count(), 0);
  await mirar('canciones-falsa');
  await escribirRuta('can-add', m.baile);
  await page.waitForSelector('#can-archivos li');
  audd.modo = 'bien';
  await page.click('#can-buscar');
  await page.waitForSelector('#can-resultado:not([hidden]) table td', { timeout: 120000 });
  const can = await esperarFin(prog, '/api/tool_status');
  assert.equal(can.error, null, JSON.stringify(can));
  await mirar('canciones-hecho');
  // The playlist buttons answer where they are pressed, in view: the CSV to import is written and said; YouTube
  // links without a YouTube key lead to the settings that need it, saying so.
  const enVista = sel => page.evaluate(s => {
    const r = document.querySelector(s).getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight + 1;
  }, sel);
  await page.click('#lis-csv');
  await vacio('#lis-msg');
  assert.ok(await enVista('#lis-msg'), 'the CSV message in view');
  await mirar('listas-csv');
  await page.click('#lis-youtube');
  await page.waitForFunction(() => window.Brisvane.actual() === 'ajustes' && document.getElementById('aj-msg-claves').textContent.trim() !== '');
  assert.ok(await enVista('#aj-msg-claves'), 'the missing key said in view');
  const clave = await page.innerText('#aj-msg-claves');
  assert.ok(!/Primero pon|clave de YouTube/.test(clave), clave);
  // Pictures only: the settings panel's footer is not part of what this test reads.
  await p.foto('listas-youtube');
  await page.click('#nav-canciones');
  // The service out of reach: the search stops after its failures in a row and says why in the page's language,
  // each problem once, under a heading that does not say songs were found.
  // Seven parties more: enough queries for six failures in a row.
  await escribirRuta('can-add', m.banda);
  await page.waitForFunction(() => document.querySelectorAll('#can-archivos li').length === 2);
  audd.modo = 'caido';
  await page.click('#can-buscar');
  await page.waitForSelector('#can-resultado:not([hidden]) .aviso', { timeout: 120000 });
  const caido = await esperarFin(prog, '/api/tool_status');
  assert.equal(caido.result.canciones.length, 0, JSON.stringify(caido.result));
  assert.match(caido.result.aviso_clave, /^He parado la búsqueda: AudD ha fallado 6 veces seguidas \(la conexión con el servicio se ha cortado: comprueba la conexión a internet y vuelve a probar\)/);
  const sin = await page.evaluate(() => ({ titulo: document.getElementById('can-res-titulo').textContent,
    res: window.Brisvane.t('can.res'), resSin: window.Brisvane.t('can.res_sin'),
    aviso: document.querySelector('#can-res-cuerpo .aviso').textContent,
    problemas: Array.from(document.querySelectorAll('#can-res-cuerpo ul li')).map(li => li.textContent) }));
  assert.equal(sin.titulo, sin.resSin, JSON.stringify(sin));
  assert.equal(sin.problemas.length, 1, JSON.stringify(sin));
  assert.equal(sin.aviso, await page.evaluate(a => window.Brisvane.deServidor(a), caido.result.aviso_clave));
  await mirar('canciones-sin-conexion');
  audd.modo = 'lento';
  await page.click('#can-buscar');
  await page.waitForSelector('#can-cancelar:not([hidden])');
  await leer('canciones-en-marcha');
  await cancelar('can');
  await mirar('canciones-cancelado');

  // Separation without the add-on: the notice says it can be installed and leads to the AI panel.
  await page.click('#nav-separar');
  await page.waitForSelector('#sep-sin-ia', { state: 'visible' });
  await mirar('separar-sin-modulo');
  await page.click('#sep-ir-ia');
  await page.waitForSelector('section[data-panel="ia"]:not([hidden])');

  // The AI add-on: the source has nothing for this system.
  await page.click('#nav-ia');
  await page.click('#ia-instalar');
  await vacio('#ia-msg');
  const ia = await page.innerText('#ia-msg');
  assert.doesNotMatch(ia, /\.json|ia-otra|HTTP/, 'the failure names no internal file');
  await mirar('ia-fallo');

  // Updates: this system is not offered any, and there is no "Check now" that would do nothing.
  await page.click('#nav-actualizacion');
  await page.waitForFunction(() => document.getElementById('act-resumen').textContent !== '');
  assert.ok(await page.locator('#act-buscar').isHidden(), 'no check button where updates are not offered');
  await mirar('actualizacion');

  // Settings: the credit line at its foot.
  await page.click('#nav-ajustes');
  await vacio('#aj-creditos');
  await mirar('ajustes');
}

// The AI add-on installed by its panel's button from the loopback source (once; the next language sees it
// installed): first an install cancelled while its package is on the way, then one to its end, and the test model
// put in its model folder.
async function instalarModulo({ page, leer, mirar, vacio, cancelar }, prog, srv) {
  await page.click('#nav-ia');
  if (!srv.modulo) {
    srv.modulo = true;
    srv.hablaEspera = true;
    srv.paqueteEspera = true;
    await page.click('#ia-instalar');
    await esperar(() => srv.paquetes > 0, 'la petición del paquete', 60000);
    await leer('ia-en-marcha');
    await cancelar('ia');
    await vacio('#ia-msg');
    await mirar('ia-cancelado');
    srv.paqueteEspera = false;
    await page.click('#ia-instalar');
    await esperar(() => fs.existsSync(carpetaModulo(prog)), 'el módulo instalado', 120000);
    const st = await esperarFin(prog, '/api/tool_status');
    assert.equal(st.error, null, JSON.stringify(st));
    ponerModelo(path.join(carpetaModulo(prog), 'modelos'));
    assert.equal((await prog.request('GET', '/api/hello')).json.separacion, true);
  }
  await page.waitForSelector('#ia-progreso', { state: 'hidden' });
  await mirar('ia-instalado');
}

// Separation with the add-on in: nothing chosen refused, a recording separated and opened in the mix editor
// from its result, both waveforms drawn, a mix exported by clicks alone, an export cancelled, an export whose
// music stem has gone refused; then a separation cancelled while it waits for the speech model.
async function separarYMezclar({ page, leer, mirar, vacio, otro, cancelar }, prog, m, srv) {
  await page.click('#nav-separar');
  await page.waitForSelector('#sep-sin-ia', { state: 'hidden', timeout: 30000 });
  await page.click('#sep-empezar');
  await vacio('#sep-msg-empezar');
  await mirar('separar-rechazo');
  prog.queueDialogs([m.acordes]);
  await page.click('#sep-add-archivos');
  await page.waitForSelector('#sep-sueltos li button');
  await page.uncheck('#sep-solo-habla');
  await page.uncheck('#sep-secuencia');
  await page.click('#sep-empezar');
  await page.waitForSelector('#sep-res-cuerpo li', { timeout: 180000 });
  const sep = await esperarFin(prog, '/api/tool_status');
  assert.equal(sep.error, null, JSON.stringify(sep));
  const par = sep.result.separados[0];
  await mirar('separar-hecho');

  // The separated file's result opens the mix editor on its two stems.
  const abrirMezcla = await page.evaluate(() => window.Brisvane.t('sep.abrir_mezcla'));
  await page.locator('#sep-res-cuerpo button', { hasText: abrirMezcla }).click();
  await page.waitForSelector('#mz-editor', { state: 'visible' });
  let ondas = null;
  await esperar(async () => {
    ondas = { v: await pixelesDeOnda(page, 'v'), m: await pixelesDeOnda(page, 'm') };
    return ondas.v.n >= ondas.v.ancho && ondas.m.n >= ondas.m.ancho;
  }, 'las dos ondas dibujadas', 30000).catch(e => { throw new Error(`${e.message}: ${JSON.stringify(ondas)}`); });
  await mirar('mezcla-abierta');
  await page.click('#mz-exportar');
  await page.waitForSelector('#mz-resultado li', { timeout: 60000 });
  const mz = await esperarFin(prog, '/api/tool_status');
  assert.equal(mz.error, null, JSON.stringify(mz));
  assert.equal(mz.result.archivos.length, 1);
  assert.ok(fs.existsSync(mz.result.archivos[0]), mz.result.archivos[0]);
  assert.ok((await page.innerText('#mz-resultado')).includes(path.basename(mz.result.archivos[0])));
  await mirar('mezcla-hecha');

  // The two adjusted tracks, cancelled as soon as the export is under way.
  await page.selectOption('#mz-modo', 'pistas');
  await page.click('#mz-exportar');
  await cancelar('mz');
  await vacio('#mz-msg');
  await mirar('mezcla-cancelada');

  // The music stem moved away since the separation: the program cannot find it.
  const antes = (await page.textContent('#mz-msg')).trim();
  fs.renameSync(par.musica, par.musica + '.aparte');
  try {
    await page.selectOption('#mz-modo', 'mezcla');
    await page.click('#mz-exportar');
    await otro('#mz-msg', antes);
    await mirar('mezcla-rechazo');
    // The message is said again in the other language when the page changes to it, and back.
    const rechazo = (await page.textContent('#mz-msg')).trim();
    const lengua = await page.evaluate(() => window.Brisvane.idioma());
    for (const l of [lengua === 'en' ? 'fr' : 'en', lengua]) {
      await page.evaluate(x => window.Brisvane.ponerIdioma(x), l);
      assert.equal((await page.textContent('#mz-msg')).trim(), await page.evaluate(x =>
        window.Brisvane.deServidor('No encuentro las pistas separadas. Vuelve a separar el archivo.', x), l));
    }
    assert.equal((await page.textContent('#mz-msg')).trim(), rechazo);
  } finally {
    fs.renameSync(par.musica + '.aparte', par.musica);
  }

  // Speech-only voices wait for the speech model, which this source never sends: the cancel lands there.
  await page.click('#nav-separar');
  await page.check('#sep-solo-habla');
  const pedidas = srv.habla.length;
  await page.click('#sep-empezar');
  await esperar(() => srv.habla.length > pedidas, 'la petición del modelo de habla', 60000);
  await leer('separar-en-marcha');
  await cancelar('sep');
  await page.waitForSelector('#sep-resultado', { state: 'visible' });
  await mirar('separar-cancelado');
}

// Music: a text file refused, a party's band and a song folder analysed, seven parties' analysis cancelled.
async function musica(p, prog, m) {
  const { page, mirar, terminar, escribirRuta, vacio } = p;
  await page.click('#nav-musica');
  await escribirRuta('mu-add', m.texto);
  await vacio('#mu-msg-fuentes');
  await mirar('musica-rechazo');
  prog.queueDialogs([m.baile]);
  await page.click('#mu-add');
  await page.waitForSelector('#mu-archivos li');
  // The music folder typed beside its dialog's button.
  await escribirRuta('mu-carpeta-elegir', m.canciones);
  await page.waitForFunction(c => document.getElementById('mu-carpeta').textContent === c, m.canciones);
  await terminar('mu-empezar');
  const hecho = await esperarFin(prog, '/api/tool_status');
  assert.equal(hecho.error, null, JSON.stringify(hecho));
  assert.equal(hecho.result.tramos.length, 1, 'the band found: ' + JSON.stringify(hecho.result));
  assert.equal(hecho.result.biblioteca.canciones, 2, 'both songs analysed: ' + JSON.stringify(hecho.result));
  await page.waitForSelector('#mu-res-cuerpo table');
  await mirar('musica-hecha');
  // Seven parties' band and ten minutes of talk: cancelled as soon as the analysis is under way.
  await cancelarLargos(p, 'mu', '#mu-archivos', [m.banda, m.largo], 'musica-en-marcha', 'musica-cancelada');
}

// Colour: a film with no reference refused by the program, a film coloured like a still into a new copy, a ready
// look's table (its name is the program's), a long film's copy cancelled.
async function color({ page, leer, mirar, vacio, terminar, cancelar, escribirRuta }, prog, m) {
  await page.click('#nav-color');
  prog.queueDialogs([m.peli]);
  await page.click('#col-peli-elegir');
  await page.waitForFunction(() => document.getElementById('col-peli').textContent === 'pelicula.mp4');
  await page.check('#col-modo-ref');
  await page.click('#col-empezar');
  await vacio('#col-msg');
  await mirar('color-rechazo');
  // References typed, one a line: the still is kept, a text file named like a picture is refused by name.
  await escribirRuta('col-refs-elegir', m.foto + '\n' + m.falsaPng);
  await page.waitForSelector('#col-refs li');
  await vacio('#col-msg-refs');
  assert.ok((await page.innerText('#col-msg-refs')).includes('falsa.png'));
  assert.equal(await page.locator('#col-refs li').count(), 1);
  await mirar('color-referencia-falsa');
  await page.check('#col-salida-video');
  await terminar('col-empezar');
  const hecho = await esperarFin(prog, '/api/tool_status');
  assert.equal(hecho.error, null, JSON.stringify(hecho));
  assert.ok(fs.existsSync(hecho.result.video) && fs.existsSync(hecho.result.cube), JSON.stringify(hecho.result));
  await page.waitForSelector('#col-resultado', { state: 'visible' });
  await mirar('color-hecho');
  await page.check('#col-modo-look');
  await page.check('#col-look-dorado');
  await page.check('#col-salida-lut');
  await terminar('col-empezar');
  const look = await esperarFin(prog, '/api/tool_status');
  assert.equal(look.error, null, JSON.stringify(look));
  assert.ok(fs.existsSync(look.result.cube), JSON.stringify(look.result));
  await page.waitForSelector('#col-resultado', { state: 'visible' });
  // The look's name inside the result's sentence, in the page's language (the table's file keeps the program's).
  const dorada = await page.evaluate(() => window.Brisvane.deServidor('Hora dorada'));
  assert.notEqual(dorada, 'Hora dorada');
  assert.match(await page.innerText('#col-res-texto'), new RegExp(`\\(.*${dorada}\\)`));
  await mirar('color-look');
  await escribirRuta('col-peli-elegir', m.larga);
  await page.waitForFunction(() => document.getElementById('col-peli').textContent === 'larga.mp4');
  await page.check('#col-salida-video');
  await page.click('#col-empezar');
  await page.waitForSelector('#col-cancelar', { state: 'visible' });
  await page.waitForFunction(() => document.getElementById('col-progreso-msg').textContent.trim() !== '');
  await leer('color-en-marcha');
  await cancelar('col');
  await vacio('#col-msg');
  await mirar('color-cancelado');
}

// A loopback update server for a program that takes it for a Windows copy: its version list offers `srv.version`,
// signed with a key made here (`srv.entorno` makes the program trust it), or, with `srv.firmaMala`, a list whose
// signature is another key's.
function servidorActualizaciones(version) {
  const clave = crypto.generateKeyPairSync('ed25519');
  const otra = crypto.generateKeyPairSync('ed25519');
  const srv = http.createServer((req, res) => {
    if (!req.url.startsWith('/v1/actualizacion')) { res.writeHead(404); res.end(); return; }
    const { port } = srv.address();
    const cuerpo = Buffer.from(JSON.stringify({ t: 'act', app: 'brisvane-estable', plat: 'win_x64', version: srv.version,
      url: `http://127.0.0.1:${port}/paquetes/Brisvane-${srv.version}.zip`, sha256: 'A'.repeat(64), notas: 'Mejoras', bytes: 1234 }))
      .toString('base64url');
    const firma = crypto.sign(null, Buffer.from(cuerpo), (srv.firmaMala ? otra : clave).privateKey).toString('base64url');
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ firmado: cuerpo + '.' + firma }));
  });
  srv.version = version;
  srv.firmaMala = false;
  return new Promise(r => srv.listen(0, '127.0.0.1', () => {
    const url = `http://127.0.0.1:${srv.address().port}`;
    const publica = Buffer.from(clave.publicKey.export({ format: 'jwk' }).x, 'base64url').toString('hex');
    srv.entorno = { BRISVANE_PRUEBA_SERVIDOR: url, BRISVANE_PRUEBA_PREFIJO: url + '/', BRISVANE_PRUEBA_CLAVE: publica,
      BRISVANE_PRUEBA_PLATAFORMA: 'win_x64' };
    r(srv);
  }));
}

// Updates offered: "check now" finds the newer version, then a list signed by another key is refused.
async function actualizaciones({ page, mirar }, act) {
  await page.click('#nav-actualizacion');
  act.firmaMala = false;
  await page.click('#act-buscar');
  await page.waitForFunction(v => !document.getElementById('act-buscar').disabled
    && document.getElementById('act-resumen').textContent.includes(v), act.version, { timeout: 60000 });
  await mirar('actualizacion-hay');
  act.firmaMala = true;
  const antes = await page.textContent('#act-resumen');
  await page.click('#act-buscar');
  await page.waitForFunction(a => !document.getElementById('act-buscar').disabled
    && document.getElementById('act-resumen').textContent !== a, antes, { timeout: 60000 });
  await mirar('actualizacion-firma-mala');
}

// The sync: a typed folder becomes a group of its own, a typed "Save to" folder; a good sync of two takes of the
// voice, then a second sync cancelled: the good one stays the wedding the other panels use, after a reload too
// (the second language's page). The settings take a typed fixed folder, and say when a typed one is not there.
async function bodaYCarpetas({ page, mirar, foto, vacio, escribirRuta }, prog, m, primero) {
  await page.click('#nav-sync');
  if (primero) {
    const escribir = async (rutas, grupos) => {
      if (await page.isHidden('#sync-rutas')) await page.click('#sync-add-rutas');
      await page.fill('#sync-rutas-texto', rutas.join('\n'));
      await page.click('#sync-rutas-ok');
      await page.waitForFunction(n => document.querySelectorAll('#sync-grupos [data-grupo]').length === n, grupos);
    };
    await escribir([m.canciones], 1);
    assert.equal(await page.inputValue('#sync-grupos input'), 'Canciones', 'a folder group is named by its folder');
    assert.match(await page.innerText('#sync-grupos'), /lenta\.wav[\s\S]*rapida\.wav/);
    await mirar('sync-carpeta-escrita');
    await page.click('#sync-grupos .grupo-cab button:last-child');
    await escribir([m.minuto], 1);
    await escribir([m.otraToma], 2);
    const destino = path.join(prog.scratch, 'Resultados');
    fs.mkdirSync(destino, { recursive: true });
    await escribirRuta('sync-destino-elegir', destino);
    await page.waitForFunction(d => document.getElementById('sync-destino').textContent === d, destino);
    await page.click('#sync-empezar');
    await page.waitForSelector('#res-cifras', { timeout: 120000 });
    const bien = await esperarFin(prog, '/api/status');
    assert.equal(bien.error, null, JSON.stringify(bien));
    assert.ok(bien.result.xml.startsWith(destino), bien.result.xml);
    await escribir([m.larga], 3);
    await page.click('#sync-empezar');
    await page.click('#sync-cancelar');
    const fin = await esperarFin(prog, '/api/status');
    assert.equal(fin.message, 'Cancelado.', JSON.stringify(fin));
  }
  // The good sync stays in view as the earlier result, and Enhance works on its clips.
  await page.waitForSelector('#res-anterior');
  // Pictures only: the sync's device group names are not part of what this test reads.
  await foto('sync-anterior');
  await page.click('#nav-mejoras');
  await page.waitForFunction(() => document.querySelectorAll('#mej-boda li:not(.vacio)').length === 2);
  await foto('mejoras-boda');

  await page.click('#nav-ajustes');
  const falta = path.join(prog.scratch, 'No existe');
  await escribirRuta('aj-fija-elegir', falta);
  await vacio('#aj-msg-general');
  const noEsta = await page.innerText('#aj-msg-general');
  assert.ok(noEsta.includes(falta) && !noEsta.includes('No encuentro'), noEsta);
  if (primero) {
    await escribirRuta('aj-fija-elegir', m.canciones);
    await page.waitForFunction(c => document.getElementById('aj-fija').textContent === c, m.canciones);
    await foto('ajustes-carpeta-escrita');
    await page.click('#aj-fija-quitar');
    await page.waitForFunction(c => document.getElementById('aj-fija').textContent !== c, m.canciones);
  }
}

// A program with no display and no browser to open: it says so and prints its entry link, which opens the page;
// the address alone says how to get in; a dialog that cannot open points to the typed field.
async function sinPantalla(t, espanol) {
  const solo = new Program(EXE);
  t.after(() => solo.stop());
  await solo.start({}, { args: [], sinPantalla: true });
  const salida = () => solo.output + solo.logText();
  await esperar(() => /\/entrar\?c=/.test(salida()), 'el enlace de entrada', 30000);
  const dicho = /No he podido abrir la ventana ni el navegador \(no hay pantalla\)\.\n.*\n {2}(http:\/\/127\.0\.0\.1:\d+\/entrar\?c=[A-Za-z0-9_-]{24})\n/
    .exec(salida());
  assert.ok(dicho, salida());
  assert.ok(dicho[1].startsWith(solo.base + '/entrar?c='), dicho[1]);
  assert.deepEqual(solo.opened(), [], 'no browser opener started without a display');
  for (const [i, lengua] of Object.keys(LOCALES).entries()) {
    const nav = await launch({ width: 760, height: 620, locale: LOCALES[lengua] });
    t.after(() => nav.close());
    const page = await openPage(nav.context);
    await page.goto(solo.base + '/');
    await page.waitForSelector('#sin-entrada');
    const fuera = await lineasVisibles(page);
    assert.ok(fuera.some(l => l.includes(solo.base + '/entrar?c=')), fuera.join('\n'));
    assert.deepEqual(espanol(fuera, lengua), [], 'the refused page in the program\'s Spanish');
    assert.ok(!fuera.some(l => /petición no válida|Open Brisvane from its icon\.$/.test(l)), fuera.join('\n'));
    await page.screenshot({ path: artifact(`herramientas-${lengua}-sin-entrada-760x620.png`), fullPage: true });
    // The first language follows the printed link (it works once); the second comes in with the cookie it set.
    if (i === 0) await page.goto(dicho[1]);
    else {
      await nav.context.addCookies([{ name: 'dvk', value: solo.token, domain: '127.0.0.1', path: '/', httpOnly: true, sameSite: 'Strict' }]);
      await page.goto(solo.base + '/');
    }
    await page.waitForFunction(() => document.getElementById('autoprueba-estado').textContent === 'ok', null, { timeout: 30000 });
    await page.evaluate(l => window.Brisvane.ponerIdioma(l), lengua);
    assert.equal(await page.locator('#sin-entrada').count(), 0);
    await page.click('#sync-add-archivos');
    const pista = await page.evaluate(() => window.Brisvane.t('ruta.sin_dialogo'));
    await page.waitForFunction(p => document.getElementById('sync-msg-grabaciones').textContent.includes(p), pista);
    // The field the words point to is open, with the cursor in it.
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'sync-rutas-texto');
    const dentro = await lineasVisibles(page);
    assert.deepEqual(espanol(dentro, lengua), [], 'texts of the program shown as sent');
    await page.screenshot({ path: artifact(`herramientas-${lengua}-sin-pantalla-760x620.png`), fullPage: true });
    assert.deepEqual(page.problems.errors, [], 'script errors');
  }
}

test('the tool panels in English and French: jobs, a cancel and refusals, never the program\'s Spanish', { skip: SKIP, timeout: 30 * 60 * 1000 }, async t => {
  // The add-on source answers nothing until the panels that need no add-on have seen its install fail.
  const srv = await servicios({ modulo: false, hablaEspera: false });
  t.after(() => { srv.closeAllConnections(); srv.close(); });
  const audd = await fakeAudd();
  t.after(() => { audd.server.closeAllConnections(); audd.server.close(); });
  const prog = new Program(EXE);
  t.after(() => prog.stop());
  // The workers' engine on one thread: on a voice model this small more threads only hand work to each other.
  await prog.start({ ...srv.entorno, DRAVENEL_AUDD_URL: audd.url, OMP_THREAD_LIMIT: '1', OMP_WAIT_POLICY: 'passive' });
  const dir = path.join(prog.scratch, 'Medios');
  fs.mkdirSync(dir);
  const m = medios(dir);
  const espanol = detector();

  for (const lengua of Object.keys(LOCALES)) {
    await t.test(lengua, async t2 => {
      const p = await abrirPagina(t2, prog, lengua);
      await primerasHerramientas(p, prog, m, audd);
      await comprobar(espanol, p);
    });
  }

  for (const lengua of Object.keys(LOCALES)) {
    await t.test(`${lengua}: separation, mix, music and colour`, async t2 => {
      const p = await abrirPagina(t2, prog, lengua);
      if (!SIN_MODULO) await instalarModulo(p, prog, srv);
      if (!SIN_MODULO) await separarYMezclar(p, prog, m, srv);
      else t2.diagnostic('separation and mix not run: ' + SIN_MODULO);
      await musica(p, prog, m);
      await color(p, prog, m);
      await comprobar(espanol, p);
    });
  }

  await t.test('the last good wedding after a cancelled sync; typed folders in the sync and the settings', async t2 => {
    for (const [i, lengua] of Object.keys(LOCALES).entries()) {
      const p = await abrirPagina(t2, prog, lengua);
      await bodaYCarpetas(p, prog, m, i === 0);
      comprobar(espanol, p);
    }
  });

  await t.test('no display and no browser: the printed link gets in', async t2 => { await sinPantalla(t2, espanol); });

  await t.test('updates offered by a loopback server', async t2 => {
    const act = await servidorActualizaciones('2.7.0');
    t2.after(() => { act.closeAllConnections(); act.close(); });
    const otro = new Program(EXE);
    t2.after(() => otro.stop());
    await otro.start(act.entorno);
    for (const lengua of Object.keys(LOCALES)) {
      const p = await abrirPagina(t2, otro, lengua);
      await actualizaciones(p, act);
      await comprobar(espanol, p);
    }
  });

  // Every file dialog the program opened: its title and the names of its filters.
  const dialogos = (fs.existsSync(prog.zenityLog) ? fs.readFileSync(prog.zenityLog, 'utf8') : '').split('\n').filter(Boolean).map(l => JSON.parse(l))
    .filter(a => !a.includes('--version'));
  const titulos = dialogos.map(a => (a.find(x => x.startsWith('--title=')) || '').slice(8) || a[a.indexOf('--title') + 1] || '');
  const filtros = [...new Set(dialogos.flatMap(a => a.filter(x => x.startsWith('--file-filter=')).map(x => x.slice(14).split(' |')[0])))];
  t.diagnostic('dialog titles asked for: ' + JSON.stringify(titulos));
  t.diagnostic('dialog filters: ' + JSON.stringify(filtros));
  // Each tool titles its own dialog, in the page's language.
  assert.ok(titulos.length >= 6);
  const enEspanol = espanol(titulos).concat(espanol.filtros(filtros));
  assert.deepEqual(enEspanol, [], 'dialog titles and filters in the program\'s Spanish');
  const propios = ['Choose the exported film', 'Choisissez le film exporté', 'Choose the songs', 'Choisissez les chansons',
    'Choose the music to analyse', 'Choisissez la musique à analyser', 'Choose your video', 'Choisissez votre vidéo']
    .concat(SIN_MODULO ? [] : ['Choose the recordings to separate', 'Choisissez les enregistrements à séparer']);
  for (const titulo of propios) {
    assert.ok(titulos.includes(titulo), titulo);
  }
});
