/* The actualizacion panel's texts in en. */
Brisvane.textos({
  en: {
    'act.nav': 'Updates',
    'act.titulo': 'Updates',
    'act.comprobando': 'Looking for new versions…',
    'act.tienes': 'You have version %s, the latest published.',
    'act.hay': 'A new version of Brisvane is out: %s (you have %s).',
    'act.error': 'Could not check for a new version: %s',
    'act.notas': 'What is new',
    'act.instalar': 'Install version %s',
    'act.cierre': 'To finish, Brisvane will close by itself and the new version will open.',
    'act.no_sola': 'This copy cannot update itself: download the new version from the download page.',
    'act.descarga': 'Download page',
    'act.buscar': 'Check now',
    'act.cancelar': 'Cancel',
    'act.progreso': 'Update progress',
    'act.hecho': 'Version %s installed. Brisvane is closing now to finish; the new version will open.',
    'act.fallo': 'The new version could not be installed: %s',
    'act.aviso': 'A new version of Brisvane is out: %s.',
    'act.ver': 'See the update',
    'act.no_ofrecidas': 'Updates are not offered on this system: new versions are installed by hand.',
    'act.cancelando': 'Cancelling…'
  }
});
