/* A typed path beside a file dialog: the user writes or pastes one path a line, and the program describes them
   the way it describes a dialog's answer (/api/describe), so the panel takes them through the same code. */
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

  // Puts the field after `boton`; recibir(description) takes what the program said, errors go to `caja`.
  function rutaEscrita(boton, recibir, caja) {
    var id = 'ruta-escrita-' + (++cuenta);
    var span = document.createElement('span');
    span.className = 'ruta-escrita fila';
    var campo = document.createElement('input');
    campo.type = 'text';
    campo.id = id;
    campo.spellcheck = false;
    campo.setAttribute('data-t-label', 'ruta.etiqueta');
    campo.setAttribute('data-t-ph', 'ruta.ph');
    var usar = B.boton(t('ruta.usar'), function () {
      var rutas = campo.value.split('\n').map(function (s) { return s.trim(); }).filter(Boolean);
      if (!rutas.length) { campo.focus(); return; }
      B.limpiar(caja);
      usar.disabled = true;
      B.api.post('/api/describe', { paths: rutas }).then(function (desc) {
        campo.value = '';
        var faltan = noEncontrados(desc);
        recibir(desc);
        if (!faltan) return;
        // Beside whatever the panel said about the rest.
        var c = document.getElementById(caja);
        if (c && c.textContent) { var p = document.createElement('p'); p.textContent = faltan; c.appendChild(p); }
        else B.avisar(caja, faltan);
      }, function (e) { B.avisar(caja, e); }).then(function () { usar.disabled = false; });
    }, 'mini');
    usar.setAttribute('data-t', 'ruta.usar');
    campo.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') { ev.preventDefault(); usar.click(); } });
    span.appendChild(campo);
    span.appendChild(usar);
    boton.parentNode.insertBefore(span, boton.nextSibling);
    B.traducir(span);
    return campo;
  }

  B.rutaEscrita = rutaEscrita;
  B.noEncontrados = noEncontrados;
})();
