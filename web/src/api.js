/* The JSON API client: calls with the page's credentials, errors as the user reads them, and following a
   job's status. */
(function () {
  'use strict';
  var t = window.Brisvane.t;

  // An answer of the API that is not a success: `mensaje` is what the user reads, `datos` the record (may hold
  // flags such as `ajustes` or `audd` naming the settings panel to open).
  function ErrorApi(mensaje, estado, datos) {
    this.message = mensaje; this.estado = estado; this.datos = datos || null;
  }
  ErrorApi.prototype = Object.create(Error.prototype);
  ErrorApi.prototype.name = 'ErrorApi';

  function llamar(metodo, ruta, cuerpo) {
    var opciones = { method: metodo, credentials: 'same-origin', cache: 'no-store', headers: {} };
    if (metodo === 'POST') {
      // The cookie alone does not admit a POST: the custom header proves the page sent it.
      opciones.headers['X-DV'] = '1';
      opciones.headers['Content-Type'] = 'application/json';
      opciones.body = JSON.stringify(cuerpo === undefined ? {} : cuerpo);
    }
    return fetch(ruta, opciones).then(function (r) {
      return r.text().then(function (texto) {
        var datos = null;
        try { datos = texto ? JSON.parse(texto) : null; } catch (e) { datos = null; }
        if (!r.ok) {
          var msg = (datos && typeof datos.error === 'string' && datos.error.trim()) ? datos.error : t('err.http', r.status);
          throw new ErrorApi(msg, r.status, datos);
        }
        if (datos === null || typeof datos !== 'object' || Array.isArray(datos)) throw new ErrorApi(t('err.respuesta'), r.status, null);
        return datos;
      }, function () { throw new ErrorApi(t('err.red'), 0, null); });
    }, function () {
      throw new ErrorApi(t('err.red'), 0, null);
    });
  }
  var api = {
    get: function (ruta) { return llamar('GET', ruta); },
    post: function (ruta, cuerpo) { return llamar('POST', ruta, cuerpo); }
  };

  function textoDeError(e) {
    if (e instanceof ErrorApi) return e.message;
    return (e && e.message) ? e.message : String(e);
  }

  // Polls a job status route until `running` is false. alCambiar(record) on every answer, alFallar(error) on a
  // failed poll (polling goes on, more slowly, unless admission was refused).
  function seguir(ruta, alCambiar, alFallar) {
    var parado = false, fallos = 0;
    function paso() {
      if (parado) return;
      api.get(ruta).then(function (st) {
        fallos = 0;
        if (parado) return;
        alCambiar(st);
        if (!st.running) parado = true; else setTimeout(paso, 500);
      }, function (e) {
        if (parado) return;
        fallos++;
        if (alFallar) alFallar(e);
        if (e.estado === 403) { parado = true; return; }
        setTimeout(paso, Math.min(5000, 1000 * fallos));
      });
    }
    paso();
    return { parar: function () { parado = true; } };
  }

  Object.assign(window.Brisvane, { api: api, ErrorApi: ErrorApi, textoDeError: textoDeError, seguir: seguir });
})();
