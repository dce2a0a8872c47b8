/* The ia panel's texts in it. */
Brisvane.textos({
  it: {
    'ia.nav': 'Modulo IA',
    'ia.titulo': 'Modulo IA',
    'ia.explica': 'Separare voce e musica, rilevare il parlato e seguire il ritmo con l’IA richiedono il modulo IA. Si scarica una volta e funziona offline.',
    'ia.estado': 'Stato:',
    'ia.listo': 'Installato e pronto',
    'ia.no_funciona': 'Installato, ma non funziona su questo computer',
    'ia.no_instalado': 'Non installato',
    'ia.comprobando': 'Verifica…',
    'ia.instalando': 'Installazione…',
    'ia.instalar': 'Installa il modulo IA',
    'ia.reinstalar': 'Installa di nuovo',
    'ia.cancelar': 'Annulla',
    'ia.cancelando': 'Annullamento…',
    'ia.progreso': 'Avanzamento dell’installazione',
    'ia.hecho': 'Modulo IA installato (versione %s).',
    'ia.hecho_no': 'Il modulo è stato installato (versione %s), ma l’IA non può funzionare su questo computer.',
    'ia.fallo_red': 'Impossibile installare: nessuna connessione al server di Brisvane. Controlla la connessione a internet e riprova.',
    'ia.fallo_servidor': 'Impossibile installare: il server di Brisvane ha risposto con l’errore %s. Riprova più tardi.',
    'ia.fallo_sistema': 'Il modulo IA non è disponibile per questo sistema.',
    'ia.fallo_disco': 'Impossibile installare: non si può scrivere sul disco (è pieno?).'
  }
});
