/* The ia panel's texts in fr. */
Brisvane.textos({
  fr: {
    'ia.nav': 'Module d’IA',
    'ia.titulo': 'Module d’IA',
    'ia.explica': 'Séparer voix et musique, détecter la parole et suivre le rythme par IA demandent le module d’IA. Il se télécharge une fois et fonctionne hors ligne.',
    'ia.estado': 'État :',
    'ia.listo': 'Installé et prêt',
    'ia.no_funciona': 'Installé, mais il ne fonctionne pas sur cet ordinateur',
    'ia.no_instalado': 'Non installé',
    'ia.comprobando': 'Vérification…',
    'ia.instalando': 'Installation…',
    'ia.instalar': 'Installer le module d’IA',
    'ia.reinstalar': 'Réinstaller',
    'ia.cancelar': 'Annuler',
    'ia.cancelando': 'Annulation…',
    'ia.progreso': 'Progression de l’installation',
    'ia.hecho': 'Module d’IA installé (version %s).',
    'ia.hecho_no': 'Le module a été installé (version %s), mais l’IA ne peut pas fonctionner sur cet ordinateur.',
    'ia.fallo_red': 'Installation impossible : pas de connexion au serveur de Brisvane. Vérifiez votre connexion internet et réessayez.',
    'ia.fallo_servidor': 'Installation impossible : le serveur de Brisvane a répondu par l’erreur %s. Réessayez plus tard.',
    'ia.fallo_sistema': 'Le module d’IA n’est pas disponible pour ce système.',
    'ia.fallo_disco': 'Installation impossible : impossible d’écrire sur le disque (est-il plein ?).'
  }
});
