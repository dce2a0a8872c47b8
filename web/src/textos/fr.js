/* The page's own texts in fr (the panels add theirs). */
Brisvane.textos({
    fr: {
      'n.archivos': '%s fichiers', 'n.archivos_1': '%s fichier', 'n.grupos': '%s groupes', 'n.grupos_1': '%s groupe',
      'nav.etiqueta': 'Sections',
      'nav.ayuda': 'Aide',
      'nav.salir': 'Quitter',
      'err.red': 'Pas de connexion avec Brisvane. Vérifiez que le programme est toujours ouvert.',
      'err.http': 'Brisvane a répondu par une erreur (HTTP %s).',
      'err.respuesta': 'Brisvane a donné une réponse que cette page ne comprend pas.',
      'err.cerrar': 'Fermer le message',
      'err.ir_ajustes': 'Ouvrir les réglages',
      'modal.si': 'OK',
      'modal.no': 'Annuler',
      'salir.confirmar': 'Un travail est en cours et sera arrêté. Fermer Brisvane quand même ?',
      'salir.si': 'Fermer Brisvane',
      'trabajo.quedan': 'environ %s restantes',
      'trabajo.calculando': 'estimation du temps restant',
      'trabajo.en_carpeta': 'Enregistré dans',
      'trabajo.mostrar_carpeta': 'Afficher dans le dossier',
      'trabajo.guardados': 'Les résultats terminés avant l’annulation sont conservés : %s.',
      'trabajo.nada_guardado': 'Aucun fichier n’a été conservé.',
      'ruta.no_encontrado': 'Introuvable : %s.',
      'ruta.etiqueta': 'Chemin d’un fichier', 'ruta.ph': 'ou saisissez le chemin…', 'ruta.usar': 'Utiliser',
      'salir.hecho': 'Brisvane est fermé. Vous pouvez fermer cette fenêtre.'
    }
});
