'use strict';
// Every text the program can send to the page has its words in every page language but Spanish (the program's
// own), read from the C++ sources so that a new text without its translations fails here; the page's table
// says a known text in the page's language, fields and all, and shows an unknown one as sent.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const P = require('./lib/textos_programa');

const RAIZ = path.resolve(__dirname, '..', '..');
const LENGUAS = ['en', 'fr', 'it', 'pt', 'de'];
const INTERNOS = new Set(fs.readFileSync(path.join(__dirname, 'textos_internos.txt'), 'utf8').split('\n')
  .filter(l => l.trim() && !l.startsWith('#')).map(l => JSON.parse(l)));

const tabla = P.tablaDeLaPagina(RAIZ);
const recogidos = P.textosDelPrograma(RAIZ, INTERNOS);

function sinTraducir(texto, t = tabla) {
  const e = t.entradaDe(P.ejemplo(texto));
  if (!e) return LENGUAS;
  return LENGUAS.filter(l => !e.entrada.t[l]);
}

// The texts of the program the table `t` leaves without a page language, with where they are.
function faltan(t) {
  const out = [];
  for (const x of recogidos.textos) {
    const l = sinTraducir(x.texto, t);
    if (l.length) out.push(`${JSON.stringify(x.texto)} (${x.donde[0]}): falta ${l.join(', ')}`);
  }
  return out;
}

test('the sources give the texts of every kind: errors, progress, notices, names and dialog titles', () => {
  const por = {};
  for (const x of recogidos.textos) por[x.texto] = x.sitio;
  assert.equal(por['Elige al menos una mejora.'], 'error');
  assert.equal(por['Escuchando el ritmo de la canción…'], 'progreso');
  assert.equal(por['Preguntando a AudD… %d de %d como mucho'], 'registro');
  assert.equal(por['Sin el módulo de IA no se pueden tratar los diálogos: se ha ajustado el volumen final y nada más.'], 'registro');
  assert.equal(por['Hora dorada'], 'registro');
  assert.equal(por['Elige los clips de una cámara o grabadora (Ctrl o Mayús para elegir varios)'], 'registro');
  assert.equal(por['%s: ese archivo no tiene sonido'] || por['ese archivo no tiene sonido'], 'error');
  assert.ok(recogidos.textos.length > 250, 'far fewer texts than the program has: the reader of the sources broke');
  // Held in a named constant, built by a helper, joined with "+", returned as a reason: texts of the program too.
  for (const t of ['el archivo no se puede leer como audio', 'el archivo está dañado', 'el archivo ya no existe',
    'no se pudo leer el audio (%s)', 'no contiene muestras', 'no hay audio en ese tramo', 'es demasiado grande',
    'el paquete se descomprime en más de %s MB: está dañado o no es una versión del programa (no se instala nada)',
    'El módulo de IA está instalado, pero le falta el modelo de habla: pon «panns_cnn10.safetensors», hecho con tools/convert_cnn10.py, en la carpeta «%s»',
    'Cámara %dx%d %sp']) assert.ok(por[t], t);
});

test('taking one translation out of the table makes the check fail on that text', () => {
  const fila = "['el archivo no se puede leer como audio',";
  let quitada = false;
  const sin = P.tablaDeLaPagina(RAIZ, src => src.split('\n').filter(l => { const f = l.trim().startsWith(fila); quitada ||= f; return !f; }).join('\n'));
  assert.ok(quitada, 'the row is no longer in the table');
  const f = faltan(sin);
  assert.equal(f.length, 1, f.join('\n'));
  assert.match(f[0], /^"el archivo no se puede leer como audio" \(audio\/\w+\.cpp:\d+\): falta en, fr, it, pt, de$/);
  assert.equal(sin.deServidor('boda.wav: el archivo no se puede leer como audio', 'en'), 'boda.wav: el archivo no se puede leer como audio');
});

test('every text the program can send has an entry in every page language but Spanish', () => {
  assert.deepEqual(faltan(tabla), [], 'texts of the program without translation; add them to web/src/server_texts*.js ' +
    'or, when they are checks of the code itself, to tests/web/textos_internos.txt');
});

test('every key name the music analysis gives has its translations', () => {
  const src = fs.readFileSync(path.join(RAIZ, 'music', 'analisis.cpp'), 'utf8');
  const notas = /NOTAS\s*=\s*\{([^}]*)\}/.exec(src)[1].match(/"[^"]*"/g).map(s => JSON.parse(s));
  assert.equal(notas.length, 12);
  const faltan = [];
  for (const n of notas) for (const m of ['mayor', 'menor']) if (sinTraducir(n + ' ' + m).length) faltan.push(n + ' ' + m);
  assert.deepEqual(faltan, []);
});

test('the list of internal texts names only texts the code still has', () => {
  const todos = new Set(recogidos.fuera.filter(x => x.no === 'interno').map(x => x.texto));
  assert.deepEqual([...INTERNOS].filter(t => !todos.has(t)), []);
});

