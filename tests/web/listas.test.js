'use strict';
// The playlist part of the songs panel and the AudD key test in settings, against the real program
// (BRISVANE_EXE) and small stand-ins of AudD, Spotify (accounts and Web API) and the YouTube Data API, with a
// browser opener that gives the consent: the settings opened by a refusal, the sign-in wait and its cancel,
// both lists with the songs not found, the import CSV and a service error in words, in the six languages at
// 760 × 620 and 1080 × 900.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const net = require('net');
const path = require('path');
const { launch, openPage, artifact, layoutProblems, chromiumMissing } = require('./lib/browser');
const { Program, which } = require('./lib/program');

const EXE = process.env.BRISVANE_EXE || '';
const SKIP = chromiumMissing()
  || (!EXE ? 'BRISVANE_EXE no está definido' : '')
  || (EXE && !fs.existsSync(EXE) ? `no existe el programa ${EXE}` : '')
  || (!which('ffmpeg') ? 'falta ffmpeg' : '')
  || (!which('curl') ? 'falta curl' : '')
  || false;
const CID = '0123456789abcdef0123456789abcdef';
const CLAVE_YT = 'AIzaSyA-0123456789_abcdefghijklmnopq';
const TRACK = '6rqhFgbbKwnb9MLmUQDhG6';

function servidor(atender) {
  const leer = (req, res) => {
    const trozos = [];
    req.on('data', d => trozos.push(d));
    req.on('end', () => atender(req, Buffer.concat(trozos), res));
  };
  const s = http.createServer(leer);
  // The recognition request carries an empty "Expect:"; node would answer 417 to it by itself.
  s.on('checkExpectation', leer);
  return new Promise(r => s.listen(0, '127.0.0.1', () => r({ server: s, url: `http://127.0.0.1:${s.address().port}` })));
}

function json(res, status, cuerpo, cabeceras = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...cabeceras });
  res.end(JSON.stringify(cuerpo));
}

// AudD: the snippet's tone tells the song (440 Hz: one with its Spotify link, 880 Hz: one without).
function audd(dir) {
  return servidor((req, body, res) => {
    const i = body.indexOf('Content-Type: audio/mpeg\r\n\r\n');
    let agudo = false;
    if (i >= 0) {
      const mp3 = path.join(dir, crypto.randomBytes(6).toString('hex') + '.mp3');
      fs.writeFileSync(mp3, body.subarray(i + 28));
      const r = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-i', mp3, '-f', 's16le', '-ac', '1', '-ar', '8000', '-']);
      fs.rmSync(mp3, { force: true });
      let cruces = 0;
      for (let k = 2; k + 1 < r.stdout.length; k += 2) if ((r.stdout.readInt16LE(k - 2) < 0) !== (r.stdout.readInt16LE(k) < 0)) cruces++;
      agudo = cruces / Math.max(1, r.stdout.length / 2 / 8000) > 1320;
    }
    json(res, 200, agudo
      ? { status: 'success', result: { title: 'Vals Perdido', artist: 'Orquesta Nadie', song_link: 'https://lis.tn/v' } }
      : { status: 'success', result: { title: 'Canción del Baile', artist: 'Dúo Prueba', song_link: 'https://lis.tn/b',
          spotify: { external_urls: { spotify: 'https://open.spotify.com/track/' + TRACK } } } });
  });
}

function spotify(st) {
  return servidor((req, body, res) => {
    const u = new URL(req.url, 'http://x');
    if (u.pathname === '/authorize') {
      st.reto = u.searchParams.get('code_challenge');
      res.writeHead(302, { Location: `${u.searchParams.get('redirect_uri')}?code=c1&state=${u.searchParams.get('state')}` });
      return res.end();
    }
    if (u.pathname === '/api/token') {
      const f = new URLSearchParams(body.toString());
      if (f.get('grant_type') === 'authorization_code'
          && crypto.createHash('sha256').update(f.get('code_verifier') || '').digest('base64url') !== st.reto) st.malas.push('pkce');
      return json(res, 200, { access_token: 'acceso', refresh_token: 'refresco' });
    }
    if (req.headers.authorization !== 'Bearer acceso') return json(res, 401, { error: { message: 'token' } });
    if (u.pathname === '/v1/search') return json(res, 200, { tracks: { items: [] } });
    if (u.pathname === '/v1/me/playlists') return json(res, 201, { id: 'pl1', external_urls: { spotify: 'https://open.spotify.com/playlist/pl1' } });
    if (u.pathname === '/v1/playlists/pl1/items') return json(res, 201, { snapshot_id: 's' });
    return json(res, 404, {});
  });
}

function youtube(st) {
  return servidor((req, body, res) => {
    const u = new URL(req.url, 'http://x');
    if (st.cuota) return json(res, 403, { error: { code: 403, message: 'quota', errors: [{ reason: 'quotaExceeded' }] } });
    if (u.searchParams.get('key') !== CLAVE_YT) st.malas.push(req.url);
    const items = u.searchParams.get('q') === 'Dúo Prueba Canción del Baile' ? [{ id: { videoId: 'vidBaile' } }] : [];
    return json(res, 200, { items });
  });
}

