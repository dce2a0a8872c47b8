'use strict';
// Every text the program can send to the page, read from its C++ sources: texts thrown as errors, texts handed
// to progress reports (they end in "…"), texts put into result records (notices, messages, names), the
// titles and filters of file dialogs, and every other Spanish sentence of the code wherever it is held (a named
// constant, the argument of a helper that builds the sentence, a reason returned to a caller), since any of them
// can end up inside a message. Concatenated parts and printf-style fields become %s / %d, the way the
// page's table of program texts writes them; a named constant joined into a text is read with its words. A diagnostic of the code itself ("istft: …", a library call that
// failed) is not a text for users and is listed with the reason it is left out.
const fs = require('fs');
const path = require('path');

// The self-test battery (autoprueba/) writes its own report and the exporter writes timelines: neither reaches the page.
const CARPETAS = ['ai', 'app', 'audio', 'base', 'color', 'engine', 'music', 'platform', 'songs', 'update'];

function fuentes(dir) {
  let out = [];
  if (!fs.existsSync(dir)) return out;
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out = out.concat(fuentes(p));
    else if (/\.(cpp|h)$/.test(e.name)) out.push(p);
  }
  return out.sort();
}

// Tokens of a C++ source: strings (with their line), identifiers and punctuation; comments and preprocessor
// lines are dropped, raw strings kept as one opaque token.
function tokens(src) {
  const t = [];
  let i = 0, linea = 1;
  const n = src.length;
  const avanzar = j => { for (; i < j; i++) if (src[i] === '\n') linea++; };
  while (i < n) {
    const c = src[i];
    if (c === '\n') { linea++; i++; continue; }
    if (c === '/' && src[i + 1] === '/') { let j = i; while (j < n && src[j] !== '\n') j++; avanzar(j); continue; }
    if (c === '/' && src[i + 1] === '*') { let j = src.indexOf('*/', i + 2); j = j < 0 ? n : j + 2; avanzar(j); continue; }
    if (c === '#' && /(^|\n)[ \t]*$/.test(src.slice(Math.max(0, i - 80), i))) { let j = i; while (j < n && (src[j] !== '\n' || src[j - 1] === '\\')) j++; avanzar(j); continue; }
    const raw = /^(?:u8)?R"([^(\s]*)\(/.exec(src.slice(i, i + 24));
    if (raw) { const fin = src.indexOf(')' + raw[1] + '"', i); t.push({ k: 'raw', linea }); avanzar(fin + raw[1].length + 2); continue; }
    if (c === '"') {
      let j = i + 1, s = '';
      while (j < n && src[j] !== '"') {
        if (src[j] === '\\') { const e = src[j + 1]; s += e === 'n' ? '\n' : e === 't' ? '\t' : e === 'r' ? '\r' : e; j += 2; if (e === 'u') { s = s.slice(0, -1) + String.fromCharCode(parseInt(src.substr(j, 4), 16)); j += 4; } } else s += src[j++];
      }
      t.push({ k: 's', v: s, linea });
      avanzar(j + 1);
      continue;
    }
    if (c === "'") { let j = i + 1; while (j < n && src[j] !== "'") { if (src[j] === '\\') j++; j++; } t.push({ k: 'p', v: 'c' }); avanzar(j + 1); continue; }
    if (/\s/.test(c)) { i++; continue; }
    if (/[A-Za-z_0-9]/.test(c)) { let j = i; while (j < n && /[A-Za-z_0-9]/.test(src[j])) j++; t.push({ k: 'id', v: src.slice(i, j), linea }); i = j; continue; }
    if (c === ':' && src[i + 1] === ':') { t.push({ k: 'p', v: '::' }); i += 2; continue; }
    t.push({ k: 'p', v: c, linea }); i++;
  }
  return t;
}

