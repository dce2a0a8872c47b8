'use strict';
// The page's one estimate of a run's time left and the bar's fraction, loaded from web/src/trabajo.js with the clock
// in the test's hand: no time left once a run has ended, a time left that never goes up while the bar stands still
// ("estimating" once its count is spent), one percentage a line, and a step's share of the bar by its real cost.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const vm = require('vm');

function pagina() {
  const reloj = { ahora: 1e6 };
  const textos = { 'trabajo.quedan': 'about %s left', 'trabajo.calculando': 'estimating the time left' };
  const B = {
    t: (k, ...a) => a.reduce((s, x) => s.replace('%s', x), textos[k]),
    tiempo: s => Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0'),
    en: () => {},
  };
  const ctx = vm.createContext({ window: { Brisvane: B }, Date: { now: () => reloj.ahora } });
  vm.runInContext(fs.readFileSync(path.join(__dirname, '..', '..', 'web', 'src', 'trabajo.js'), 'utf8'), ctx);
  return { B, reloj };
}

test('time left: from the pace once there is enough, counted down on a still bar, never after the end', () => {
  const { B, reloj } = pagina();
  const e = B.estimador();
  e.empezar(0);
  const en = (s, f, corre = true) => { reloj.ahora += s * 1000; return e.texto(f, corre); };
  assert.equal(en(1, 0.02), '', 'too little of the run to go by');
  assert.equal(en(2, 0.10), 'about 0:27 left', '3 s for 10 %: 27 s more');
  // The bar stands still at 10 % (a slow step): the count only goes down, then says it is estimating.
  const vistos = [];
  for (let i = 0; i < 40; i++) vistos.push(en(1, 0.10));
  const segundos = vistos.filter(v => v.startsWith('about')).map(v => { const [m, s] = /(\d+):(\d+)/.exec(v).slice(1); return 60 * m + Number(s); });
  for (let i = 1; i < segundos.length; i++) assert.ok(segundos[i] <= segundos[i - 1], vistos.join(' | '));
  assert.equal(vistos.at(-1), 'estimating the time left');
  // A move of the fraction inside the same whole percentage is a still bar too.
  assert.equal(en(1, 0.105), 'estimating the time left');
  // The bar moves: a fresh figure from the pace so far (45 s for 20 %).
  assert.equal(en(1, 0.20), 'about 3:00 left');
  // Ended (cancelled at 90 %, or done): nothing, whatever the fraction.
  assert.equal(en(1, 0.90, false), '');
  assert.equal(en(0, 1), '');
});

test('one percentage a line: a step\'s own percentage leaves the message shown beside the bar', () => {
  const { B } = pagina();
  const casos = [
    ['Applying the colour to the video… 40 %', 'Applying the colour to the video…'],
    ['boda.wav · Cleaning the audio… 8%', 'boda.wav · Cleaning the audio…'],
    ['Création du film masterisé… 12,5 %', 'Création du film masterisé…'],
    ['Reading files (3/7)', 'Reading files (3/7)'],
  ];
  for (const [msg, visto] of casos) assert.equal(B.sinPorcentaje(msg), visto);
});

test('a step\'s share of the bar by its real cost: the program\'s count mapped through the measured shares', () => {
  const { B } = pagina();
  const tramos = [[0, 0], [0.75, 0.05], [0.8, 0.10], [0.86, 0.16], [0.9, 0.22], [1, 1]];
  const casos = [[0, 0], [0.375, 0.025], [0.75, 0.05], [0.83, 0.13], [0.9, 0.22], [0.95, 0.61], [1, 1]];
  for (const [enviada, vista] of casos) assert.ok(Math.abs(B.escalarProgreso(enviada, tramos) - vista) < 1e-9, `${enviada} → ${vista}`);
  assert.equal(B.escalarProgreso(0.3, () => null), 0.3, 'no shares: the program\'s own count');
  assert.equal(B.escalarProgreso(0.95, () => tramos), B.escalarProgreso(0.95, tramos));
});
