/* The mezcla panel's texts in it. */
Brisvane.textos({
  it: {
    'mz.nav': 'Mix',
    'mz.titulo': 'Mixare voci e musica',
    'mz.vacio': 'Qui si regolano le due tracce di una separazione di voci e musica. Separa una registrazione e aprila dal suo risultato.',
    'mz.vista': 'Vista',
    'mz.alejar': 'Riduci',
    'mz.acercar': 'Ingrandisci',
    'mz.desplazar': 'Posizione nella registrazione',
    'mz.ventana': '%s – %s di %s',
    'mz.ayuda': 'Fai clic su una forma d’onda per aggiungere un punto di volume; trascinalo per spostarlo, doppio clic per toglierlo. Da tastiera: Invio aggiunge un punto, le frecce lo spostano, Canc lo toglie, Tab passa al successivo.',
    'mz.v': 'Voci',
    'mz.m': 'Musica',
    'mz.volumen': 'Volume di %s',
    'mz.silenciar': 'Muto',
    'mz.solo': 'Solo',
    'mz.onda': 'Forma d’onda di %s con %s punti di volume',
    'mz.puntos': '%s punti',
    'mz.punto': 'Punto a %s: %s dB',
    'mz.exportar_titulo': 'Esporta',
    'mz.modo': 'Risultato',
    'mz.modo_mezcla': 'Un mix',
    'mz.modo_pistas': 'Le due tracce regolate',
    'mz.exportar': 'Esporta',
    'mz.cancelar': 'Annulla',
    'mz.cancelando': 'Annullamento…',
    'mz.progreso': 'Avanzamento dell’esportazione',
    'mz.hecho': 'Fatto: %s di audio.',
    'mz.mostrar': 'Mostra nella cartella',
    'mz.cancelado': 'Esportazione annullata.',
    'mz.max_puntos': 'Ogni traccia accetta al massimo 5000 punti.'
  }
});
