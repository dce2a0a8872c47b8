/* The ia panel's texts in en. */
Brisvane.textos({
  en: {
    'ia.nav': 'AI add-on',
    'ia.titulo': 'AI add-on',
    'ia.explica': 'Separating voice and music, detecting speech and AI beat tracking need the AI add-on. It downloads once and works offline.',
    'ia.estado': 'Status:',
    'ia.listo': 'Installed and ready',
    'ia.no_funciona': 'Installed, but it does not work on this computer',
    'ia.no_instalado': 'Not installed',
    'ia.comprobando': 'Checking…',
    'ia.instalando': 'Installing…',
    'ia.instalar': 'Install the AI add-on',
    'ia.reinstalar': 'Install again',
    'ia.cancelar': 'Cancel',
    'ia.cancelando': 'Cancelling…',
    'ia.progreso': 'Installation progress',
    'ia.hecho': 'AI add-on installed (version %s).',
    'ia.hecho_no': 'The add-on was installed (version %s), but AI cannot run on this computer.',
    'ia.fallo_red': 'Could not install: there is no connection to the Brisvane server. Check your internet connection and try again.',
    'ia.fallo_servidor': 'Could not install: the Brisvane server answered with error %s. Try again later.',
    'ia.fallo_sistema': 'The AI add-on is not available for this system.',
    'ia.fallo_disco': 'Could not install: the disk cannot be written to (is it full?).'
  }
});
