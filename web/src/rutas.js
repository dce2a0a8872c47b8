/* A typed path beside a file dialog: the user writes or pastes one path a line, and the program describes them
   the way it describes a dialog's answer (/api/describe), so the panel takes them through the same code. */
(function () {
  'use strict';
  var B = window.Brisvane;
  var t = B.t;
  var cuenta = 0;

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
        recibir(desc);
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
})();
