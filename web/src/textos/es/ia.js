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
    'ia.hecho_no': 'El módulo se ha instalado (versión %s), pero la IA no puede funcionar en este ordenador.'
  }
});
