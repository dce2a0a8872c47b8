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
      'trabajo.en_carpeta': 'Salvato in',
      'trabajo.mostrar_carpeta': 'Mostra nella cartella',
      'trabajo.guardados': 'I risultati finiti prima dell’annullamento sono conservati: %s.',
      'trabajo.nada_guardado': 'Nessun file è stato conservato.',
      'ruta.no_encontrado': 'Non trovato: %s.',
      'ruta.etiqueta': 'Percorso di un file', 'ruta.ph': 'o scrivi il percorso…', 'ruta.usar': 'Usa',
      'salir.hecho': 'Brisvane si è chiuso. Ora puoi chiudere questa finestra.',
    'entrada.titulo': 'Questa pagina ha bisogno del link di accesso di Brisvane',
    'entrada.icono': 'Brisvane accetta solo la pagina che apre lui stesso. Apri Brisvane dalla sua icona: si aprirà la sua finestra o il tuo browser.',
    'entrada.enlace': 'Se l’hai avviato senza finestra né browser, apri il link che ha scritto all’avvio (%s): vale una sola volta.',
    'ruta.etiqueta_varias': 'Percorsi dei file, uno per riga',
    'ruta.ph_varias': 'o scrivi i percorsi, uno per riga…',
    'ruta.etiqueta_carpeta': 'Percorso di una cartella',
    'ruta.ph_carpeta': 'o scrivi il percorso della cartella…',
    'ruta.sin_dialogo': 'Scrivi o incolla invece il percorso nel campo dei percorsi.'
  }
});
