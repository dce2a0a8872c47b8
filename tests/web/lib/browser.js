'use strict';
// Debian's chromium driven by playwright-core: a fresh profile per context, headless, nothing leaves
// the machine (every host name but the loopback ones resolves to nothing).
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.BV_CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = process.env.BV_ARTIFACTS || path.resolve(__dirname, '../../../build/web-artifacts');
const ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost',
];

function chromiumMissing() {
  return fs.existsSync(CHROMIUM) ? '' : `no hay navegador en ${CHROMIUM}`;
}

// One chromium per test file, shared by its contexts: a context is a fresh profile of its own (cookies, storage,
// cache), and starting a browser for each one cost seconds on a small machine. The browser closes once no
// context has been open for a moment, so the test process can end.
let compartido = null;
let abiertos = 0;
let cierre = null;
async function navegador() {
  if (cierre) { clearTimeout(cierre); cierre = null; }
  if (!compartido) {
    compartido = chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS });
    compartido.catch(() => { compartido = null; });
  }
  return compartido;
}
function soltar() {
  if (--abiertos > 0 || !compartido) return;
  const este = compartido;
  cierre = setTimeout(() => {
    cierre = null;
    if (abiertos === 0 && compartido === este) {
      compartido = null;
      este.then(b => b.close()).catch(() => {});
    }
  }, 500);
}

// launch({ width, height, locale }) → { context, close() }
async function launch({ width = 760, height = 620, locale = 'es-ES' } = {}) {
  abiertos++;
  let context;
  try {
    const browser = await navegador();
    context = await browser.newContext({ locale, viewport: { width, height }, acceptDownloads: false });
  } catch (e) {
    soltar();
    throw e;
  }
  let cerrado = false;
  return {
    context,
    async close() {
      if (cerrado) return;
      cerrado = true;
      await context.close().catch(() => {});
      soltar();
    },
  };
}

// Opens a page and records what must never happen: script errors, console errors and requests to anything
// but the loopback server.
async function openPage(context, url) {
  const page = await context.newPage();
  const problems = { console: [], errors: [], outside: [] };
  page.on('console', m => { if (m.type() === 'error') problems.console.push(m.text()); });
  page.on('pageerror', e => problems.errors.push(String(e && e.stack || e)));
  page.on('request', r => {
    const u = r.url();
    if (u.startsWith('data:')) return;
    let host = '';
    try { host = new URL(u).hostname; } catch { host = '?'; }
    if (host !== '127.0.0.1' && host !== 'localhost') problems.outside.push(u);
  });
  page.problems = problems;
  if (url) await page.goto(url);
  return page;
}

function artifact(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

// Every visible control of the page, checked in turn: brought into view, it must lie inside the viewport's
// width and be the element that a click at its centre reaches (not hidden under the header or another box).
// Returns the list of problems (empty when the layout is sound) and the page's horizontal overflow.
async function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const doc = document.scrollingElement || document.documentElement;
    const overflow = doc.scrollWidth - doc.clientWidth;
    if (overflow > 0) problems.push(`la página se desborda ${overflow} px a lo ancho`);
    const controls = Array.from(document.querySelectorAll('button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])'));
    for (const el of controls) {
      const r0 = el.getBoundingClientRect();
      const style = getComputedStyle(el);
      if (r0.width === 0 || r0.height === 0 || style.visibility === 'hidden') continue;
      el.scrollIntoView({ block: 'center', inline: 'nearest' });
      const r = el.getBoundingClientRect();
      const name = el.id || el.getAttribute('aria-label') || el.textContent.trim().slice(0, 40) || el.tagName;
      if (r.left < 0 || r.right > window.innerWidth + 0.5 || r.top < 0 || r.bottom > window.innerHeight + 0.5) {
        problems.push(`${name}: fuera de la ventana (${Math.round(r.left)},${Math.round(r.top)} – ${Math.round(r.right)},${Math.round(r.bottom)})`);
        continue;
      }
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const label = el.labels && el.labels[0];
      if (!hit || !(hit === el || el.contains(hit) || (label && label.contains(hit)))) {
        problems.push(`${name}: tapado por ${hit ? (hit.id || hit.className || hit.tagName) : 'nada'}`);
      }
    }
    window.scrollTo(0, 0);
    return problems;
  });
}

// Controls without a name a screen reader could say.
async function unlabelled(page) {
  return page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll('button, input, select, textarea')) {
      if (el.closest('[hidden]') || el.type === 'hidden') continue;
      const named = (el.getAttribute('aria-label') || '').trim() || (el.getAttribute('aria-labelledby') || '').trim()
        || (el.labels && Array.from(el.labels).some(l => l.textContent.trim()))
        || (el.tagName === 'BUTTON' && el.textContent.trim());
      if (!named) out.push(el.id || el.outerHTML.slice(0, 80));
    }
    return out;
  });
}

module.exports = { launch, openPage, artifact, layoutProblems, unlabelled, chromiumMissing, ARTIFACTS };
