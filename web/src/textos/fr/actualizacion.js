/* The actualizacion panel's texts in fr. */
Brisvane.textos({
  fr: {
    'act.nav': 'Mises à jour',
    'act.titulo': 'Mises à jour',
    'act.comprobando': 'Recherche de nouvelles versions…',
    'act.tienes': 'Vous avez la version %s, la dernière publiée.',
    'act.hay': 'Une nouvelle version de Brisvane est disponible : %s (vous avez la %s).',
    'act.error': 'Impossible de vérifier s’il existe une nouvelle version : %s',
    'act.notas': 'Nouveautés',
    'act.instalar': 'Installer la version %s',
    'act.cierre': 'Pour terminer, Brisvane se fermera tout seul et la nouvelle version s’ouvrira.',
    'act.no_sola': 'Cette copie ne peut pas se mettre à jour seule : téléchargez la nouvelle version depuis la page de téléchargement.',
    'act.descarga': 'Page de téléchargement',
    'act.buscar': 'Vérifier maintenant',
    'act.cancelar': 'Annuler',
    'act.progreso': 'Progression de la mise à jour',
    'act.hecho': 'Version %s installée. Brisvane se ferme maintenant pour terminer ; la nouvelle version s’ouvrira.',
    'act.fallo': 'La nouvelle version n’a pas pu être installée : %s',
    'act.aviso': 'Une nouvelle version de Brisvane est disponible : %s.',
    'act.ver': 'Voir la mise à jour',
    'act.no_ofrecidas': 'Aucune mise à jour n’est proposée sur ce système : les nouvelles versions s’installent à la main.',
    'act.cancelando': 'Annulation…'
  }
});
