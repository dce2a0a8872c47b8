'use strict';
// Records the program answers with, made up for the page tests.
const { describe } = require('./fake_api');

function clip(id, name, group, { start = 0, duration = 120, synced = true, approx = false, conf = 20, corrected = false, video = true } = {}) {
  return {
    id, name, rel: name, start, video, audio: true, group, path: `/bodas/Ana y Luis/${group}/${name}`,
    corrected, duration, synced, approx, conf,
  };
}

// A finished sync: every state a clip can have, one corrected recorder, one recorder measured but left alone.
function result({ clips, drift, warnings, fcpxml = true } = {}) {
  const list = clips || [
    clip(0, 'A001.MP4', 'Cámara A', { start: 0, conf: 31 }),
    clip(1, 'A002.MP4', 'Cámara A', { start: 130.5, conf: 27 }),
    clip(2, 'ZOOM0001 - corregido Brisvane.wav', 'Grabadora', { start: 5.2, duration: 330, conf: 44, corrected: true, video: false }),
    clip(3, 'MOVIL_0042.MP4', 'Apple 1080x1920 30p', { start: 61.3, approx: true, conf: 0 }),
    clip(4, 'B_sin_sonido_comun.MP4', 'Cámara B', { start: 350, synced: false, conf: 0 }),
  ];
  return {
    folder: '/bodas/Ana y Luis',
    xml: '/bodas/Ana y Luis/Ana y Luis - Brisvane.xml',
    xml_name: 'Ana y Luis - Brisvane.xml',
    fcpxml_name: fcpxml ? 'Ana y Luis - Brisvane.fcpxml' : '',
    seq_name: 'Ana y Luis (Brisvane)',
    clips: list,
    lanes: [['Cámara A', [0, 1]], ['Grabadora', [2]]],
    length: 345.5,
    fps: '29,97',
    video_tracks: 3,
    audio_tracks: 4,
    warnings: warnings || ['B_sin_sonido_comun.MP4 no suena como ninguna otra grabación: va al final.', 'MOVIL_0042.MP4 se ha colocado por su hora de grabación.'],
    drift: drift || [
      { name: 'ZOOM0001.WAV', ppm: 208.3, corrected: true, file: '/bodas/Ana y Luis/Ana y Luis - audio corregido Brisvane/ZOOM0001 - corregido Brisvane.wav' },
      { name: 'H4N_0007.WAV', ppm: -22.4, corrected: false, err_ppm: 9.1, tramo_s: 64 },
    ],
    unsynced_start: 345.5,
  };
}

// The status records of a sync from start to a successful end.
function plan(res = result()) {
  return [
    { running: true, progress: 0.02, message: 'Buscando los archivos…', error: null, result: null },
    { running: true, progress: 0.41, message: 'Leyendo el audio de A002.MP4 (2 de 5)…', error: null, result: null },
    { running: true, progress: 0.93, message: 'Midiendo el reloj de ZOOM0001.WAV…', error: null, result: null },
    { running: false, progress: 1.0, message: 'Hecho. XML guardado en /bodas/Ana y Luis', error: null, result: res },
  ];
}

const CAMARA_A = describe(['/bodas/Ana y Luis/Cámara A/A001.MP4', '/bodas/Ana y Luis/Cámara A/A002.MP4', '/bodas/Ana y Luis/Cámara A/notas.txt'], 'Cámara A');
const GRABADORA = describe(['/bodas/Ana y Luis/Grabadora/ZOOM0001.WAV']);

module.exports = { clip, result, plan, CAMARA_A, GRABADORA, describe };
