/* Start-up: greet the server, then every panel hears "conectado"; keep the process alive with a ping every 30 s. */
(function () {
  'use strict';
  var B = window.Brisvane, t = B.t;
  var PING_MS = 30000;
  var latido = null;

  function ping() {
    B.api.post('/api/ping', {}).catch(function (e) { B.avisar('aviso-general', e); });
  }

  // Links to outside pages open in the default browser through the program (only allowed sites).
  document.addEventListener('click', function (ev) {
    var el = ev.target.closest ? ev.target.closest('[data-enlace]') : null;
    if (!el) return;
    ev.preventDefault();
    var caja = el.closest('.bloque') ? el.closest('.bloque').querySelector('.mensaje') : document.getElementById('aviso-general');
    B.limpiar(caja);
    B.api.post('/api/abrir_enlace', { url: el.getAttribute('data-enlace') }).catch(function (e) { B.avisar(caja, e); });
  });

  document.getElementById('boton-ayuda').addEventListener('click', function () {
    var p = document.querySelector('section[data-panel="' + B.actual() + '"]');
    var seccion = p ? (p.getAttribute('data-manual') || '') : '';
    B.api.post('/api/abrir', { que: 'manual', seccion: seccion }).catch(function (e) { B.avisar('aviso-general', e); });
  });

  document.getElementById('boton-salir').addEventListener('click', function () {
    var pregunta = B.ocupado()
      ? B.preguntar(t('salir.confirmar'), t('salir.si')) : Promise.resolve(true);
    pregunta.then(function (si) {
      if (!si) return;
      B.api.post('/api/quit', {}).then(function () {
        if (latido) clearInterval(latido);
        B.emitir('salir');
        B.cubrir('cerrado', 'status').textContent = t('salir.hecho');
      }, function (e) { B.avisar('aviso-general', e); });
    });
  });

  window.addEventListener('hashchange', function () { B.mostrar(location.hash.slice(1)); });

  B.traducir(document);
  B.mostrar(location.hash.slice(1));

  // A page the program did not let in (its address typed or opened again without the entry link) can do
  // nothing: it says how to get in, over the whole page, instead of the refusals of every call.
  function sinEntrada() {
    if (document.getElementById('sin-entrada')) return;
    var caja = B.cubrir('sin-entrada', 'alertdialog');
    caja.setAttribute('aria-labelledby', 'sin-entrada-titulo');
    var h = document.createElement('h2');
    h.id = 'sin-entrada-titulo';
    h.setAttribute('data-t', 'entrada.titulo');
    var p1 = document.createElement('p');
    p1.setAttribute('data-t', 'entrada.icono');
    var p2 = document.createElement('p');
    p2.id = 'sin-entrada-enlace';
    var pintar = function () {
      B.traducir(caja);
      p2.textContent = t('entrada.enlace', location.origin + '/entrar?c=…');
    };
    caja.appendChild(h); caja.appendChild(p1); caja.appendChild(p2);
    pintar();
    B.en('idioma', pintar);
    B.limpiar('aviso-general');
  }

  function hola(intento) {
    B.api.get('/api/hello').then(function (h) {
      B.hola = h;
      document.getElementById('version').textContent = h.version || '';
      function conectar() {
        document.getElementById('autoprueba-estado').textContent = 'ok';
        B.limpiar('aviso-general');
        B.emitir('conectado', h);
        latido = setInterval(ping, PING_MS);
      }
      // The first guarded call tells whether this page was let in; any other failure of it is only said.
      return B.api.post('/api/ping', {}).then(conectar, function (e) {
        if (e.estado === 403) { sinEntrada(); return; }
        conectar();
        B.avisar('aviso-general', e);
      });
    }).catch(function (e) {
      B.avisar('aviso-general', e);
      // The program may still be starting: try again, more slowly each time.
      setTimeout(function () { hola(intento + 1); }, Math.min(10000, 1000 * (intento + 1)));
    });
  }
  hola(0);
})();
