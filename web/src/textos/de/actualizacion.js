/* The actualizacion panel's texts in de. */
Brisvane.textos({
  de: {
    'act.nav': 'Updates',
    'act.titulo': 'Updates',
    'act.comprobando': 'Suche nach neuen Versionen…',
    'act.tienes': 'Du hast Version %s, die neueste veröffentlichte.',
    'act.hay': 'Eine neue Version von Brisvane ist da: %s (du hast %s).',
    'act.error': 'Es konnte nicht geprüft werden, ob es eine neue Version gibt: %s',
    'act.notas': 'Neuigkeiten',
    'act.instalar': 'Version %s installieren',
    'act.cierre': 'Zum Abschluss schließt sich Brisvane von selbst und die neue Version öffnet sich.',
    'act.no_sola': 'Diese Kopie kann sich nicht selbst aktualisieren: Lade die neue Version von der Download-Seite.',
    'act.descarga': 'Download-Seite',
    'act.buscar': 'Jetzt suchen',
    'act.cancelar': 'Abbrechen',
    'act.progreso': 'Fortschritt des Updates',
    'act.hecho': 'Version %s installiert. Brisvane schließt sich jetzt, um abzuschließen; die neue Version öffnet sich.',
    'act.fallo': 'Die neue Version konnte nicht installiert werden: %s',
    'act.aviso': 'Eine neue Version von Brisvane ist da: %s.',
    'act.ver': 'Update ansehen',
    'act.no_ofrecidas': 'Auf diesem System werden keine Aktualisierungen angeboten: Neue Versionen werden von Hand installiert.',
    'act.cancelando': 'Wird abgebrochen…'
  }
});
