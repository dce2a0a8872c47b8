/* The page's own texts in en (the panels add theirs). */
Brisvane.textos({
    en: {
      'n.archivos': '%s files', 'n.archivos_1': '%s file', 'n.grupos': '%s groups', 'n.grupos_1': '%s group',
      'nav.etiqueta': 'Sections',
      'nav.ayuda': 'Help',
      'nav.salir': 'Quit',
      'err.red': 'No connection to Brisvane. Check that the program is still open.',
      'err.http': 'Brisvane answered with an error (HTTP %s).',
      'err.respuesta': 'Brisvane gave an answer this page does not understand.',
      'err.cerrar': 'Dismiss',
      'err.ir_ajustes': 'Open the settings',
      'modal.si': 'OK',
      'modal.no': 'Cancel',
      'salir.confirmar': 'Work is running and will be stopped. Close Brisvane anyway?',
      'salir.si': 'Close Brisvane',
      'trabajo.quedan': 'about %s left',
      'trabajo.en_carpeta': 'Saved in',
      'trabajo.mostrar_carpeta': 'Show in the folder',
      'trabajo.guardados': 'The results finished before the cancel are kept: %s.',
      'trabajo.nada_guardado': 'No file was kept.',
      'ruta.no_encontrado': 'Not found: %s.',
      'ruta.etiqueta': 'File path', 'ruta.ph': 'or type the path…', 'ruta.usar': 'Use',
      'salir.hecho': 'Brisvane has closed. You can close this window now.',
    'entrada.titulo': 'This page needs Brisvane’s entry link',
    'entrada.icono': 'Brisvane lets in only the page it opens itself. Open Brisvane from its icon: its window or your browser opens.',
    'entrada.enlace': 'If you started it with no window or browser, open the link it printed when it started (%s): it works once.',
    'ruta.etiqueta_varias': 'File paths, one a line',
    'ruta.ph_varias': 'or type the paths, one a line…',
    'ruta.etiqueta_carpeta': 'Folder path',
    'ruta.ph_carpeta': 'or type the folder’s path…',
    'ruta.sin_dialogo': 'Type or paste the path in the path field instead.'
  }
});
