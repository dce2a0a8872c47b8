'use strict';
// The AI add-on panel against the real program (BRISVANE_EXE): installed from a loopback add-on source that
// serves the built package (BV_PAQUETE_IA), its progress texts in order, the result and the state, in both window
// sizes and the six languages.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { launch, openPage, artifact, layoutProblems, unlabelled, chromiumMissing } = require('./lib/browser');
const { Program } = require('./lib/program');

const EXE = process.env.BRISVANE_EXE || '';
const PAQUETE = process.env.BV_PAQUETE_IA || path.resolve(__dirname, '../../build/paquete_ia');
const SKIP = chromiumMissing()
  || (!EXE ? 'BRISVANE_EXE no está definido' : '')
  || (!fs.existsSync(EXE) ? `no existe el programa ${EXE}` : '')
  || (!fs.existsSync(path.join(PAQUETE, 'ia-otra.json')) ? `falta el paquete del módulo de IA en ${PAQUETE}` : '')
  || false;

// The add-on source: the manifest and the package, the package sent in slow pieces so the page sees each step.
function fuente() {
  return new Promise(resolve => {
    const srv = http.createServer((req, res) => {
      const nombre = decodeURIComponent(req.url.replace(/^\/ia\//, ''));
      const ruta = path.join(PAQUETE, path.basename(nombre));
      if (!req.url.startsWith('/ia/') || !fs.existsSync(ruta)) { res.writeHead(404); res.end(); return; }
      const datos = fs.readFileSync(ruta);
      res.writeHead(200, { 'Content-Length': datos.length });
      let i = 0;
      const paso = 1 << 20;
      const enviar = () => {
        if (i >= datos.length) { res.end(); return; }
        res.write(datos.subarray(i, i + paso));
        i += paso;
        setTimeout(enviar, 150);
      };
      enviar();
    });
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}

const ESTADOS = {
  es: ['No instalado', 'Instalado y listo'], en: ['Not installed', 'Installed and ready'],
  fr: ['Non installé', 'Installé et prêt'], it: ['Non installato', 'Installato e pronto'],
  pt: ['Não instalado', 'Instalado e pronto'], de: ['Nicht installiert', 'Installiert und bereit'],
};
const LOCALES = { es: 'es-ES', en: 'en-US', fr: 'fr-FR', it: 'it-IT', pt: 'pt-PT', de: 'de-DE' };

async function abrir(prog, nav) {
  await nav.context.addCookies([{ name: 'dvk', value: prog.token, domain: '127.0.0.1', path: '/', httpOnly: true, sameSite: 'Strict' }]);
  const page = await openPage(nav.context);
  await page.goto(prog.base + '/#ia');
  await page.waitForFunction(() => document.getElementById('autoprueba-estado').textContent === 'ok', null, { timeout: 30000 });
  return page;
}

test('the AI add-on installs from the page and the program agrees', { skip: SKIP, timeout: 10 * 60 * 1000 }, async t => {
  const srv = await fuente();
  t.after(() => srv.close());
  const prog = new Program(EXE);
  t.after(() => prog.stop());
  await prog.start({ BRISVANE_MODULO_URL: `http://127.0.0.1:${srv.address().port}/ia/` });

  await t.test('before: not installed, in six languages and two sizes', async () => {
    for (const [w, h] of [[760, 620], [1080, 900]]) {
      for (const lengua of Object.keys(LOCALES)) {
        const nav = await launch({ width: w, height: h, locale: LOCALES[lengua] });
        try {
          const page = await abrir(prog, nav);
          await page.waitForFunction(s => document.getElementById('ia-estado').textContent === s, ESTADOS[lengua][0], { timeout: 20000 });
          assert.deepEqual(await layoutProblems(page), [], `${lengua} ${w}×${h}`);
          assert.deepEqual(await unlabelled(page), []);
          assert.deepEqual(page.problems, { console: [], errors: [], outside: [] });
          if (lengua === 'es' || lengua === 'de') await page.screenshot({ path: artifact(`ia-antes-${lengua}-${w}x${h}.png`) });
        } finally {
          await nav.close();
        }
      }
    }
  });

  await t.test('install: each step in order, then ready', async () => {
    const nav = await launch({ width: 760, height: 620 });
    t.after(() => nav.close());
    const page = await abrir(prog, nav);
    await page.evaluate(() => {
      window.vistos = [];
      const el = document.getElementById('ia-progreso-msg');
      new MutationObserver(() => {
        // The time left (or the word that it is being estimated) joins a step once the run is under way; the steps are compared without it.
        const v = el.textContent.replace(/ · (quedan|calculando el tiempo que queda).*$/, '').replace(/\d+ de \d+ MB$/, 'N de N MB');
        if (v && window.vistos[window.vistos.length - 1] !== v) window.vistos.push(v);
      }).observe(el, { childList: true, characterData: true, subtree: true });
    });
    await page.click('#ia-instalar');
    await page.waitForFunction(() => /Módulo de IA instalado \(versión \d+\)\./.test(document.getElementById('ia-msg').textContent),
      null, { timeout: 120000 });
    const vistos = await page.evaluate(() => window.vistos);
    const orden = ['Empezando…', 'Buscando el módulo de IA…', 'Descargando el módulo de IA… N de N MB', 'Comprobando la descarga…',
      'Instalando el módulo de IA…', 'Probando el módulo de IA…', 'Módulo de IA instalado', 'Hecho.'];
    let k = 0;
    for (const v of vistos) {
      while (k < orden.length && orden[k] !== v) k++;
      assert.ok(k < orden.length, `fuera de orden: ${v} en ${JSON.stringify(vistos)}`);
    }
    assert.ok(vistos.includes('Descargando el módulo de IA… N de N MB'), JSON.stringify(vistos));
    await page.waitForFunction(() => document.getElementById('ia-estado').textContent === 'Instalado y listo', null, { timeout: 20000 });
    await page.screenshot({ path: artifact('ia-instalado-760x620.png') });
    const estado = await prog.request('GET', '/api/ia');
    // The package built here carries no trained models: the record names each missing one.
    assert.equal(estado.json.instalado, true);
    assert.equal(estado.json.disponible, true);
    assert.deepEqual(estado.json.modelos, { separacion: false, habla: false, ritmo: false });
    assert.equal(estado.json.faltan.length, 3);
    assert.match(estado.json.faltan[0], /^El módulo de IA está instalado, pero le falta el modelo de separación: /);
    const trabajo = await prog.request('GET', '/api/tool_status');
    assert.deepEqual(trabajo.json.result, { version: 1, disponible: true });
    assert.deepEqual(page.problems, { console: [], errors: [], outside: [] });
  });

  await t.test('after: ready, in six languages', async () => {
    for (const lengua of Object.keys(LOCALES)) {
      const nav = await launch({ width: 1080, height: 900, locale: LOCALES[lengua] });
      try {
        const page = await abrir(prog, nav);
        await page.waitForFunction(s => document.getElementById('ia-estado').textContent === s, ESTADOS[lengua][1], { timeout: 20000 });
        // The missing models in the page's language, with the pointer to the README.
        await page.waitForFunction(() => !document.getElementById('ia-faltan').hidden, null, { timeout: 20000 });
        const faltan = await page.$$eval('#ia-faltan li', l => l.map(e => e.textContent));
        assert.equal(faltan.length, 3);
        if (lengua === 'en') {
          assert.match(faltan[0], /^The AI add-on is installed, but it lacks the separation model: put “04573f0d\.json” and “04573f0d\.safetensors” \(or “htdemucs”\), made with tools\/convert_demucs\.py, in the folder “.*\/modulo_ia\/actual\/modelos\/demucs”$/);
          assert.match(faltan[2], /^The AI add-on is installed, but it lacks the beat model: /);
          assert.equal(await page.textContent('#ia-ayuda'),
            'How to convert the models and where to put them: README.md, section “Modelos del módulo de IA”');
          await page.screenshot({ path: artifact('ia-faltan-en-1080x900.png') });
        }
        if (lengua === 'es') assert.match(faltan[1], /^El módulo de IA está instalado, pero le falta el modelo de habla: /);
      } finally {
        await nav.close();
      }
    }
  });
});
