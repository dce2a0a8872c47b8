/* A typed path beside a file or folder dialog, for a machine where no dialog can open or a user who has the path
   at hand. Where the choice takes several files the field takes several paths, one a line (Enter uses them,
   Shift+Enter starts a new line); where it takes one file or a folder, one path. The program describes typed files
   the way it describes a dialog's answer (/api/describe, or the endpoint of the choice), so the panel takes them
   through the same code. */
(function () {
  'use strict';
  var B = window.Brisvane;
  var t = B.t;
  var cuenta = 0;

  // Takes the paths that are not there at all out of a description's skipped ones: the program names them apart
  // ("missing"). Returns the words that say they were not found, '' when none.
  function noEncontrados(desc) {
    var faltan = desc && Array.isArray(desc.missing) ? desc.missing.map(String) : [];
    if (!faltan.length) return '';
    var resto = (desc.skipped || []).slice();
    faltan.forEach(function (n) { var i = resto.indexOf(n); if (i >= 0) resto.splice(i, 1); });
    desc.skipped = resto;
    return t('ruta.no_encontrado', faltan.join(', '));
  }

  // Puts the field after `boton`; recibir(answer) takes what the program said, errors go to `caja`.
  // como: {una: one file only; carpeta: a folder, posted as {ruta} to `ruta` (the choice's own endpoint), whose
  //        answer goes to recibir as it is; ruta: the endpoint for typed files (default /api/describe), posted
  //        {paths}; cuerpo: more keys for that body}.
  function rutaEscrita(boton, recibir, caja, como) {
    como = como || {};
    var varias = !como.una && !como.carpeta;
    var id = 'ruta-escrita-' + (++cuenta);
    var span = document.createElement('span');
    span.className = 'ruta-escrita fila' + (varias ? ' varias' : '');
    var campo = document.createElement(varias ? 'textarea' : 'input');
    if (varias) campo.rows = 1; else campo.type = 'text';
    campo.id = id;
    campo.spellcheck = false;
    campo.setAttribute('autocomplete', 'off');
    var claves = como.carpeta ? ['ruta.etiqueta_carpeta', 'ruta.ph_carpeta'] : varias ? ['ruta.etiqueta_varias', 'ruta.ph_varias'] : ['ruta.etiqueta', 'ruta.ph'];
    campo.setAttribute('data-t-label', claves[0]);
    campo.setAttribute('data-t-ph', claves[1]);
    campo.setAttribute('data-t-title', claves[1]);
    var usar = B.boton(t('ruta.usar'), function () {
      var rutas = campo.value.split(/\r?\n/).map(function (s) { return s.trim(); }).filter(Boolean);
      if (!rutas.length) { campo.focus(); return; }
      B.limpiar(caja);
      usar.disabled = true;
      var cuerpo = {};
      Object.keys(como.cuerpo || {}).forEach(function (k) { cuerpo[k] = como.cuerpo[k]; });
      if (como.carpeta) cuerpo.ruta = rutas[0]; else cuerpo.paths = como.una ? rutas.slice(0, 1) : rutas;
      B.api.post(como.ruta || '/api/describe', cuerpo).then(function (desc) {
        campo.value = '';
        campo.scrollLeft = 0;
        ajustarAlto();
        var faltan = como.carpeta ? '' : noEncontrados(desc);
        recibir(desc);
        if (!faltan) return;
        // Beside whatever the panel said about the rest.
        var c = document.getElementById(caja);
        if (c && c.textContent) { var p = document.createElement('p'); p.textContent = faltan; c.appendChild(p); }
        else B.avisar(caja, faltan);
      }, function (e) { B.avisar(caja, e); }).then(function () { usar.disabled = false; });
    }, 'mini');
    usar.setAttribute('data-t', 'ruta.usar');
    // One line until there are more: the field grows with what is pasted into it, up to six lines.
    function ajustarAlto() {
      if (!varias) return;
      campo.rows = Math.max(1, Math.min(6, campo.value.split('\n').length));
    }
    campo.addEventListener('input', ajustarAlto);
    campo.addEventListener('keydown', function (ev) {
      if (ev.key === 'Enter' && !ev.shiftKey) { ev.preventDefault(); usar.click(); }
    });
    span.appendChild(campo);
    span.appendChild(usar);
    boton.parentNode.insertBefore(span, boton.nextSibling);
    B.traducir(span);
    boton.dataset.rutaEscrita = id;
    return campo;
  }

  // The button the user pressed last: the one whose dialog a failure is about (it may be disabled by then).
  var pulsado = null;
  document.addEventListener('click', function (ev) {
    var b = ev.target && ev.target.closest ? ev.target.closest('button') : null;
    if (b) pulsado = b;
  }, true);

  // A dialog that could not open (no screen, no dialog program) points to the typed field beside its button, and
  // opens it where it is folded away behind a "Type paths…" button of the same row.
  function sinDialogo(e) {
    if (!(e instanceof B.ErrorApi) || e.estado !== 500) return e;
    e.pista = t('ruta.sin_dialogo');
    var boton = pulsado;
    var campo = boton && boton.dataset.rutaEscrita && document.getElementById(boton.dataset.rutaEscrita);
    if (!campo && boton && boton.closest) {
      var fila = boton.closest('.fila');
      var abre = fila && fila.querySelector('[aria-controls][aria-expanded="false"]');
      if (abre) { abre.click(); campo = document.querySelector('#' + abre.getAttribute('aria-controls') + ' textarea'); }
    }
    if (campo) setTimeout(function () { campo.focus(); }, 0);
    return e;
  }

  B.rutaEscrita = rutaEscrita;
  B.noEncontrados = noEncontrados;
  B.sinDialogo = sinDialogo;
})();
