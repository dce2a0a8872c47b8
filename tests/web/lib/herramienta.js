'use strict';
// Shared pieces of the tool-panel tests: a scripted tool slot on the stand-in API, opening the page on one
// panel, and the checks every test ends with.
const assert = require('node:assert/strict');
const { FakeApi } = require('./fake_api');
const { openPage } = require('./browser');

// Installs GET /api/tool_status and POST /api/tool_cancel for a tool of `kind`. start(plan) fills the slot and
// hands out the plan's records one per poll; running() tells whether it is busy. A cancel ends it "Cancelado.".
function ranura(api, kind) {
  let estado = { running: false, kind: null, progress: 0, message: '', error: null, result: null };
  let guion = [];
  let cancelada = false;
  api.on('GET /api/tool_status', () => {
    if (cancelada && estado.running) {
      guion = [];
      estado = { running: false, kind, progress: 0, message: 'Cancelado.', error: null, result: null };
    }
    if (guion.length) estado = guion.shift();
    return { ...estado };
  });
  api.on('POST /api/tool_cancel', () => { cancelada = true; return { ok: true }; });
  return {
    running: () => estado.running,
    start(plan) {
      cancelada = false;
      estado = { running: true, kind, progress: 0, message: 'Empezando…', error: null, result: null };
      guion = plan.map(s => ({ kind, error: null, result: null, ...s }));
    },
  };
}

// A fresh stand-in (prepared by `preparar(api)`) and the page on panel `id`, closed after the test.
async function abrirPanel(t, nav, id, preparar) {
  const api = await new FakeApi().start();
  preparar(api);
  await nav.context.clearCookies();
  const page = await openPage(nav.context);
  t.after(async () => { await page.close().catch(() => {}); await api.close(); });
  await page.goto(`${api.entryLink}#${id}`);
  await page.waitForFunction(() => document.getElementById('autoprueba-estado').textContent === 'ok');
  await page.waitForFunction(() => window.Brisvane.ajustes !== null);
  await page.evaluate(p => window.Brisvane.mostrar(p), id);
  return { api, page };
}

// Nothing the page must never do: script errors, console errors other than failed loads the test caused,
// requests leaving the machine.
function sinProblemas(page) {
  assert.deepEqual(page.problems.errors, [], 'errores de script');
  assert.deepEqual(page.problems.outside, [], 'peticiones fuera de la máquina');
  assert.deepEqual(page.problems.console.filter(m => !/Failed to load resource/.test(m)), [], 'errores en la consola');
}

module.exports = { ranura, abrirPanel, sinProblemas };
