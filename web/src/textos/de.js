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
      'trabajo.en_carpeta': 'Gespeichert in',
      'trabajo.mostrar_carpeta': 'Im Ordner zeigen',
      'trabajo.guardados': 'Die vor dem Abbruch fertigen Ergebnisse bleiben erhalten: %s.',
      'trabajo.nada_guardado': 'Es wurde keine Datei behalten.',
      'ruta.no_encontrado': 'Nicht gefunden: %s.',
      'ruta.etiqueta': 'Dateipfad', 'ruta.ph': 'oder Pfad eingeben…', 'ruta.usar': 'Verwenden',
      'salir.hecho': 'Brisvane wurde beendet. Sie können dieses Fenster jetzt schließen.',
    'entrada.titulo': 'Diese Seite braucht den Zugangslink von Brisvane',
    'entrada.icono': 'Brisvane lässt nur die Seite herein, die es selbst öffnet. Öffnen Sie Brisvane über sein Symbol: Sein Fenster oder Ihr Browser öffnet sich.',
    'entrada.enlace': 'Wenn Sie es ohne Fenster und Browser gestartet haben, öffnen Sie den Link, den es beim Start ausgegeben hat (%s): Er gilt nur einmal.',
    'ruta.etiqueta_varias': 'Dateipfade, einer pro Zeile',
    'ruta.ph_varias': 'oder Pfade eingeben, einer pro Zeile…',
    'ruta.etiqueta_carpeta': 'Ordnerpfad',
    'ruta.ph_carpeta': 'oder Ordnerpfad eingeben…',
    'ruta.sin_dialogo': 'Geben Sie den Pfad stattdessen im Pfadfeld ein oder fügen Sie ihn dort ein.'
  }
});