// printf fields: a number field becomes %d, a text field %s.
function campos(s) {
  return s.replace(/%%/g, '\u0001').replace(/%[-+ 0#]*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t)?([diufFgGeExX]|s|c)/g,
    (_, k) => (k === 's' || k === 'c') ? '%s' : '%d').replace(/\u0001/g, '%');
}

// Joins the literals of one expression: "A" "B" → "AB"; "A" + x + "B" → "A%sB"; x + "B" → "%sB".
// Returns {texto, linea, sentencia} for every joined text with the statement it sits in.
function textos(t) {
  const out = [];
  const usados = new Set();
  // Texts held in named constants of the file (NAME = "…";): an operand that is only such a name, bare or wrapped
  // as std::string(NAME), is joined with its words, so "std::string(ABRE) + "…"" is read as the whole sentence.
  const constantes = new Map();
  for (let i = 1; i + 2 < t.length; i++) {
    if (t[i].v !== '=' || t[i - 1].k !== 'id' || t[i + 1].k !== 's') continue;
    let j = i + 1, v = '';
    while (t[j] && t[j].k === 's') v += t[j++].v;
    if (t[j] && (t[j].v === ';' || t[j].v === ',')) constantes.set(t[i - 1].v, v);
  }
  const constanteEn = (a, b) => {
    const ids = t.slice(a, b).filter(x => !(x.k === 'p' && (x.v === '(' || x.v === ')' || x.v === '::')) && !(x.k === 'id' && (x.v === 'std' || x.v === 'string' || x.v === 'string_view')));
    return ids.length === 1 && ids[0].k === 'id' && constantes.has(ids[0].v) ? constantes.get(ids[0].v) : null;
  };
  const inicioSentencia = i => { let d = 0; for (let j = i - 1; j >= 0; j--) { const v = t[j].v; if (t[j].k !== 'p') continue; if (v === ')' || v === ']') d++; else if (v === '(' || v === '[') { if (d === 0) continue; d--; } else if (d === 0 && (v === ';' || v === '{' || v === '}')) return j + 1; } return 0; };
  const finSentencia = i => { for (let j = i; j < t.length; j++) if (t[j].k === 'p' && (t[j].v === ';' || t[j].v === '{' || t[j].v === '}')) return j; return t.length; };
  // An operand of "+" in token range: ends at "+" , "," ")" ";" "}" at depth 0.
  const finOperando = i => { let d = 0; for (let j = i; j < t.length; j++) { const v = t[j].v; if (t[j].k !== 'p') continue; if (v === '(' || v === '[' || v === '{') d++; else if (v === ')' || v === ']' || v === '}') { if (d === 0) return j; d--; } else if (d === 0 && (v === '+' || v === ',' || v === ';' || v === '?' || v === ':')) return j; } return t.length; };
  for (let i = 0; i < t.length; i++) {
    if (t[i].k !== 's' || usados.has(i)) continue;
    let texto = '', j = i, linea = t[i].linea;
    // an operand before: x + "B" (a named constant's words when x is one)
    if (t[i - 1] && t[i - 1].v === '+' && t[i - 2] && t[i - 2].k !== 's') {
      let a = i - 2, d = 0;
      for (; a >= 0; a--) {
        const v = t[a].v;
        if (t[a].k === 'id' && v === 'return') break;
        if (t[a].k !== 'p') continue;
        if (v === ')') d++; else if (v === '(') { if (d === 0) break; d--; } else if (d === 0 && /^[=,;{}?:+]$/.test(v)) break;
      }
      const c = constanteEn(a + 1, i - 1);
      texto = c === null ? '%s' : c;
    }
    for (;;) {
      let s = '';
      while (t[j] && t[j].k === 's') { s += t[j].v; usados.add(j); j++; }
      texto += s;
      if (!(t[j] && t[j].v === '+')) break;
      const k = finOperando(j + 1);
      if (t[j + 1] && t[j + 1].k === 's' && k === j + 2) { j = j + 1; continue; }
      // a non-literal operand (a named constant's words when it is one)
      const c = constanteEn(j + 1, k);
      texto += c === null ? '%s' : c;
      if (t[k] && t[k].v === '+' && t[k + 1] && t[k + 1].k === 's') { j = k + 1; continue; }
      break;
    }
    const a = inicioSentencia(i), b = finSentencia(j);
    const sent = t.slice(a, b).map(x => x.k === 's' ? JSON.stringify(x.v) : x.v).join(' ');
    out.push({ texto: texto.replace(/(%s)+/g, '%s'), linea, sentencia: sent, formato: /\bformat\s*\(\s*$/.test(t.slice(Math.max(0, i - 3), i).map(x => x.v).join('')) || /format \( "/.test(sent) });
  }
  return out;
}

module.exports = { CARPETAS, fuentes, tokens, textos, campos };

// Words that mark a Spanish sentence (the program's own language) among the literals of the code.
const PALABRAS = new Set(('de la el los las un una no en que se con por para sin es hay tu tus su sus al del lo ' +
  'ya ni más muy este esta ese esa eso aquí elige añade falta primero mismo misma hecho cancelado').split(' '));
// Words that mark an English text: messages of the code's own checks, written in English.
const INGLES = /\b(the|of|not|is|are|by|and|failed|needs|found|gave|zero|empty|too|could|than|without|different|closed|outside|overflow|division|larger|libraries|conversion|mapping|missing|planned|samples|asked|finished)\b/i;
const pareceEspanol = s => /[áéíóúñÁÉÍÓÚÑ¿¡«»…]/.test(s) || s.toLowerCase().split(/[^a-zñáéíóú]+/).some(w => PALABRAS.has(w));

// Error types that mean a fault of the code itself, never a message for users.
const FALLOS_DEL_CODIGO = /\b(logic_error|out_of_range|domain_error|overflow_error|bad_alloc|system_error|filesystem_error|length_error)\b/;
// Statements that only write to the log or to a console.
const SOLO_REGISTRO = /\b(start_thread|run_guarded|log|log_line|log_exception|log_current_exception|fprintf|printf|puts|cerr|cout|clog)\b/;

// Why a text of the code is not one the page shows, or '' when it is one.
function porQueNo(x) {
  const s = x.texto;
  if (!/\s/.test(s.replace(/%[sd]/g, ''))) return 'no es una frase';
  if (!/[A-Za-zÁÉÍÓÚÑáéíóúñ]{2}/.test(s.replace(/%[sd]/g, ''))) return 'no es una frase';
  if (/^[A-Za-z_][A-Za-z0-9_]*(\.[a-z]+)?: /.test(s) && !/^(AudD|Spotify|YouTube):/.test(s)) return 'diagnóstico del código';
  // A name in a record ("Hora dorada", "Teal & orange") has no sentence to tell its language by.
  const nombre = sitio(x) === 'registro' && /^[A-ZÁÉÍÓÚÑ][A-Za-zÁÉÍÓÚÑáéíóúñ&() ]+$/.test(s);
  if (!pareceEspanol(s) && !nombre && INGLES.test(s)) return 'no está en español';
  if (/\.[a-z0-9]{2,4}$/i.test(s) && !/\s\S+\s/.test(s.replace(/ - /g, '-'))) return 'nombre de archivo';
  if (FALLOS_DEL_CODIGO.test(x.sentencia)) return 'fallo del código';
  if (SOLO_REGISTRO.test(x.sentencia) && !/\bthrow\b/.test(x.sentencia)) return 'sólo para el registro';
  if (/^\s*</.test(s)) return 'página propia';
  if (/[\r\n]/.test(s)) return 'cabecera o fila de un archivo';
  return '';
}

// Where a text reaches the page: thrown, reported as progress, or given in a record (notice, message, name, title).
function sitio(x) {
  if (/\bthrow\b/.test(x.sentencia)) return 'error';
  if (/…$/.test(x.texto)) return 'progreso';
  if (/^[A-ZÁÉÍÓÚÑ¿¡«]/.test(x.texto) || /\b(avisos|motivos|warnings|aviso)\b/.test(x.sentencia)) return 'registro';
  return '';
}

// Every text of the program for the page: [{texto, donde: ['file:line', …], sitio}], texto with %s / %d.
function textosDelPrograma(raiz, internos) {
  const porTexto = new Map();
  const fuera = [];
  for (const carpeta of CARPETAS) {
    for (const f of fuentes(path.join(raiz, carpeta))) {
      const rel = path.relative(raiz, f);
      for (const x of textos(tokens(fs.readFileSync(f, 'utf8')))) {
        x.texto = campos(x.texto);
        const donde = sitio(x) || (pareceEspanol(x.texto) ? 'frase' : '');
        if (!donde) continue;
        const no = porQueNo(x) || (internos.has(x.texto) ? 'interno' : '');
        if (no) { fuera.push({ texto: x.texto, donde: rel + ':' + x.linea, no }); continue; }
        const e = porTexto.get(x.texto) || { texto: x.texto, donde: [], sitio: donde };
        e.donde.push(rel + ':' + x.linea);
        porTexto.set(x.texto, e);
      }
    }
  }
  return { textos: [...porTexto.values()], fuera };
}

module.exports.textosDelPrograma = textosDelPrograma;

// The page's table of program texts, loaded as the page loads it: {entradaDe(texto), deServidor(texto, lengua)}.
// `cambiar(src, parte)`, when given, edits each file's source before it runs (a test takes a row out with it).
function tablaDeLaPagina(raiz, cambiar) {
  const vm = require('vm');
  const B = { idioma: () => 'es', textoDeError: e => String(e && e.message || e), ErrorApi: function () {} };
  const ctx = vm.createContext({ window: { Brisvane: B } });
  const lista = fs.readFileSync(path.join(raiz, 'web', 'parts.txt'), 'utf8').split('\n')
    .map(l => l.trim()).filter(l => l && !l.startsWith('#'));
  for (const parte of lista) {
    if (!/server_texts[^/]*\.js$/.test(parte)) continue;
    const src = fs.readFileSync(path.join(raiz, 'web', parte), 'utf8');
    vm.runInContext(cambiar ? cambiar(src, parte) : src, ctx, { filename: parte });
  }
  return { entradaDe: B.entradaDeServidor, deServidor: B.deServidor };
}

// A text of the program with its fields filled in as the page could receive it (a field joined as text may be a number).
const ejemplo = texto => texto.replace(/%[sd]/g, '7');

module.exports.tablaDeLaPagina = tablaDeLaPagina;
module.exports.ejemplo = ejemplo;
