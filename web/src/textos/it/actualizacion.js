/* The actualizacion panel's texts in it. */
Brisvane.textos({
  it: {
    'act.nav': 'Aggiornamenti',
    'act.titulo': 'Aggiornamenti',
    'act.comprobando': 'Ricerca di nuove versioni…',
    'act.tienes': 'Hai la versione %s, l’ultima pubblicata.',
    'act.hay': 'È disponibile una nuova versione di Brisvane: %s (hai la %s).',
    'act.error': 'Non è stato possibile verificare se c’è una nuova versione: %s',
    'act.notas': 'Novità',
    'act.instalar': 'Installa la versione %s',
    'act.cierre': 'Per finire, Brisvane si chiuderà da solo e si aprirà la nuova versione.',
    'act.no_sola': 'Questa copia non può aggiornarsi da sola: scarica la nuova versione dalla pagina di download.',
    'act.descarga': 'Pagina di download',
    'act.buscar': 'Verifica ora',
    'act.cancelar': 'Annulla',
    'act.progreso': 'Avanzamento dell’aggiornamento',
    'act.hecho': 'Versione %s installata. Brisvane si chiude ora per finire; si aprirà la nuova versione.',
    'act.fallo': 'Non è stato possibile installare la nuova versione: %s',
    'act.aviso': 'È disponibile una nuova versione di Brisvane: %s.',
    'act.ver': 'Vedi l’aggiornamento',
    'act.no_ofrecidas': 'Su questo sistema non si offrono aggiornamenti: le nuove versioni si installano a mano.',
    'act.cancelando': 'Annullamento…'
  }
});
