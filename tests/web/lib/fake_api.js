'use strict';
// A small stand-in for the program's loopback JSON API, so the page can be driven without the real server:
// the same admission rules (host, cookie from the entry link, X-DV and the JSON content type on POST), the
// endpoints the page uses with scriptable answers, and a log of every request for the tests to inspect.
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

// The page as the build assembles it from web/ (CTest passes its path; by hand, the default build folder).
const UI_HTML = process.env.BV_UI_HTML || path.resolve(__dirname, '../../../build/app/ui.html');

const DEFAULTS = {
  idioma: '', carpeta_modo: 'junto', carpeta_fija: '', evitar_tarjetas: true, reutilizar_copias: true,
  fps_defecto: 'auto', reloj_defecto: true, crear_fcpxml: true, abrir_al_terminar: false,
  canciones_modo: 'normal', audd_limite: 250,
};
const CHOICES = {
  idioma: ['', 'es', 'en', 'fr', 'it', 'pt', 'de'], carpeta_modo: ['junto', 'fija'],
  fps_defecto: ['auto', '23.976', '24', '25', '29.97', '30', '50', '59.94', '60'], canciones_modo: ['normal', 'fondo'],
};
const ALLOWED_LINKS = ['audd.io', 'spotify.com', 'youtube.com', 'song.link', 'apple.com', 'deezer.com'];

function truth(v) {
  if (v === null || v === undefined || v === false || v === 0 || v === '') return false;
  if (Array.isArray(v)) return v.length > 0;
  if (typeof v === 'object') return Object.keys(v).length > 0;
  return true;
}
function mask(v) { return v ? '…' + String(v).slice(-4) : ''; }

// A file record as the program's describe answers it, made up from the path alone.
function describePath(p) {
  const name = p.split(/[\\/]/).pop();
  const ext = (name.match(/\.[^.]+$/) || [''])[0].toLowerCase();
  if (['.mp4', '.mov', '.mts', '.mxf'].includes(ext)) {
    return { path: p, name, seconds: 125.5, kind: 'Vídeo 1080p 25 fps', video: true, audio: true };
  }
  if (['.wav', '.mp3', '.m4a', '.flac'].includes(ext)) {
    return { path: p, name, seconds: 3605.2, kind: 'Audio', video: false, audio: true };
  }
  return null;
}
function describe(paths, label = null) {
  const files = [], skipped = [];
  for (const p of paths) {
    const f = describePath(String(p));
    if (f) files.push(f); else skipped.push(String(p).split(/[\\/]/).pop());
  }
  return { files, skipped, label };
}

class FakeApi {
  constructor({ token = crypto.randomBytes(18).toString('base64url'), code = crypto.randomBytes(18).toString('base64url') } = {}) {
    this.token = token;
    this.code = code;
    this.codeUsed = false;
    this.requests = [];
    this.refused = [];
    this.overrides = new Map();
    this.settings = {};
    this.idle = { running: false, progress: 0.0, message: '', error: null, result: null };
    this.status = { ...this.idle };
    this.script = [];            // status records handed out one per poll while a sync runs
    this.syncPlan = null;        // the records a started sync goes through; the last one ends it
    this.dialogAnswers = [];     // answers of the next dialogs, in order (description records or folders)
    this.quit = false;
  }

  get base() { return `http://127.0.0.1:${this.port}`; }
  get entryLink() { return `${this.base}/entrar?c=${this.code}`; }

  // on('POST /api/reveal', body => ({ status: 404, json: { error: '…' } })): replaces one endpoint's answer.
  on(route, fn) { this.overrides.set(route, fn); }
  posts(p) { return this.requests.filter(r => r.method === 'POST' && r.path === p); }
  gets(p) { return this.requests.filter(r => r.method === 'GET' && r.path === p); }

  start() {
    this.server = http.createServer((req, res) => this.handle(req, res));
    return new Promise(resolve => this.server.listen(0, '127.0.0.1', () => {
      this.port = this.server.address().port;
      resolve(this);
    }));
  }
  close() {
    return new Promise(resolve => {
      if (!this.server) return resolve();
      this.server.closeAllConnections && this.server.closeAllConnections();
      this.server.close(() => resolve());
    });
  }

  cookieToken(req) {
    for (const piece of String(req.headers.cookie || '').split(';')) {
      const s = piece.trim();
      const i = s.indexOf('=');
      const name = i < 0 ? s : s.slice(0, i);
      if (name === 'dvk') return i < 0 ? '' : s.slice(i + 1);
    }
    return '';
  }
  okHost(req) { const h = String(req.headers.host || '').split(':')[0]; return h === '127.0.0.1' || h === 'localhost'; }
  okToken(req, post) {
    if (req.headers['x-dv-token'] === this.token) return true;
    if (this.cookieToken(req) !== this.token) return false;
    return !post || req.headers['x-dv'] === '1';
  }

