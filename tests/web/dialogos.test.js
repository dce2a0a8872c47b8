'use strict';
// Every native dialog the page opens asks for it in the page's language: the request carries the dialog's title
// (the panel's own, or the program's said through the page's table) and the names of its file filters, so the
// program's Spanish never reaches the dialog. Against a stand-in of the JSON API, in English and French.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, chromiumMissing } = require('./lib/browser');
const { abrirPanel, sinProblemas } = require('./lib/herramienta');

const SKIP = chromiumMissing() || false;
let nav;
before(async () => { if (!SKIP) nav = await launch({ width: 1080, height: 900 }); });
after(async () => { if (nav) await nav.close(); });

const FILTROS = {
  en: { files: ['Video and audio', 'All files'], ref: ['Video, pictures and audio', 'All files'] },
  fr: { files: ['Vidéo et son', 'Tous les fichiers'], ref: ['Vidéo, images et son', 'Tous les fichiers'] },
};
// The program's titles, for the dialogs whose panel has none of its own.
const TITULOS = {
  en: {
    archivos: 'Choose the clips of one camera or recorder (Ctrl or Shift to choose several)',
    carpeta: 'Choose a folder with one camera’s clips',
    destino: 'Choose where to save what Brisvane makes',
    ajustes: 'Choose the folder where Brisvane will save what it makes',
    musica: 'Choose the folder where you keep your music (Artlist, etc.)',
    ref: 'Choose the reference pictures or videos',
  },
  fr: {
    archivos: 'Choisissez les clips d’une caméra ou d’un enregistreur (Ctrl ou Maj pour en choisir plusieurs)',
    carpeta: 'Choisissez un dossier avec les clips d’une caméra',
    destino: 'Choisissez où enregistrer ce que crée Brisvane',
    ajustes: 'Choisissez le dossier où Brisvane enregistrera ce qu’il crée',
    musica: 'Choisissez le dossier où vous gardez votre musique (Artlist, etc.)',
    ref: 'Choisissez les images ou vidéos de référence',
  },
};

// [panel, button, endpoint, title: a key of TITULOS or a text key of the panel, filters: 'files', 'ref' or none]
const DIALOGOS = [
  ['sync', 'sync-add-archivos', '/api/choose_files', 'archivos', 'files'],
  ['sync', 'sync-add-carpeta', '/api/choose_folder', 'carpeta', null],
  ['sync', 'sync-destino-elegir', '/api/elegir_destino', 'destino', null],
  ['mejoras', 'mej-add-archivos', '/api/choose_files', 'mej.dialogo_titulo', 'files'],
  ['separar', 'sep-add-archivos', '/api/choose_files', 'sep.dialogo_titulo', 'files'],
  ['master', 'ma-elegir', '/api/choose_files', 'ma.dialogo_pelicula', 'files'],
  ['master', 'ma-ref-elegir', '/api/choose_files', 'ma.dialogo_ref', 'files'],
  ['musica', 'mu-add', '/api/choose_files', 'mu.dialogo_titulo', 'files'],
  ['musica', 'mu-carpeta-elegir', '/api/musica/carpeta', 'musica', null],
  ['tempo', 'te-add', '/api/choose_files', 'te.dialogo_titulo', 'files'],
  ['color', 'col-peli-elegir', '/api/choose_files', 'col.dialogo_titulo', 'files'],
  ['color', 'col-refs-elegir', '/api/color/elegir_ref', 'ref', 'ref'],
  ['canciones', 'can-add', '/api/choose_files', 'can.dialogo_titulo', 'files'],
  ['ajustes', 'aj-fija-elegir', '/api/ajustes/carpeta', 'ajustes', null],
];

for (const idioma of ['en', 'fr']) {
  test(`every dialog request carries its title and filter names in ${idioma}`, { skip: SKIP }, async t => {
    const { api, page } = await abrirPanel(t, nav, 'sync', a => {
      a.settings.idioma = idioma;
      a.on('POST /api/color/elegir_ref', () => ({ files: [], skipped: [] }));
      a.on('POST /api/musica/carpeta', () => ({ carpeta: '' }));
    });
    await page.waitForFunction(l => window.Brisvane.idioma() === l, idioma);
    for (const [panel, boton, ruta, titulo, filtros] of DIALOGOS) {
      const antes = api.posts(ruta).length;
      await page.evaluate(([p, id]) => { window.Brisvane.mostrar(p); document.getElementById(id).click(); }, [panel, boton]);
      while (api.posts(ruta).length === antes) await page.waitForTimeout(20);
      const cuerpo = api.posts(ruta).at(-1).body;
      const quiero = TITULOS[idioma][titulo] || await page.evaluate(k => window.Brisvane.t(k), titulo);
      assert.ok(quiero && quiero !== titulo, `${boton}: no text for ${titulo}`);
      assert.equal(cuerpo.titulo, quiero, boton);
      assert.deepEqual(cuerpo.filtros, filtros ? FILTROS[idioma][filtros] : undefined, boton);
      // Let the panel take the (empty) answer before the next dialog.
      await page.waitForTimeout(50);
    }
    sinProblemas(page);
  });
}
