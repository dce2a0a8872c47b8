'use strict';
// The page's texts are one folder per language (web/src/textos/<language>/<panel>.js): every language has every
// panel's file and every key the Spanish one has, and nothing the Spanish one lacks.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const CARPETA = path.resolve(__dirname, '..', '..', 'web', 'src', 'textos');
const LENGUAS = ['es', 'en', 'fr', 'it', 'pt', 'de'];

function claves(lengua, archivo) {
  const tabla = {};
  const Brisvane = { textos: t => Object.keys(t).forEach(l => Object.assign(tabla[l] = tabla[l] || {}, t[l])) };
  vm.runInNewContext(fs.readFileSync(path.join(CARPETA, lengua, archivo), 'utf8'), { Brisvane });
  assert.deepEqual(Object.keys(tabla), [lengua], `${lengua}/${archivo} holds only its own language`);
  return Object.keys(tabla[lengua]).sort();
}

test('every language has every panel file and every key of it', () => {
  const archivos = fs.readdirSync(path.join(CARPETA, 'es')).filter(f => f.endsWith('.js')).sort();
  assert.ok(archivos.length >= 12);
  for (const l of LENGUAS) {
    assert.deepEqual(fs.readdirSync(path.join(CARPETA, l)).filter(f => f.endsWith('.js')).sort(), archivos, l);
    for (const f of archivos) assert.deepEqual(claves(l, f), claves('es', f), `${l}/${f}`);
  }
});

test('no key is written twice in a language file (the later one would silently win)', () => {
  const dobles = [];
  for (const l of LENGUAS) {
    for (const f of fs.readdirSync(path.join(CARPETA, l)).filter(x => x.endsWith('.js'))) {
      const vistas = new Set();
      for (const m of fs.readFileSync(path.join(CARPETA, l, f), 'utf8').matchAll(/^\s*'([^']+)':/gm)) {
        if (vistas.has(m[1])) dobles.push(`${l}/${f}: ${m[1]}`);
        vistas.add(m[1]);
      }
    }
  }
  assert.deepEqual(dobles, []);
});
