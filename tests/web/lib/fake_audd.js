'use strict';
// A small stand-in of AudD on loopback, which the program is pointed at with DRAVENEL_AUDD_URL (builds that are
// not packaged read it).
const fs = require('fs');
const http = require('http');
const path = require('path');

// The program's version is the project version of the build (CMakeLists.txt).
const VERSION = /project\(Brisvane VERSION ([0-9.]+)/.exec(fs.readFileSync(path.join(__dirname, '../../../CMakeLists.txt'), 'utf8'))[1];

// AudD stand-in: every well-formed request is "recognised" as one song; `modo` scripts refusals, delays and a
// service out of reach.
function fakeAudd() {
  const s = { peticiones: 0, modo: 'bien', malas: [] };
  const atender = (req, res) => {
    const trozos = [];
    req.on('data', d => trozos.push(d));
    req.on('end', () => {
      s.peticiones++;
      const body = Buffer.concat(trozos).toString('latin1');
      const m = /^multipart\/form-data; boundary=([0-9a-f]{32})$/.exec(req.headers['content-type'] || '');
      if (req.headers['user-agent'] !== 'Brisvane/' + VERSION || !m || !body.startsWith('--' + m[1] + '\r\n')) s.malas.push(req.headers);
      const responder = () => {
        res.setHeader('Content-Type', 'application/json');
        if (s.modo === 'clave') {
          res.end(JSON.stringify({ status: 'error', error: { error_code: 901, error_message: 'Wrong API token' } }));
        } else {
          res.end(JSON.stringify({ status: 'success', result: { title: 'Canción de Prueba', artist: 'Grupo Falso', timecode: '00:30',
            song_link: 'https://lis.tn/x', spotify: { external_urls: { spotify: 'https://open.spotify.com/track/x' }, duration_ms: 200000 } } }));
        }
      };
      // "caido": the connection closes with no answer, as a service out of reach would leave it.
      if (s.modo === 'caido') req.socket.destroy();
      else if (s.modo === 'lento') setTimeout(responder, 2000); else responder();
    });
  };
  s.server = http.createServer(atender);
  // The client sends an empty "Expect:" (no 100-continue wait); node would answer 417 to it by itself.
  s.server.on('checkExpectation', atender);
  return new Promise(r => s.server.listen(0, '127.0.0.1', () => { s.url = `http://127.0.0.1:${s.server.address().port}/`; r(s); }));
}

module.exports = { fakeAudd };
