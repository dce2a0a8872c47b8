/* The page's core: language tables, messages, a modal question, number and time texts, and the panel registry
   with its tabs. The JSON API client and job following (Brisvane.api, Brisvane.seguir) are in api.js, the
   translation of the program's own texts in server_texts.js.
   A panel is one <section class="panel" data-panel="id" data-titulo="text key of its tab" data-manual="manual
   section"> inside <main>, followed by one script block that calls Brisvane.panel(id, {iniciar(section), mostrar(),
   ocupado()}); its texts are in src/textos/<language>/<panel>.js, one Brisvane.textos({<language>: {…}}) each. Elements with data-t, data-t-ph,
   data-t-label or data-t-title take their text from the tables. Events (Brisvane.en): "conectado" (the program
   answered the greeting), "ajustes" (the settings record was read), "idioma", "salir". A tool panel runs its
   job through Brisvane.trabajo (trabajo.js) and shows failures with Brisvane.avisar(box, error). */
(function () {
  'use strict';
  var IDIOMAS = ['es', 'en', 'fr', 'it', 'pt', 'de'];
  var TEXTOS = { es: {}, en: {}, fr: {}, it: {}, pt: {}, de: {} };
  var idioma = 'es';
  var paneles = [];
  var porId = {};
  var actual = null;
  var oyentes = {};

  function textos(tabla) {
    Object.keys(tabla).forEach(function (lengua) {
      if (!TEXTOS[lengua]) TEXTOS[lengua] = {};
      Object.assign(TEXTOS[lengua], tabla[lengua]);
    });
  }

  // t('clave', a, b): the text in the page's language with each "%s" replaced in order.
  function t(clave) {
    var args = Array.prototype.slice.call(arguments, 1);
    var tabla = TEXTOS[idioma] || TEXTOS.es;
    var s = Object.prototype.hasOwnProperty.call(tabla, clave) ? tabla[clave]
      : (Object.prototype.hasOwnProperty.call(TEXTOS.es, clave) ? TEXTOS.es[clave] : clave);
    var i = 0;
    return s.replace(/%s/g, function () { return i < args.length ? String(args[i++]) : ''; });
  }

  // n('n.archivos', 3): a count with its noun; the key ending "_1" holds the singular form, which the
  // language's own rule picks (French says "0 fichier", English "0 files"). Further arguments, when given, fill
  // the text instead of the count alone: n('lis.puestas', total, num(puestas), num(total)).
  function n(clave, cuenta) {
    var tabla = TEXTOS[idioma] || TEXTOS.es;
    var forma = typeof Intl !== 'undefined' && Intl.PluralRules ? new Intl.PluralRules(idioma).select(cuenta) : (cuenta === 1 ? 'one' : 'other');
    var singular = forma === 'one' && (Object.prototype.hasOwnProperty.call(tabla, clave + '_1') || Object.prototype.hasOwnProperty.call(TEXTOS.es, clave + '_1'));
    var args = arguments.length > 2 ? Array.prototype.slice.call(arguments, 2) : [num(cuenta)];
    return t.apply(null, [singular ? clave + '_1' : clave].concat(args));
  }

  function idiomaDelNavegador() {
    var lista = (navigator.languages && navigator.languages.length) ? navigator.languages : [navigator.language || 'es'];
    for (var i = 0; i < lista.length; i++) {
      var base = String(lista[i] || '').toLowerCase().split('-')[0];
      if (IDIOMAS.indexOf(base) >= 0) return base;
    }
    return 'es';
  }

  // The setting "idioma": "" follows the browser, else one of the page's languages.
  function ponerIdioma(ajuste) {
    var nuevo = IDIOMAS.indexOf(ajuste) >= 0 ? ajuste : idiomaDelNavegador();
    try { localStorage.setItem('bv.idioma', ajuste || ''); } catch (e) { /* storage may be off */ }
    idioma = nuevo;
    document.documentElement.lang = nuevo;
    traducir(document);
    document.querySelectorAll('.mensaje').forEach(function (caja) {
      if (caja.__dicho && caja.textContent) avisar(caja, caja.__dicho.contenido, caja.__dicho.tipo, true);
    });
    emitir('idioma', nuevo);
  }

  function traducir(raiz) {
    raiz.querySelectorAll('[data-t]').forEach(function (el) { el.textContent = t(el.getAttribute('data-t')); });
    raiz.querySelectorAll('[data-t-ph]').forEach(function (el) { el.setAttribute('placeholder', t(el.getAttribute('data-t-ph'))); });
    raiz.querySelectorAll('[data-t-label]').forEach(function (el) { el.setAttribute('aria-label', t(el.getAttribute('data-t-label'))); });
    raiz.querySelectorAll('[data-t-title]').forEach(function (el) { el.setAttribute('title', t(el.getAttribute('data-t-title'))); });
    nav();
  }

  function en(evento, fn) { (oyentes[evento] = oyentes[evento] || []).push(fn); }
  function emitir(evento, dato) {
    (oyentes[evento] || []).forEach(function (fn) {
      try { fn(dato); } catch (e) { console.error(e); }
    });
  }

  // Shows a message in a message box (role="alert" boxes announce it). kind: "error", "nota" or "bien".
  // An API error whose record names the settings panel gets a button that opens it.
  // The general box (failures outside any panel action) gathers distinct messages until it is dismissed.
  function avisar(caja, contenido, tipo, sinMover) {
    if (typeof caja === 'string') caja = document.getElementById(caja);
    if (!caja) return;
    var texto = (contenido instanceof Error) ? window.Brisvane.textoDeError(contenido) : String(contenido);
    // What the user can do instead, when the failure has it (a dialog that cannot open: the typed field).
    if (contenido && contenido.pista) texto += ' ' + contenido.pista;
    var general = caja.id === 'aviso-general';
    var previos = general ? Array.prototype.map.call(caja.querySelectorAll('p'), function (p) { return p.textContent; }) : [];
    if (previos.indexOf(texto) >= 0) return;
    caja.textContent = '';
    caja.className = 'mensaje ' + (tipo || 'error');
    previos.concat([texto]).forEach(function (x) {
      var p = document.createElement('p');
      p.textContent = x;
      caja.appendChild(p);
    });
    var datos = contenido instanceof window.Brisvane.ErrorApi ? contenido.datos : null;
    var fila = document.createElement('div');
    fila.className = 'fila';
    if (datos && (datos.ajustes === true || datos.audd === true) && porId.ajustes) {
      fila.appendChild(boton(t('err.ir_ajustes'), function () { limpiar(caja); mostrar('ajustes'); }));
    }
    if (general) {
      fila.appendChild(boton(t('err.cerrar'), function () { limpiar(caja); }, 'mini'));
    }
    if (fila.childNodes.length) caja.appendChild(fila);
    // A refusal of the program is said again in the new language when the page's language changes.
    caja.__dicho = contenido instanceof window.Brisvane.ErrorApi && !general ? { contenido: contenido, tipo: tipo } : null;
    if (sinMover) return;
    // A message below the fold would go unseen: a failure, or the outcome of what the user just asked for.
    if ((tipo || 'error') !== 'nota' && caja.scrollIntoView) caja.scrollIntoView({ block: 'nearest' });
  }
  // Brings a result that has just come into view: its block at the top of the window, below the page's fixed
  // header, and its title focused (a focus alone would leave most of the block below the fold).
  function verResultado(bloque, titulo) {
    if (typeof bloque === 'string') bloque = document.getElementById(bloque);
    if (typeof titulo === 'string') titulo = document.getElementById(titulo);
    if (!bloque || bloque.hidden) return;
    var cabecera = document.querySelector('header');
    bloque.style.scrollMarginTop = ((cabecera ? cabecera.offsetHeight : 0) + 8) + 'px';
    bloque.scrollIntoView({ block: 'start' });
    if (titulo) titulo.focus({ preventScroll: true });
  }
  function limpiar(caja) {
    if (typeof caja === 'string') caja = document.getElementById(caja);
    if (caja) { caja.textContent = ''; caja.className = 'mensaje'; caja.__dicho = null; }
  }

  function boton(texto, alPulsar, clase) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'boton' + (clase ? ' ' + clase : '');
    b.textContent = texto;
    b.addEventListener('click', alPulsar);
    return b;
  }

  // A box over the whole page, which takes the page's input until it goes: a question, or a notice that leaves
  // nothing else to do. Returns the box; the cover is its parent.
  function cubrir(id, rol) {
    var fondo = document.createElement('div');
    fondo.className = 'velo';
    if (id) fondo.id = id;
    var caja = document.createElement('div');
    caja.className = 'dialogo';
    caja.setAttribute('role', rol);
    fondo.appendChild(caja);
    document.body.appendChild(fondo);
    return caja;
  }

  // A yes/no question in the page itself (script dialogs are not shown by every web view).
  function preguntar(texto, textoSi, textoNo) {
    return new Promise(function (fin) {
      var antes = document.activeElement;
      var caja = cubrir('', 'alertdialog');
      caja.setAttribute('aria-modal', 'true');
      var p = document.createElement('p');
      p.id = 'dialogo-texto';
      p.textContent = texto;
      caja.setAttribute('aria-describedby', p.id);
      var fila = document.createElement('div');
      fila.className = 'fila';
      function cerrar(valor) {
        document.removeEventListener('keydown', teclas, true);
        caja.parentNode.remove();
        if (antes && antes.focus) antes.focus();
        fin(valor);
      }
      var no = boton(textoNo || t('modal.no'), function () { cerrar(false); });
      var si = boton(textoSi || t('modal.si'), function () { cerrar(true); }, 'principal');
      function teclas(ev) {
        if (ev.key === 'Escape') { ev.preventDefault(); cerrar(false); }
        if (ev.key === 'Tab') { // keep the focus inside the question
          ev.preventDefault();
          (document.activeElement === si ? no : si).focus();
        }
      }
      fila.appendChild(no); fila.appendChild(si);
      caja.appendChild(p); caja.appendChild(fila);
      document.addEventListener('keydown', teclas, true);
      si.focus();
    });
  }

  // Number and time formats for the page's language.
  function num(x, decimales, conSigno) {
    if (typeof x !== 'number' || !isFinite(x)) return '—';
    var op = { minimumFractionDigits: decimales || 0, maximumFractionDigits: decimales || 0 };
    var s = new Intl.NumberFormat(idioma, op).format(Math.abs(x));
    if (x < 0) return '−' + s;
    return (conSigno && x > 0 ? '+' : '') + s;
  }
  // Paints a job's progress into the panel's bar: the elements "<prefijo>-progreso-msg",
  // "<prefijo>-progreso-pct" and "<prefijo>-barra", with `pct` a whole percentage.
  function progreso(prefijo, pct, msg) {
    var barra = document.getElementById(prefijo + '-barra');
    document.getElementById(prefijo + '-progreso-msg').textContent = msg;
    document.getElementById(prefijo + '-progreso-pct').textContent = pct + ' %';
    barra.setAttribute('aria-valuenow', String(pct));
    barra.setAttribute('aria-valuetext', msg + ' ' + pct + ' %');
    barra.firstElementChild.style.width = pct + '%';
  }
  // A paragraph holding `texto` as text, with the class `clase` when given.
  function parrafo(texto, clase) {
    var p = document.createElement('p');
    if (clase) p.className = clase;
    p.textContent = texto;
    return p;
  }
  // The notices of a tool's reports (each report's `avisos`, [{t, texto}]), one note each, said in
  // the page's language.
  function notasDeAvisos(informes) {
    var out = [];
    (informes || []).forEach(function (r) {
      (r && Array.isArray(r.avisos) ? r.avisos : []).forEach(function (a) {
        out.push(parrafo(window.Brisvane.deServidor(String(a && a.texto || '')), 'mensaje nota'));
      });
    });
    return out;
  }
  function tiempo(s, decimas) {
    if (typeof s !== 'number' || !isFinite(s)) return '—';
    var neg = s < 0;
    var d = Math.round(Math.abs(s) * (decimas ? 10 : 1));
    var entero = decimas ? Math.floor(d / 10) : d;
    var h = Math.floor(entero / 3600), m = Math.floor((entero % 3600) / 60), sec = entero % 60;
    var txt = (h ? h + ':' + String(m).padStart(2, '0') : String(m)) + ':' + String(sec).padStart(2, '0');
    if (decimas) txt += '.' + (d % 10);
    return (neg ? '−' : '') + txt;
  }
  function nombreDeRuta(ruta) {
    var s = String(ruta || '').replace(/[\\/]+$/, '');
    var i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    return i >= 0 ? s.slice(i + 1) : s;
  }
  function carpetaDeRuta(ruta) {
    var s = String(ruta || '');
    var i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    return i >= 0 ? s.slice(0, i) : '';
  }

  // Panels: registered in document order; the navigation is built from them.
  function panel(id, def) {
    var seccion = document.querySelector('section[data-panel="' + id + '"]');
    if (!seccion) throw new Error('falta la sección del panel ' + id);
    var p = { id: id, seccion: seccion, def: def || {} };
    paneles.push(p);
    porId[id] = p;
    paneles.sort(function (a, b) {
      return a.seccion.compareDocumentPosition(b.seccion) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1;
    });
    traducir(seccion);
    if (p.def.iniciar) p.def.iniciar(seccion);
    return p;
  }
  function nav() {
    var caja = document.getElementById('nav');
    if (!caja) return;
    caja.textContent = '';
    paneles.forEach(function (p) {
      var b = document.createElement('button');
      b.type = 'button';
      b.id = 'nav-' + p.id;
      b.textContent = t(p.seccion.getAttribute('data-titulo'));
      if (actual === p.id) b.setAttribute('aria-current', 'page');
      b.addEventListener('click', function () { mostrar(p.id, true); });
      caja.appendChild(b);
    });
  }
  function mostrar(id, enfocar) {
    if (!porId[id]) id = paneles.length ? paneles[0].id : null;
    if (!id) return;
    actual = id;
    paneles.forEach(function (p) { p.seccion.hidden = p.id !== id; });
    nav();
    if (location.hash !== '#' + id) history.replaceState(null, '', '#' + id);
    var p = porId[id];
    if (p.def.mostrar) p.def.mostrar();
    if (enfocar) {
      var titulo = p.seccion.querySelector('h2');
      if (titulo) { titulo.setAttribute('tabindex', '-1'); titulo.focus(); }
    }
  }

  window.Brisvane = {
    IDIOMAS: IDIOMAS,
    textos: textos, t: t, n: n, traducir: traducir, ponerIdioma: ponerIdioma,
    idioma: function () { return idioma; },
    tablas: function () { return TEXTOS; },
    avisar: avisar, limpiar: limpiar, boton: boton, preguntar: preguntar, cubrir: cubrir, verResultado: verResultado,
    num: num, tiempo: tiempo, progreso: progreso, parrafo: parrafo, notasDeAvisos: notasDeAvisos, nombreDeRuta: nombreDeRuta, carpetaDeRuta: carpetaDeRuta,
    panel: panel, mostrar: mostrar, actual: function () { return actual; },
    // True while some panel has work running that quitting would stop.
    ocupado: function () { return paneles.some(function (p) { return !!(p.def.ocupado && p.def.ocupado()); }); },
    en: en, emitir: emitir,
    hola: null, ajustes: null
  };


  // First paint in the language chosen last time, before the settings have answered.
  var guardado = null;
  try { guardado = localStorage.getItem('bv.idioma'); } catch (e) { guardado = null; }
  idioma = IDIOMAS.indexOf(guardado) >= 0 ? guardado : idiomaDelNavegador();
  document.documentElement.lang = idioma;
  // The window self-test reads this element: "Comprobando" (in any page language) while starting, then "ok".
  document.getElementById('autoprueba-estado').textContent = 'Comprobando…';
})();
