/* The mezcla panel's texts in de. */
Brisvane.textos({
  de: {
    'mz.nav': 'Mischung',
    'mz.titulo': 'Stimmen und Musik mischen',
    'mz.vacio': 'Hier stellen Sie die beiden Spuren einer Trennung von Stimmen und Musik ein. Trennen Sie eine Aufnahme und öffnen Sie sie aus ihrem Ergebnis.',
    'mz.vista': 'Ansicht',
    'mz.alejar': 'Verkleinern',
    'mz.acercar': 'Vergrößern',
    'mz.desplazar': 'Position in der Aufnahme',
    'mz.ventana': '%s – %s von %s',
    'mz.ayuda': 'Klicken Sie auf eine Wellenform, um einen Lautstärkepunkt zu setzen; ziehen Sie ihn zum Verschieben, Doppelklick entfernt ihn. Mit der Tastatur: Eingabe setzt einen Punkt, die Pfeile verschieben ihn, Entf entfernt ihn, Tab geht zum nächsten.',
    'mz.v': 'Stimmen',
    'mz.m': 'Musik',
    'mz.volumen': 'Lautstärke: %s',
    'mz.silenciar': 'Stumm',
    'mz.solo': 'Solo',
    'mz.onda': 'Wellenform %s mit %s Lautstärkepunkten',
    'mz.puntos': '%s Punkte',
    'mz.punto': 'Punkt bei %s: %s dB',
    'mz.exportar_titulo': 'Exportieren',
    'mz.modo': 'Ergebnis',
    'mz.modo_mezcla': 'Eine Mischung',
    'mz.modo_pistas': 'Beide angepassten Spuren',
    'mz.exportar': 'Exportieren',
    'mz.cancelar': 'Abbrechen',
    'mz.cancelando': 'Wird abgebrochen…',
    'mz.progreso': 'Fortschritt des Exports',
    'mz.hecho': 'Fertig: %s Audio.',
    'mz.mostrar': 'Im Ordner zeigen',
    'mz.cancelado': 'Export abgebrochen.',
    'mz.max_puntos': 'Jede Spur nimmt höchstens 5000 Punkte auf.'
  }
});
