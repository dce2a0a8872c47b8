/* The page's own texts in de (the panels add theirs). */
Brisvane.textos({
    de: {
      'n.archivos': '%s Dateien', 'n.archivos_1': '%s Datei', 'n.grupos': '%s Gruppen', 'n.grupos_1': '%s Gruppe',
      'nav.etiqueta': 'Bereiche',
      'nav.ayuda': 'Hilfe',
      'nav.salir': 'Beenden',
      'err.red': 'Keine Verbindung zu Brisvane. Prüfen Sie, ob das Programm noch geöffnet ist.',
      'err.http': 'Brisvane hat mit einem Fehler geantwortet (HTTP %s).',
      'err.respuesta': 'Brisvane hat eine Antwort gegeben, die diese Seite nicht versteht.',
      'err.cerrar': 'Hinweis schließen',
      'err.ir_ajustes': 'Einstellungen öffnen',
      'modal.si': 'OK',
      'modal.no': 'Abbrechen',
      'salir.confirmar': 'Eine Arbeit läuft und wird abgebrochen. Brisvane trotzdem schließen?',
      'salir.si': 'Brisvane schließen',
      'trabajo.quedan': 'noch etwa %s',
      'trabajo.calculando': 'Restzeit wird geschätzt',
      'trabajo.en_carpeta': 'Gespeichert in',
      'trabajo.mostrar_carpeta': 'Im Ordner zeigen',
      'trabajo.guardados': 'Die vor dem Abbruch fertigen Ergebnisse bleiben erhalten: %s.',
      'trabajo.nada_guardado': 'Es wurde keine Datei behalten.',
      'ruta.no_encontrado': 'Nicht gefunden: %s.',
      'ruta.etiqueta': 'Dateipfad', 'ruta.ph': 'oder Pfad eingeben…', 'ruta.usar': 'Verwenden',
      'salir.hecho': 'Brisvane wurde beendet. Sie können dieses Fenster jetzt schließen.'
    }
});