const IDIOMAS = {
  es: { nav: 'Canciones', ajustes: /Primero pon el «Client ID» de Spotify/, cancel: 'Lista cancelada.', puestas: '1 de 2 canciones en la lista.', cuota: /cuota diaria gratis de YouTube/, csv: /^CSV con 2 canciones/ },
  en: { nav: 'Songs', ajustes: /First enter the Spotify “Client ID”/, cancel: 'Playlist cancelled.', puestas: '1 of 2 songs in the playlist.', cuota: /free daily YouTube quota/, csv: /^CSV with 2 songs/ },
  fr: { nav: 'Chansons', ajustes: /Indiquez d’abord le « Client ID » Spotify/, cancel: 'Playlist annulée.', puestas: '1 sur 2 chansons dans la playlist.', cuota: /quota quotidien gratuit de YouTube/, csv: /^CSV de 2 chansons/ },
  it: { nav: 'Canzoni', ajustes: /Prima inserisci il «Client ID» di Spotify/, cancel: 'Playlist annullata.', puestas: '1 di 2 canzoni nella playlist.', cuota: /quota giornaliera gratuita di YouTube/, csv: /^CSV con 2 canzoni/ },
  pt: { nav: 'Músicas', ajustes: /Primeiro ponha o «Client ID» do Spotify/, cancel: 'Lista cancelada.', puestas: '1 de 2 músicas na lista.', cuota: /quota diária gratuita do YouTube/, csv: /^CSV com 2 músicas/ },
  de: { nav: 'Lieder', ajustes: /Tragen Sie zuerst die Spotify-„Client ID“/, cancel: 'Playlist abgebrochen.', puestas: '1 von 2 Liedern in der Playlist.', cuota: /Tageskontingent von YouTube/, csv: /^CSV mit 2 Liedern/ },
};