  send(res, code, obj, { body, ctype = 'application/json', headers = {} } = {}) {
    const data = body !== undefined ? Buffer.from(body) : Buffer.from(JSON.stringify(obj).replace(/[\u007f-\uffff]/g,
      c => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')));
    res.writeHead(code, { 'Content-Type': `${ctype}; charset=utf-8`, 'Content-Length': data.length, 'Cache-Control': 'no-store', ...headers });
    res.end(data);
  }

  handle(req, res) {
    const chunks = [];
    req.on('data', c => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      let body = {};
      try { body = raw ? JSON.parse(raw) : {}; } catch { body = {}; }
      const entry = { method: req.method, path: req.url, headers: req.headers, body };
      this.requests.push(entry);
      Promise.resolve(this.route(req, res, entry)).catch(err => {
        this.send(res, 500, { error: String(err && err.message || err) });
      });
    });
  }

  async route(req, res, entry) {
    const { method, path: target, body } = entry;
    if (method === 'GET') {
      if (!this.okHost(req)) return this.send(res, 403, { error: 'host' });
      if (target.startsWith('/entrar')) return this.entrar(req, res);
      if (target.startsWith('/api/') && target !== '/api/hello' && !this.okToken(req, false)) {
        this.refused.push(entry);
        return this.send(res, 403, { error: 'Abre Brisvane desde su icono.' });
      }
      if (target === '/' || target === '/index.html') return this.send(res, 200, null, { body: fs.readFileSync(UI_HTML), ctype: 'text/html' });
    } else if (method === 'POST') {
      const ctype = String(req.headers['content-type'] || '').split(';')[0];
      if (!this.okHost(req) || !this.okToken(req, true) || (target !== '/api/ping' && ctype !== 'application/json')) {
        this.refused.push(entry);
        return this.send(res, 403, { error: 'petición no válida' });
      }
    } else {
      return this.send(res, 501, { error: 'no' });
    }
    const key = `${method} ${target}`;
    const fn = this.overrides.get(key) || this.defaults[key];
    if (!fn) return this.send(res, 404, { error: 'no existe' });
    const out = await fn.call(this, body, entry);
    if (out && out.raw) return this.send(res, out.status, null, { body: out.raw, ctype: out.ctype || 'text/plain' });
    if (out && out.destroy) { req.socket.destroy(); return; }
    if (out && typeof out.status === 'number') return this.send(res, out.status, out.json);
    return this.send(res, 200, out);
  }

  entrar(req, res) {
    const q = new URL(req.url, 'http://x').searchParams.get('c') || '';
    const byCode = !this.codeUsed && q === this.code;
    if (byCode) this.codeUsed = true;
    if (!byCode && this.cookieToken(req) !== this.token) {
      return this.send(res, 403, null, { body: '<meta charset="utf-8"><p>Abre Brisvane desde su icono.</p>', ctype: 'text/html' });
    }
    this.codeUsed = true;
    res.writeHead(303, { 'Set-Cookie': `dvk=${this.token}; HttpOnly; SameSite=Strict; Path=/`, Location: '/', 'Cache-Control': 'no-store', 'Content-Length': '0' });
    res.end();
  }

  panelRecord() {
    const r = { ...DEFAULTS, ...this.settings };
    r.carpeta_reserva = '/home/prueba/Vídeos/Brisvane';
    const audd = r.audd_clave || ''; delete r.audd_clave; r.audd = mask(audd);
    for (const k of ['youtube_clave', 'spotify_client_id']) { const v = r[k] || ''; delete r[k]; r[k] = mask(v); }
    const refresh = r.spotify_refresh || ''; delete r.spotify_refresh; delete r.spotify_refresh_cid;
    r.spotify_conectado = !!refresh;
    return r;
  }

  nextStatus() {
    if (this.script.length) {
      this.status = this.script.shift();
    }
    return { ...this.status };
  }
}

FakeApi.prototype.defaults = {
  'GET /api/hello'() { return { app: 'Brisvane', version: '2.6.3', autor: 'Equipo de prueba', os: 'mac', separacion: null }; },
  'GET /api/ia'() { return { instalado: false, disponible: false }; },
  'GET /api/status'() {
    if (this.cancelPending && this.status.running) {
      this.cancelPending = false;
      this.script = [];
      this.status = { running: false, progress: 0, message: 'Cancelado.', error: null, result: null };
    }
    return this.nextStatus();
  },
  'POST /api/start'(body) {
    const groups = Array.isArray(body.groups) ? body.groups : [];
    const n = groups.reduce((s, g) => s + ((g && Array.isArray(g.paths)) ? g.paths.length : 0), 0);
    if (n < 2) return { status: 400, json: { error: 'Añade al menos dos archivos para sincronizar.' } };
    if (this.status.running) return { status: 409, json: { error: 'Ya hay una sincronización en marcha.' } };
    this.status = { running: true, progress: 0.0, message: 'Empezando…', error: null, result: null };
    this.script = (this.syncPlan || []).map(s => ({ ...s }));
    return { ok: true };
  },
  'POST /api/cancel'() { if (this.status.running) this.cancelPending = true; return { ok: true }; },
  'POST /api/choose_files'() {
    const a = this.dialogAnswers.shift();
    return a === undefined ? { files: [], skipped: [], label: null } : a;
  },
  'POST /api/choose_folder'() {
    const a = this.dialogAnswers.shift();
    return a === undefined ? { files: [], skipped: [], label: null } : a;
  },
  'POST /api/describe'(body) { return describe(Array.isArray(body.paths) ? body.paths : []); },
  'POST /api/elegir_destino'() { const a = this.dialogAnswers.shift(); return { carpeta: a === undefined ? '' : a }; },
  'POST /api/reveal'(body) {
    if (body.ruta && this.status.result) return { ok: true };
    return { status: 404, json: { error: 'No encuentro el XML.' } };
  },
  'POST /api/abrir'() { return { ok: true }; },
  'POST /api/abrir_enlace'(body) {
    const url = String(body.url || '');
    let host = '';
    try { host = new URL(url).hostname.toLowerCase(); } catch { host = ''; }
    const ok = url.startsWith('https://') && ALLOWED_LINKS.some(d => host === d || host.endsWith('.' + d));
    return ok ? { ok: true } : { status: 400, json: { error: 'Enlace no permitido.' } };
  },
  'POST /api/ping'() { return { ok: true }; },
  'POST /api/quit'() { this.quit = true; return { ok: true }; },
  'POST /api/ajustes'() { return this.panelRecord(); },
  'POST /api/ajustes/guardar'(body) {
    for (const [k, v] of Object.entries(body)) {
      if (!(k in DEFAULTS) || k === 'carpeta_fija') continue;
      if (typeof DEFAULTS[k] === 'boolean') this.settings[k] = truth(v);
      else if (CHOICES[k] && CHOICES[k].includes(v)) this.settings[k] = v;
    }
    return { ok: true };
  },
  'POST /api/ajustes/restablecer'() {
    for (const k of Object.keys(DEFAULTS)) delete this.settings[k];
    return { ok: true };
  },
  'POST /api/ajustes/carpeta'(body) {
    if (truth(body.quitar)) { this.settings.carpeta_fija = ''; this.settings.carpeta_modo = 'junto'; return { carpeta: '' }; }
    const a = this.dialogAnswers.shift();
    if (a) { this.settings.carpeta_fija = a; return { carpeta: a }; }
    return { carpeta: this.settings.carpeta_fija || '' };
  },
  'POST /api/ajustes/audd'(body) {
    const c = String(body.clave || '').trim();
    if (c && (c.length < 16 || c.length > 80 || !/^[\p{L}\p{N}-]+$/u.test(c) || !c.replace(/-/g, ''))) {
      return { status: 400, json: { error: 'Esa clave no parece de AudD (cópiala tal cual de dashboard.audd.io).' } };
    }
    this.settings.audd_clave = c;
    return { audd: !!c };
  },
  'POST /api/ajustes/listas'(body) {
    const changes = {};
    if ('spotify_client_id' in body) {
      const v = String(body.spotify_client_id || '').trim();
      if (v && !/^[0-9a-fA-F]{32}$/.test(v)) return { status: 400, json: { error: 'El «Client ID» de Spotify son 32 letras y números (cópialo de developer.spotify.com).' } };
      changes.spotify_client_id = v;
    }
    if ('youtube_clave' in body) {
      const v = String(body.youtube_clave || '').trim();
      if (v && !/^AIza[\w-]{30,40}$/.test(v)) return { status: 400, json: { error: 'Esa clave no parece de Google (empieza por «AIza»).' } };
      changes.youtube_clave = v;
    }
    if (truth(body.spotify_desconectar)) { changes.spotify_refresh = ''; changes.spotify_refresh_cid = ''; }
    Object.assign(this.settings, changes);
    return { ok: true };
  },
};

module.exports = { FakeApi, describe, describePath, DEFAULTS };
