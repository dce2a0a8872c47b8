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
      'trabajo.calculando': 'estimating the time left',
      'trabajo.en_carpeta': 'Saved in',
      'trabajo.mostrar_carpeta': 'Show in the folder',
      'trabajo.guardados': 'The results finished before the cancel are kept: %s.',
      'trabajo.nada_guardado': 'No file was kept.',
      'ruta.no_encontrado': 'Not found: %s.',
      'ruta.etiqueta': 'File path', 'ruta.ph': 'or type the path…', 'ruta.usar': 'Use',
      'salir.hecho': 'Brisvane has closed. You can close this window now.'
    }
});