test('playlists in the songs panel against the real program', { skip: SKIP, timeout: 10 * 60 * 1000 }, async t => {
  const sp = { malas: [] }, yt = { malas: [], cuota: false };
  const prog = new Program(EXE);
  const [fa, fs_, fy] = [await audd(prog.scratch), await spotify(sp), await youtube(yt)];
  t.after(() => { fa.server.close(); fs_.server.close(); fy.server.close(); });
  // The sign-in callback's port: a free one below the range the system hands out for outgoing connections
  // (32768 on), so no other program's connection can take it while the test runs.
  const libre = p => new Promise(r => { const l = net.createServer(); l.once('error', () => r(false)); l.listen(p, '127.0.0.1', () => l.close(() => r(true))); });
  let puerto = 0;
  for (let i = 0; i < 200 && !puerto; i++) { const p = 20000 + Math.floor(Math.random() * 12000); if (await libre(p)) puerto = p; }
  assert.ok(puerto, 'no free port for the sign-in callback');
  const env = prog.env.bind(prog);
  prog.env = extra => env({ ...extra, DRAVENEL_AUDD_URL: fa.url + '/', DRAVENEL_SP_AUTH: fs_.url, DRAVENEL_SP_API: fs_.url + '/v1',
    DRAVENEL_YT_API: fy.url + '/youtube/v3', DRAVENEL_SPOTIFY_PORT: String(puerto) });
  // The browser gives the consent unless the test holds it back.
  const sinPermiso = path.join(prog.scratch, 'sin_permiso');
  fs.writeFileSync(path.join(prog.bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> "$BV_ABRIR_LOG"\n`
    + `case "$1" in ${fs_.url}/authorize*) [ -e "${sinPermiso}" ] || curl -s -L -o /dev/null "$1" ;; esac\nexit 0\n`, { mode: 0o755 });
  t.after(() => prog.stop());
  await prog.start();

  // Two songs from two short recordings; only the first is on Spotify and YouTube.
  const items = [];
  for (const [f, nombre] of [[440, 'baile.wav'], [880, 'vals.wav']]) {
    const wav = path.join(prog.scratch, nombre);
    assert.equal(spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', `sine=f=${f}:d=14`, '-ar', '22050', wav]).status, 0);
    items.push({ path: wav });
  }
  assert.equal((await prog.request('POST', '/api/ajustes/audd', { clave: CID })).status, 200);
  assert.equal((await prog.request('POST', '/api/canciones/start', { items, modo: 'fondo', limite: 6 })).status, 200);
  let st;
  for (let i = 0; i < 600; i++) { st = (await prog.request('GET', '/api/tool_status')).json; if (!st.running) break; await new Promise(r => setTimeout(r, 100)); }
  assert.equal(st.message, 'Hecho.', JSON.stringify(st));
  assert.equal(st.result.canciones.length, 2, JSON.stringify(st.result));

  // One browser for every language and size: a fresh page each time, sized as the case asks.
  const nav = await launch({ width: 760, height: 620 });
  t.after(() => nav.close());
  await nav.context.addCookies([{ name: 'dvk', value: prog.token, domain: '127.0.0.1', path: '/', httpOnly: true, sameSite: 'Strict' }]);
  const vistos = new Set();
  for (const [lengua, txt] of Object.entries(IDIOMAS)) {
    for (const [w, h] of [[760, 620], [1080, 900]]) {
      await t.test(`${lengua} ${w}×${h}`, async () => {
        const primeraVez = !vistos.has(lengua);
        vistos.add(lengua);
        await prog.request('POST', '/api/ajustes/guardar', { idioma: lengua });
        await prog.request('POST', '/api/ajustes/listas', { spotify_client_id: primeraVez ? '' : CID, youtube_clave: CLAVE_YT, spotify_desconectar: true });
        const page = await openPage(nav.context, prog.base + '/entrar');
        try {
          await page.setViewportSize({ width: w, height: h });
          await page.waitForFunction(n => document.getElementById('nav-canciones') && document.getElementById('nav-canciones').textContent.includes(n), txt.nav, { timeout: 30000 });
          // The songs panel fills in its estimate a moment after it shows, which can move the playlist buttons:
          // a click before that may land elsewhere. Open it and wait for the estimate.
          const alPanel = async () => {
            await page.evaluate(() => { document.getElementById('can-estimacion').textContent = ''; });
            await page.click('#nav-canciones');
            await page.waitForFunction(() => document.getElementById('can-estimacion').textContent.trim()
              || document.getElementById('can-msg-estimar').textContent.trim(), null, { timeout: 30000 });
          };
          await alPanel();
          const fin = async () => page.waitForFunction(() => document.getElementById('lis-progreso').hidden
            && (document.getElementById('lis-msg').textContent.trim() || !document.getElementById('lis-resultado').hidden), null, { timeout: 120000 })
            .catch(async e => {
              const abiertos = prog.openLog && fs.existsSync(prog.openLog) ? fs.readFileSync(prog.openLog, 'utf8') : '';
              throw new Error(`${e.message}\n${JSON.stringify((await prog.request('GET', '/api/tool_status')).json)}\n${abiertos}`);
            });
          if (primeraVez) {
            // No client id: the refusal opens the playlist settings, in words.
            await page.click('#lis-spotify');
            await page.waitForSelector('section[data-panel="ajustes"]:not([hidden])');
            await page.waitForFunction(re => new RegExp(re).test(document.getElementById('aj-msg-claves').textContent), txt.ajustes.source);
            assert.equal(await page.evaluate(() => document.activeElement.id), 'aj-spotify');
            await prog.request('POST', '/api/ajustes/listas', { spotify_client_id: CID });
            await alPanel();
            // The sign-in waits for the browser; cancel ends it.
            fs.writeFileSync(sinPermiso, '1');
            try {
              await page.click('#lis-spotify');
              await page.waitForSelector('#lis-permiso:not([hidden])', { timeout: 30000 }).catch(async e => {
                throw new Error(`${e.message}\n${JSON.stringify((await prog.request('GET', '/api/tool_status')).json)}`);
              });
              await page.click('#lis-cancelar');
              await page.waitForFunction(c => document.getElementById('lis-msg').textContent.includes(c), txt.cancel, { timeout: 30000 });
            } finally {
              fs.rmSync(sinPermiso, { force: true });
            }
            // A service error, in words.
            yt.cuota = true;
            await page.click('#lis-youtube');
            await page.waitForFunction(re => new RegExp(re).test(document.getElementById('lis-msg').textContent), txt.cuota.source, { timeout: 30000 });
            yt.cuota = false;
          }
          await page.click('#lis-spotify');
          await fin();
          assert.equal((await page.textContent('#lis-msg')).trim(), '', JSON.stringify((await prog.request('GET', '/api/tool_status')).json));
          assert.equal(await page.textContent('#lis-puestas'), txt.puestas);
          assert.match(await page.textContent('#lis-faltan-lista'), /Vals Perdido – Orquesta Nadie/);
          assert.equal(await page.getAttribute('#lis-enlaces button', 'data-enlace'), 'https://open.spotify.com/playlist/pl1');
          await page.click('#lis-youtube');
          await fin();
          assert.equal(await page.textContent('#lis-puestas'), txt.puestas);
          assert.equal(await page.getAttribute('#lis-enlaces button', 'data-enlace'), 'https://www.youtube.com/watch_videos?video_ids=vidBaile');
          assert.deepEqual(await layoutProblems(page), []);
          await page.screenshot({ path: artifact(`listas-${lengua}-${w}.png`), fullPage: true });
          await page.click('#lis-csv');
          await page.waitForFunction(re => new RegExp(re).test(document.getElementById('lis-msg').textContent), txt.csv.source);
          assert.deepEqual(page.problems.errors, []);
          assert.deepEqual(page.problems.outside, []);
        } finally {
          await page.close();
        }
      });
    }
  }
  assert.deepEqual(sp.malas, []);
  assert.deepEqual(yt.malas, []);
  assert.ok(prog.opened().some(l => l === 'https://open.spotify.com/playlist/pl1'));
});
