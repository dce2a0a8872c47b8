'use strict';
// Runs the real program for the end-to-end tests: a private home folder, fake `zenity` and `xdg-open` first on
// PATH, a virtual display when Xvfb is there, the page file from this source tree beside the executable.
const { spawn, spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');

// The page as the build assembles it from web/ (CTest passes its path; by hand, the default build folder).
const UI_HTML = process.env.BV_UI_HTML || path.resolve(__dirname, '../../../build/app/ui.html');

function which(name) {
  for (const d of String(process.env.PATH || '').split(path.delimiter)) {
    const p = path.join(d, name);
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
  }
  return '';
}

// The program reads ui.html from its own folder. When the built folder does not hold this tree's page, the
// executable (and any module it loads from beside itself) is linked or copied into a folder that does.
function programFolder(exe, scratch) {
  const here = path.dirname(exe);
  const beside = path.join(here, 'ui.html');
  if (fs.existsSync(beside) && fs.readFileSync(beside).equals(fs.readFileSync(UI_HTML))) return exe;
  const dir = path.join(scratch, 'programa');
  fs.mkdirSync(dir, { recursive: true });
  for (const name of fs.readdirSync(here)) {
    const src = path.join(here, name);
    if (!fs.statSync(src).isFile()) continue;
    if (src !== exe && !/\.so(\.|$)/.test(name)) continue;
    const dst = path.join(dir, name);
    try { fs.linkSync(src, dst); } catch { fs.copyFileSync(src, dst); fs.chmodSync(dst, fs.statSync(src).mode); }
  }
  fs.copyFileSync(UI_HTML, path.join(dir, 'ui.html'));
  return path.join(dir, path.basename(exe));
}

const FAKE_ZENITY = `#!/usr/bin/env node
// Answers each file or folder dialog with the next entry of the answer queue (a JSON list: a list of paths,
// or null for a cancelled dialog), joined by the separator zenity was asked to use.
const fs = require('fs');
const args = process.argv.slice(2);
fs.appendFileSync(process.env.BV_ZENITY_LOG, JSON.stringify(args) + '\\n');
if (args.includes('--version')) { console.log('3.44.0'); process.exit(0); }
let sep = '|';
args.forEach((a, i) => { if (a.startsWith('--separator=')) sep = a.slice(12); else if (a === '--separator') sep = args[i + 1]; });
let queue = [];
try { queue = JSON.parse(fs.readFileSync(process.env.BV_ZENITY_COLA, 'utf8')); } catch {}
const answer = queue.shift();
fs.writeFileSync(process.env.BV_ZENITY_COLA, JSON.stringify(queue));
if (!answer || !answer.length) process.exit(1);
process.stdout.write(answer.join(sep) + '\\n');
`;

const FAKE_OPEN = `#!/bin/sh
# Records what the program asked the desktop to open.
printf '%s\\n' "$*" >> "$BV_ABRIR_LOG"
exit 0
`;

class Program {
  constructor(exe) {
    this.scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'bv-e2e-'));
    this.exe = programFolder(exe, this.scratch);
    this.token = crypto.randomBytes(18).toString('base64url');
    this.home = path.join(this.scratch, 'home');
    this.bin = path.join(this.scratch, 'bin');
    fs.mkdirSync(path.join(this.home, '.config'), { recursive: true });
    fs.mkdirSync(this.bin, { recursive: true });
    fs.writeFileSync(path.join(this.bin, 'zenity'), FAKE_ZENITY, { mode: 0o755 });
    fs.writeFileSync(path.join(this.bin, 'xdg-open'), FAKE_OPEN, { mode: 0o755 });
    this.zenityQueue = path.join(this.scratch, 'zenity-cola.json');
    this.zenityLog = path.join(this.scratch, 'zenity.log');
    this.openLog = path.join(this.scratch, 'abrir.log');
    fs.writeFileSync(this.zenityQueue, '[]');
    this.output = '';
  }

  // answers: each a list of paths for one dialog, or null for a cancelled one.
  queueDialogs(...answers) {
    const q = JSON.parse(fs.readFileSync(this.zenityQueue, 'utf8'));
    fs.writeFileSync(this.zenityQueue, JSON.stringify(q.concat(answers)));
  }
  opened() { try { return fs.readFileSync(this.openLog, 'utf8').split('\n').filter(Boolean); } catch { return []; } }
  settingsFile() { return path.join(this.home, '.config', 'dravenel', 'ajustes.json'); }

  async startDisplay() {
    if (!which('Xvfb')) return;
    this.xvfb = spawn('Xvfb', ['-displayfd', '1', '-nolisten', 'tcp', '-screen', '0', '1280x1024x24'], { stdio: ['ignore', 'pipe', 'ignore'] });
    this.display = await new Promise((resolve) => {
      let buf = '';
      const done = v => { clearTimeout(timer); resolve(v); };
      const timer = setTimeout(() => done(''), 15000);
      this.xvfb.stdout.on('data', d => { buf += d; const m = buf.match(/^(\d+)\s/); if (m) done(':' + m[1]); });
      this.xvfb.on('exit', () => done(''));
    });
  }

  env(extra = {}) {
    const env = {
      PATH: this.bin + path.delimiter + process.env.PATH,
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_DATA_HOME: path.join(this.home, '.local', 'share'),
      XDG_CACHE_HOME: path.join(this.home, '.cache'),
      LANG: 'C.UTF-8',
      GSETTINGS_BACKEND: 'memory',
      NO_AT_BRIDGE: '1',
      DRAVENEL_TOKEN: this.token,
      BV_ZENITY_COLA: this.zenityQueue,
      BV_ZENITY_LOG: this.zenityLog,
      BV_ABRIR_LOG: this.openLog,
      ...extra,
    };
    if (this.display) env.DISPLAY = this.display;
    return env;
  }

  // The log of a run whose output is not a terminal: the program appends its output there.
  logText() {
    try { return fs.readFileSync(path.join(this.home, '.config', 'dravenel', 'Dravenel.log'), 'utf8'); } catch { return ''; }
  }

  // Starts the program in browser mode without a browser and waits for its start line (on standard output,
  // or in its log when it writes there). `extra` adds environment variables (service addresses of fakes).
  // `como.args` replaces the command line's flags; `como.sinPantalla` starts it with no display at all.
  async start(extra = {}, como = {}) {
    if (!como.sinPantalla) await this.startDisplay();
    const env = this.env(extra);
    if (como.sinPantalla) { delete env.DISPLAY; delete env.WAYLAND_DISPLAY; }
    this.proc = spawn(this.exe, como.args || ['--no-browser'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let fin = null;
    this.exited = new Promise(resolve => this.proc.on('exit', (code, signal) => { fin = { code, signal }; resolve(fin); }));
    this.proc.stdout.on('data', d => { this.output += d; });
    this.proc.stderr.on('data', d => { this.output += d; });
    const limite = Date.now() + 60000;
    let port = 0;
    while (!port) {
      const m = (this.output + this.logText()).match(/Brisvane en http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) { port = Number(m[1]); break; }
      if (fin) throw new Error(`el programa ha terminado al arrancar (${fin.code ?? fin.signal}):\n${this.output}${this.logText()}`);
      if (Date.now() > limite) throw new Error('el programa no ha escrito su línea de inicio en 60 s:\n' + this.output + this.logText());
      await new Promise(r => setTimeout(r, 100));
    }
    this.base = `http://127.0.0.1:${port}`;
    return this;
  }

  // A request with the token header, for checks made outside the page.
  async request(method, route, body) {
    const headers = { 'X-DV-Token': this.token };
    if (method === 'POST') headers['Content-Type'] = 'application/json';
    const r = await fetch(this.base + route, { method, headers, body: method === 'POST' ? JSON.stringify(body || {}) : undefined });
    let json = null;
    try { json = await r.json(); } catch { json = null; }
    return { status: r.status, json };
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      await Promise.race([this.exited, new Promise(r => setTimeout(r, 5000))]);
      if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGKILL');
    }
    if (this.xvfb && this.xvfb.exitCode === null) this.xvfb.kill('SIGTERM');
    fs.rmSync(this.scratch, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

// The synthetic event: one camera with two clips, a sound recorder whose clock runs 208 ppm fast over 332 s,
// and a phone clip with unrelated sound. Every file is cut from one generated scene.
function makeEvent(dir) {
  const run = args => {
    const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args], { cwd: dir, encoding: 'utf8' });
    if (r.status !== 0) throw new Error('ffmpeg ' + args.join(' ') + '\n' + r.stderr);
  };
  fs.mkdirSync(path.join(dir, 'Cámara A'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'Grabadora'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'Móvil'), { recursive: true });
  const scene = "aevalsrc=exprs='(0.6*(random(0)-0.5)+0.3*sin(2*PI*t*(300+250*sin(2*PI*0.17*t))))" +
    "*(0.15+0.85*gt(sin(2*PI*1.3*t)+0.7*sin(2*PI*2.9*t+1)+0.5*sin(2*PI*0.23*t+2)\\,0.3))':s=48000:d=340";
  run(['-f', 'lavfi', '-i', scene, '-c:a', 'pcm_s16le', 'escena.wav']);
  for (const [name, from] of [['A001.mp4', 0], ['A002.mp4', 170]]) {
    run(['-f', 'lavfi', '-i', 'testsrc=size=160x90:rate=25', '-ss', String(from), '-t', '170', '-i', 'escena.wav',
      '-shortest', '-c:v', 'mpeg4', '-q:v', '8', '-c:a', 'aac', '-b:a', '160k', path.join('Cámara A', name)]);
  }
  run(['-ss', '4', '-t', '332', '-i', 'escena.wav', '-af', 'asetrate=48000,aresample=48010,asetrate=48000', '-ac', '1',
    '-c:a', 'pcm_s16le', path.join('Grabadora', 'ZOOM0001.WAV')]);
  run(['-f', 'lavfi', '-i', 'anoisesrc=d=40:c=brown:seed=99:a=0.3', '-c:a', 'aac', '-b:a', '128k', path.join('Móvil', 'OTRO.m4a')]);
  fs.rmSync(path.join(dir, 'escena.wav'));
  return {
    camara: path.join(dir, 'Cámara A'),
    grabadora: path.join(dir, 'Grabadora'),
    movil: path.join(dir, 'Móvil', 'OTRO.m4a'),
    clips: ['A001.mp4', 'A002.mp4', 'ZOOM0001.WAV', 'OTRO.m4a'],
  };
}

// Waits until cond() gives something (polled every 0.2 s), at most `limite` ms.
async function esperar(cond, que, limite) {
  const fin = Date.now() + limite;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > fin) throw new Error(`sin ${que} en ${limite / 1000} s`);
    await new Promise(r => setTimeout(r, 200));
  }
}
// The record at `ruta` once its job has ended (GET /api/status, /api/tool_status).
async function esperarFin(prog, ruta, limite = 120000) {
  let ultimo = null;
  try {
    return await esperar(async () => {
      ultimo = (await prog.request('GET', ruta)).json;
      return ultimo && !ultimo.running ? ultimo : null;
    }, `el final de ${ruta}`, limite);
  } catch (e) { throw new Error(`${e.message}: ${JSON.stringify(ultimo)}`); }
}

module.exports = { Program, makeEvent, which, UI_HTML, esperar, esperarFin };
