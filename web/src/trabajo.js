/* One way for a tool panel to run its job: start it, follow the tool slot, cancel it, paint its progress with the
   shared painter (never backwards within one job, with one estimate of the time left) and hand
   every status of its kind to the panel, which shows the result or the error. */
(function () {
  'use strict';
  var B = window.Brisvane;
  var t = B.t;

  // The time left of one run, said beside its bar. From the pace so far once there is enough of it (3 % of the
  // work and 3 s), worked out afresh only when the bar's percentage moves; while the bar stands still it counts down
  // with the clock and never goes up, and once that count is spent it says "estimating" until the bar moves again.
  // Nothing once the run has ended.
  function estimador() {
    var inicio = 0, desde = 0, pct = -1, resto = null, restoEn = 0;
    function empezar(fraccion) {
      inicio = Date.now(); desde = fraccion; pct = Math.floor(fraccion * 100 + 1e-9); resto = null;
    }
    // Seconds left (0: estimating), or null when there is nothing to say.
    function segundos(fraccion, corriendo) {
      if (!corriendo || !inicio || !(fraccion < 1)) return null;
      var ahora = Date.now(), p = Math.floor(fraccion * 100 + 1e-9);
      if (p > pct) {
        pct = p;
        var hecho = fraccion - desde, pasado = (ahora - inicio) / 1000;
        if (hecho >= 0.03 && pasado >= 3) { resto = pasado * (1 - fraccion) / hecho; restoEn = ahora; }
      }
      if (resto === null) return null;
      var queda = resto - (ahora - restoEn) / 1000;
      return queda >= 1 ? Math.round(queda) : 0;
    }
    function texto(fraccion, corriendo) {
      var s = segundos(fraccion, corriendo);
      if (s === null) return '';
      return s ? t('trabajo.quedan', B.tiempo(s)) : t('trabajo.calculando');
    }
    return { empezar: empezar, segundos: segundos, texto: texto };
  }

  // A step's own percentage at the end of a program message ("Aplicando el color al vídeo… 40 %") is left out
  // beside the bar, which shows the run's: one percentage a line.
  function sinPorcentaje(msg) { return String(msg || '').replace(/\s*\d+(?:[.,]\d+)?\s*%\s*$/, ''); }

  // A run's fraction as the bar shows it: `tramos` ([[fraction sent, fraction shown], …], rising, from [0, 0] to
  // [1, 1]) gives each step of the program's count its share of the run's real time.
  function escalar(fraccion, tramos) {
    if (typeof tramos === 'function') tramos = tramos();
    if (!tramos) return fraccion;
    for (var i = 1; i < tramos.length; i++) {
      var a = tramos[i - 1], b = tramos[i];
      if (fraccion <= b[0]) return b[0] > a[0] ? a[1] + (b[1] - a[1]) * (fraccion - a[0]) / (b[0] - a[0]) : b[1];
    }
    return 1;
  }

  // Shows a written file in the file manager; a refusal goes to the message box `caja`.
  function revelar(ruta, boton, caja) {
    if (caja) B.limpiar(caja);
    if (boton) boton.disabled = true;
    return B.api.post('/api/reveal', { ruta: ruta || '' }).catch(function (e) { if (caja) B.avisar(caja, e); })
      .then(function () { if (boton) boton.disabled = false; });
  }

  // "Saved in <folder>" for a result's files: each folder they went to, as a link that shows the first of its
  // files in the file manager. Null when there is no path.
  function enCarpeta(rutas, caja) {
    var porCarpeta = [], vistos = {};
    (rutas || []).forEach(function (r) {
      var c = r && B.carpetaDeRuta(r);
      if (c && !vistos[c]) { vistos[c] = true; porCarpeta.push([c, r]); }
    });
    if (!porCarpeta.length) return null;
    var p = document.createElement('p');
    p.className = 'peq en-carpeta';
    p.appendChild(document.createTextNode(t('trabajo.en_carpeta') + ' '));
    porCarpeta.forEach(function (par, i) {
      if (i) p.appendChild(document.createTextNode(', '));
      var a = document.createElement('a');
      a.href = '#';
      a.textContent = par[0];
      a.title = t('trabajo.mostrar_carpeta');
      a.addEventListener('click', function (ev) { ev.preventDefault(); revelar(par[1], null, caja); });
      p.appendChild(a);
    });
    return p;
  }

  // def: {tipos: the slot kinds that are this panel's, prefijo: of the progress elements ("<prefijo>-barra"…),
  //       empezar, cancelar, progreso: ids of the start and cancel buttons and of the progress block, textos: {cancelar, cancelando} keys, caja: id of the message box,
  //       alCambiar(st, acaba): every status of its kind; acaba is true when a followed run has just ended,
  //       final: true when the bar stays with the run's last words once it has ended,
  //       borrar: ids of the result and message boxes of the run before, cleared when a run starts,
  //       tramos: the shares of the bar that the steps of the program's count take (see escalar), or a
  //       function that gives them for the run under way}.
  function trabajo(def) {
    var st = null, seguimiento = null, maximo = 0, fallo = false, reloj = estimador(), ultimoMensaje = '';

    function suyo(s) { return !s.kind || def.tipos.indexOf(s.kind) >= 0; }
    function nuevaCorrida(fraccion) {
      maximo = escalar(fraccion, def.tramos);
      reloj.empezar(maximo);
      // The result and the messages of the run before go the moment a new one starts.
      (def.borrar || []).forEach(function (id) {
        var el = document.getElementById(id);
        if (!el) return;
        if (el.classList.contains('mensaje')) B.limpiar(id); else el.hidden = true;
      });
    }

    // After a cancel: the finished files the program says the run left ("kept" of the status), or that it
    // left none; nothing when the program does not say, since a guess could leave one out.
    function notaCancelado() {
      var kept = st && st.kept;
      if (!Array.isArray(kept)) return '';
      var nombres = kept.map(B.nombreDeRuta);
      return nombres.length ? t('trabajo.guardados', nombres.join(', ')) : t('trabajo.nada_guardado');
    }


    function pintarProgreso() {
      if (!st || !def.prefijo || !(st.running || def.final)) return;
      // A later stage that restarts its own count (a loudness pass after the processing) never moves the bar back.
      maximo = Math.max(maximo, escalar(Math.min(1, Math.max(0, Number(st.progress) || 0)), def.tramos));
      var resto = reloj.texto(maximo, !!st.running);
      // A part of the run that says it is done ("Hecho" of one file among several) does not end the run: its
      // line keeps the words before it while the run goes on.
      var dicho = st.message || '';
      if (st.running && /^Hecho\.?$/.test(dicho)) dicho = ultimoMensaje; else ultimoMensaje = dicho;
      var msg = sinPorcentaje(B.deServidor(dicho)) + (resto ? ' · ' + resto : '');
      // A whole percentage that a float product such as 0.29 × 100 does not pull one below.
      B.progreso(def.prefijo, Math.floor(maximo * 100 + 1e-9), msg);
    }

    // The start and cancel buttons and the progress block as the run stands, and the bar.
    function pintar() {
      var corre = !!(st && st.running);
      var el = function (id) { return id ? document.getElementById(id) : null; };
      if (el(def.empezar)) el(def.empezar).disabled = corre;
      if (el(def.cancelar)) el(def.cancelar).hidden = !corre;
      if (el(def.progreso)) el(def.progreso).hidden = !(corre || (def.final && st));
      pintarProgreso();
    }

    function botonCancelar(activo) {
      var b = def.cancelar && document.getElementById(def.cancelar);
      if (!b) return;
      b.disabled = !activo;
      b.textContent = t(activo ? def.textos.cancelar : def.textos.cancelando);
    }

    function cambiar(s) {
      var antes = !!(st && st.running);
      if (s.running && !antes) nuevaCorrida(Math.max(0, Number(s.progress) || 0));
      st = s;
      if (!s.running) botonCancelar(true);
      pintarProgreso();
      def.alCambiar(s, antes && !s.running);
    }

    function seguir() {
      if (seguimiento) seguimiento.parar();
      var este = seguimiento = B.seguir('/api/tool_status', function (s) {
        if (fallo && def.caja) { B.limpiar(def.caja); fallo = false; }
        if (!suyo(s)) { if (def.ajeno) def.ajeno(s); if (!s.running) este.parar(); return; }
        cambiar(s);
      }, function (e) { fallo = true; if (def.caja) B.avisar(def.caja, e); });
      return este;
    }

    // Posts the start; the run is followed from its first status. Resolves true when the program took it.
    // como: {tipo: the kind of this run when the panel has several, caja: its message box when not def.caja,
    //        alFallar(error): says a refused start instead of the message box}.
    function empezar(ruta, cuerpo, como) {
      var tipo = (como && como.tipo) || def.tipos[0], caja = (como && como.caja) || def.caja;
      if (caja) B.limpiar(caja);
      return B.api.post(ruta, cuerpo).then(function (r) {
        st = null;
        cambiar({ running: true, kind: tipo, progress: 0, message: 'Empezando…', error: null, result: null });
        var b = def.cancelar && document.getElementById(def.cancelar);
        if (b && !b.hidden) b.focus();
        seguir();
        return r || true;
      }, function (e) {
        if (como && como.alFallar) como.alFallar(e); else if (caja) B.avisar(caja, e);
        return false;
      });
    }

    function cancelar() {
      botonCancelar(false);
      return B.api.post('/api/tool_cancel', {}).catch(function (e) {
        botonCancelar(true);
        if (def.caja) B.avisar(def.caja, e);
      });
    }

    // Picks up a run of this panel's kind that is running or finished before the page was (re)loaded.
    function recoger() {
      return B.api.get('/api/tool_status').then(function (s) {
        if (!s.kind || !suyo(s)) return;
        cambiar(s);
        if (s.running) seguir();
      }, function (e) {
        // A program without the tool slot has no job to pick up.
        if (e.estado !== 404) B.avisar('aviso-general', e);
      });
    }

    B.en('salir', function () { if (seguimiento) seguimiento.parar(); });
    return {
      estado: function () { return st; },
      notaCancelado: notaCancelado,
      corriendo: function () { return !!(st && st.running); },
      seguir: seguir, recoger: recoger, empezar: empezar, cancelar: cancelar, pintar: pintar, pintarProgreso: pintarProgreso,
      parar: function () { if (seguimiento) seguimiento.parar(); }
    };
  }

  B.trabajo = trabajo;
  B.revelar = revelar;
  B.enCarpeta = enCarpeta;
  B.estimador = estimador;
  B.sinPorcentaje = sinPorcentaje;
  B.escalarProgreso = escalar;
})();
