/* The page's own texts in it (the panels add theirs). */
Brisvane.textos({
    it: {
      'n.archivos': '%s file', 'n.archivos_1': '%s file', 'n.grupos': '%s gruppi', 'n.grupos_1': '%s gruppo',
      'nav.etiqueta': 'Sezioni',
      'nav.ayuda': 'Aiuto',
      'nav.salir': 'Esci',
      'err.red': 'Nessuna connessione con Brisvane. Controlla che il programma sia ancora aperto.',
      'err.http': 'Brisvane ha risposto con un errore (HTTP %s).',
      'err.respuesta': 'Brisvane ha dato una risposta che questa pagina non capisce.',
      'err.cerrar': 'Chiudi l’avviso',
      'err.ir_ajustes': 'Apri le impostazioni',
      'modal.si': 'OK',
      'modal.no': 'Annulla',
      'salir.confirmar': 'C’è un lavoro in corso che verrà interrotto. Chiudere comunque Brisvane?',
      'salir.si': 'Chiudi Brisvane',
      'trabajo.quedan': 'circa %s rimanenti',
      'trabajo.calculando': 'stima del tempo rimanente',
      'trabajo.en_carpeta': 'Salvato in',
      'trabajo.mostrar_carpeta': 'Mostra nella cartella',
      'trabajo.guardados': 'I risultati finiti prima dell’annullamento sono conservati: %s.',
      'trabajo.nada_guardado': 'Nessun file è stato conservato.',
      'ruta.no_encontrado': 'Non trovato: %s.',
      'ruta.etiqueta': 'Percorso di un file', 'ruta.ph': 'o scrivi il percorso…', 'ruta.usar': 'Usa',
      'salir.hecho': 'Brisvane si è chiuso. Ora puoi chiudere questa finestra.'
    }
});
