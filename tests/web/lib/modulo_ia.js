'use strict';
// The AI add-on for tests against the real program: a loopback source serving the built package (BV_PAQUETE_IA),
// a speech-weights address that takes the request and never answers, and a tiny seeded voice model put in the
// installed add-on's model folder.
const { spawnSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const path = require('path');

const PAQUETE = process.env.BV_PAQUETE_IA || path.resolve(__dirname, '../../../build/paquete_ia');
const PY = '/usr/bin/python3';
const REF = path.resolve(__dirname, '../../ai/htdemucs_ref.py');

function sinTorch() {
  if (!fs.existsSync(PY)) return true;
  return spawnSync(PY, ['-c', 'import torch'], { stdio: 'ignore' }).status !== 0;
}

// Why the add-on cannot be used here, or '' when it can.
function faltaModulo() {
  if (!fs.existsSync(path.join(PAQUETE, 'ia-otra.json'))) return `falta el paquete del módulo de IA en ${PAQUETE}`;
  if (sinTorch()) return 'falta python3-torch para crear el modelo de prueba';
  return '';
}

// A tiny voice network with seeded weights: three layers bring the frequency axis down to 4 bins and quarter-second
// segments keep the attention small, so a verdict or a separation costs a fraction of a second per file.
const CONFIG = {
  sources: ['drums', 'bass', 'other', 'vocals'], audio_channels: 2, channels: 4, growth: 2, nfft: 512, depth: 3,
  rewrite: true, freq_emb: 0.2, emb_scale: 10.0, kernel_size: 8, stride: 4, time_stride: 2, context: 1, context_enc: 0,
  norm_starts: 1, norm_groups: 2, dconv_mode: 3, dconv_depth: 2, dconv_comp: 2, bottom_channels: 0, t_layers: 1,
  t_heads: 2, t_hidden_scale: 2.0, t_max_period: 10000.0, t_weight_pos_embed: 1.0, t_norm_in: true, t_norm_out: true,
  t_layer_scale: true, t_gelu: true, t_cross_first: false, samplerate: 44100, segment_length: 11025,
};

// The voice model under its signature in the add-on's model folder.
function ponerModelo(modelos) {
  const demucs = path.join(modelos, 'demucs');
  fs.mkdirSync(demucs, { recursive: true });
  const cfg = path.join(demucs, '04573f0d.json');
  fs.writeFileSync(cfg, JSON.stringify(CONFIG));
  const r = spawnSync(PY, [REF, 'paquete', cfg, '3', path.join(demucs, 'paquete.th'), path.join(demucs, '04573f0d.safetensors')],
    { encoding: 'utf8', env: { ...process.env, OMP_NUM_THREADS: '1' } });
  if (r.status !== 0) throw new Error(`${REF}\n${r.stderr}`);
  fs.rmSync(path.join(demucs, 'paquete.th'));
}

// The installed add-on's folder in the program's private home.
const carpetaModulo = prog => path.join(prog.home, '.config', 'dravenel', 'modulo_ia', 'actual');

// The loopback services: the add-on source (manifest and package under /ia/, answered 404 while `srv.modulo` is
// false) and the speech-weights address under /habla/, which takes the request and never answers while
// `srv.hablaEspera` is true, 404 otherwise (the speech model is never fetched from anywhere; a run that needs it
// waits there, which is where a cancel lands). While `srv.paqueteEspera` is true the package's request is taken,
// counted in `srv.paquetes` and never answered, so an install can be cancelled.
function servicios({ modulo = true, hablaEspera = true } = {}) {
  const habla = [];
  return new Promise(resolve => {
    const srv = http.createServer((req, res) => {
      if (req.url.startsWith('/habla/')) {
        habla.push(req.url);
        if (!srv.hablaEspera) { res.writeHead(404); res.end(); }
        return;
      }
      const ruta = path.join(PAQUETE, path.basename(decodeURIComponent(req.url.replace(/^\/ia\//, ''))));
      if (!srv.modulo || !req.url.startsWith('/ia/') || !fs.existsSync(ruta)) { res.writeHead(404); res.end(); return; }
      if (srv.paqueteEspera && ruta.endsWith('.tar.gz')) { srv.paquetes++; return; }
      res.end(fs.readFileSync(ruta));
    });
    srv.habla = habla;
    srv.modulo = modulo;
    srv.hablaEspera = hablaEspera;
    srv.paqueteEspera = false;
    srv.paquetes = 0;
    srv.listen(0, '127.0.0.1', () => {
      const base = `http://127.0.0.1:${srv.address().port}`;
      // The program's environment for these services.
      srv.entorno = { BRISVANE_MODULO_URL: `${base}/ia/`, BRISVANE_HABLA_URL: `${base}/habla/panns_cnn10.safetensors` };
      resolve(srv);
    });
  });
}

module.exports = { PAQUETE, PY, faltaModulo, ponerModelo, carpetaModulo, servicios };