test('the table says a text in the page language with its fields, inner texts too, and an unknown text as sent', () => {
  const casos = [
    ['Aplicando el color al vídeo… 8 %', 'en', 'Applying the colour to the video… 8 %'],
    ['Preguntando a AudD… 8 de 250 como mucho', 'fr', 'Interrogation d’AudD… 8 sur 250 au plus'],
    ['boda.wav · Limpiando el audio… 40 %', 'de', 'boda.wav · Ton wird bereinigt… 40 %'],
    ['boda.wav: ese archivo no tiene sonido', 'fr', 'boda.wav : ce fichier n’a pas de son'],
    ['La menor', 'en', 'A minor'],
    ['Sol mayor', 'fr', 'Sol majeur'],
    ['Cancelado.', 'it', 'Annullato.'],
    ['Un texto que nadie conoce', 'en', 'Un texto que nadie conoce'],
    // Decimals in the page language's way, whole numbers as sent.
    ['ZOOM0001.WAV se adelanta 0.15 s por hora respecto a las cámaras: se ha usado una copia corregida (tu archivo original no se ha tocado).', 'en',
      'ZOOM0001.WAV runs 0.15 s per hour fast against the cameras: a corrected copy was used (your original file was not touched).'],
    ['no hay espacio en el disco (hacen falta 12.3 GB libres)', 'fr', 'pas assez d’espace disque (il faut 12,3 Go libres)'],
    ['El puerto 8888 está ocupado; cierra otras copias de Brisvane y vuelve a probar.', 'de',
      'Port 8888 ist belegt; schließen Sie andere Brisvane-Kopien und versuchen Sie es erneut.'],
    ['Hecho.', 'es', 'Hecho.'],
    // The drift notice writes its decimal with a comma, the Spanish way.
    ['ZOOM0001.WAV se adelanta 0,75 s por hora respecto a las cámaras: se ha usado una copia corregida (tu archivo original no se ha tocado).', 'en',
      'ZOOM0001.WAV runs 0.75 s per hour fast against the cameras: a corrected copy was used (your original file was not touched).'],
    ['ZOOM0001.WAV se retrasa 0,75 s por hora respecto a las cámaras: se ha usado una copia corregida (tu archivo original no se ha tocado).', 'fr',
      'ZOOM0001.WAV retarde de 0,75 s par heure par rapport aux caméras : une copie corrigée a été utilisée (votre fichier d’origine n’a pas été modifié).'],
    ['boda.wav: no se pudo leer el audio (no contiene muestras)', 'fr', 'boda.wav : le son n’a pas pu être lu (il ne contient aucun échantillon)'],
    ['Cámara 640x360 25p', 'en', 'Camera 640x360 25p'],
    // Counts with their nouns by each language's plural rule.
    ['Escuchando la boda en tu ordenador… 1 de 1 archivos', 'fr', 'Écoute du mariage sur votre ordinateur… 1 fichier sur 1'],
    ['Escuchando la boda en tu ordenador… 2 de 3 archivos', 'fr', 'Écoute du mariage sur votre ordinateur… 2 fichiers sur 3'],
    ['Escuchando la boda en tu ordenador… 1 de 1 archivos', 'en', 'Listening to the wedding on your computer… 1 of 1 file'],
    ['Leyendo 1 archivos…', 'de', '1 Datei wird gelesen…'],
    ['He parado la búsqueda: AudD ha fallado 6 veces seguidas (no se ha podido conectar con el servicio: comprueba que el ordenador tiene conexión a internet). Así no se gastan más consultas.', 'en',
      'The search was stopped: AudD failed 6 times in a row (the service could not be reached: check that the computer is connected to the internet). That way no more queries are spent.'],
  ];
  for (const [es, lengua, esperado] of casos) assert.equal(tabla.deServidor(es, lengua), esperado, es);
});

test('no text of the program has two rows in the table (the later one would never be used)', () => {
  const vistos = new Map(), repetidos = [];
  for (const parte of fs.readFileSync(path.join(RAIZ, 'web', 'parts.txt'), 'utf8').split('\n')) {
    if (!/server_texts[^/]*\.js$/.test(parte.trim())) continue;
    const src = fs.readFileSync(path.join(RAIZ, 'web', parte.trim()), 'utf8');
    for (const m of src.matchAll(/^\s*\[\s*'((?:[^'\\]|\\.)*)'\s*,/gm)) {
      const es = m[1].replace(/\\(.)/g, '$1');
      if (vistos.has(es)) repetidos.push(`${es} (${vistos.get(es)} and ${parte.trim()})`); else vistos.set(es, parte.trim());
    }
  }
  assert.deepEqual(repetidos, []);
});

test('a service\'s name before its known words keeps the specific row', () => {
  assert.equal(tabla.deServidor('AudD: respuesta no válida (result)', 'en'), 'AudD: invalid answer (result)');
  assert.equal(tabla.deServidor('Spotify: Invalid client', 'fr'), 'Spotify : Invalid client');
});
