/* The ia panel's texts in es. */
Brisvane.textos({
  es: {
    'ia.nav': 'Módulo de IA',
    'ia.titulo': 'Módulo de IA',
    'ia.explica': 'Separar voz y música, detectar el habla y seguir el ritmo con IA necesitan el módulo de IA. Se descarga una vez y funciona sin conexión.',
    'ia.estado': 'Estado:',
    'ia.listo': 'Instalado y listo',
    'ia.no_funciona': 'Instalado, pero no funciona en este ordenador',
    'ia.no_instalado': 'No instalado',
    'ia.comprobando': 'Comprobando…',
    'ia.instalando': 'Instalando…',
    'ia.instalar': 'Instalar el módulo de IA',
    'ia.reinstalar': 'Volver a instalar',
    'ia.cancelar': 'Cancelar',
    'ia.cancelando': 'Cancelando…',
    'ia.progreso': 'Progreso de la instalación',
    'ia.hecho': 'Módulo de IA instalado (versión %s).',
    'ia.hecho_no': 'El módulo se ha instalado (versión %s), pero la IA no puede funcionar en este ordenador.',
    'ia.fallo_red': 'No se ha podido instalar: no hay conexión con el servidor de Brisvane. Comprueba tu conexión a internet y vuelve a probar.',
    'ia.fallo_servidor': 'No se ha podido instalar: el servidor de Brisvane respondió con el error %s. Vuelve a probar más tarde.',
    'ia.fallo_sistema': 'El módulo de IA no está disponible para este sistema.',
    'ia.fallo_disco': 'No se ha podido instalar: no se puede escribir en el disco (¿está lleno?).'
  }
});
