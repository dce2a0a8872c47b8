/* The mezcla panel's texts in en. */
Brisvane.textos({
  en: {
    'mz.nav': 'Mix',
    'mz.titulo': 'Mix voices and music',
    'mz.vacio': 'Here you adjust the two tracks of a voice and music separation. Separate a recording and open it from its result.',
    'mz.vista': 'View',
    'mz.alejar': 'Zoom out',
    'mz.acercar': 'Zoom in',
    'mz.desplazar': 'Position in the recording',
    'mz.ventana': '%s – %s of %s',
    'mz.ayuda': 'Click a waveform to add a volume point; drag it to move it, double-click to remove it. With the keyboard: Enter adds a point, the arrows move it, Delete removes it, Tab goes to the next one.',
    'mz.v': 'Voices',
    'mz.m': 'Music',
    'mz.volumen': '%s volume',
    'mz.silenciar': 'Mute',
    'mz.solo': 'Solo',
    'mz.onda': '%s waveform with %s volume points',
    'mz.puntos': '%s points',
    'mz.punto': 'Point at %s: %s dB',
    'mz.exportar_titulo': 'Export',
    'mz.modo': 'Result',
    'mz.modo_mezcla': 'One mix',
    'mz.modo_pistas': 'Both adjusted tracks',
    'mz.exportar': 'Export',
    'mz.cancelar': 'Cancel',
    'mz.cancelando': 'Cancelling…',
    'mz.progreso': 'Export progress',
    'mz.hecho': 'Done: %s of audio.',
    'mz.mostrar': 'Show in folder',
    'mz.cancelado': 'Export cancelled.',
    'mz.max_puntos': 'Each track takes at most 5000 points.'
  }
});
