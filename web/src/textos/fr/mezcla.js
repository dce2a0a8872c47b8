/* The mezcla panel's texts in fr. */
Brisvane.textos({
  fr: {
    'mz.nav': 'Mixage',
    'mz.titulo': 'Mixer voix et musique',
    'mz.vacio': 'Ici se règlent les deux pistes d’une séparation voix et musique. Séparez un enregistrement et ouvrez-le depuis son résultat.',
    'mz.vista': 'Vue',
    'mz.alejar': 'Dézoomer',
    'mz.acercar': 'Zoomer',
    'mz.desplazar': 'Position dans l’enregistrement',
    'mz.ventana': '%s – %s sur %s',
    'mz.ayuda': 'Cliquez sur une forme d’onde pour ajouter un point de volume ; faites-le glisser pour le déplacer, double-cliquez pour le retirer. Au clavier : Entrée ajoute un point, les flèches le déplacent, Suppr le retire, Tab passe au suivant.',
    'mz.v': 'Voix',
    'mz.m': 'Musique',
    'mz.volumen': 'Volume : %s',
    'mz.silenciar': 'Muet',
    'mz.solo': 'Solo',
    'mz.onda': 'Forme d’onde %s avec %s points de volume',
    'mz.puntos': '%s points',
    'mz.punto': 'Point à %s : %s dB',
    'mz.exportar_titulo': 'Exporter',
    'mz.modo': 'Résultat',
    'mz.modo_mezcla': 'Un mixage',
    'mz.modo_pistas': 'Les deux pistes réglées',
    'mz.exportar': 'Exporter',
    'mz.cancelar': 'Annuler',
    'mz.cancelando': 'Annulation…',
    'mz.progreso': 'Progression de l’export',
    'mz.hecho': 'Terminé : %s d’audio.',
    'mz.mostrar': 'Afficher dans le dossier',
    'mz.cancelado': 'Export annulé.',
    'mz.max_puntos': 'Chaque piste accepte au plus 5000 points.'
  }
});
