/* The actualizacion panel's texts in es. */
Brisvane.textos({
  es: {
    'act.nav': 'Actualizaciones',
    'act.titulo': 'Actualizaciones',
    'act.comprobando': 'Buscando versiones nuevas…',
    'act.tienes': 'Tienes la versión %s, la última publicada.',
    'act.hay': 'Hay una versión nueva de Brisvane: %s (tienes la %s).',
    'act.error': 'No se ha podido comprobar si hay una versión nueva: %s',
    'act.notas': 'Novedades',
    'act.instalar': 'Instalar la versión %s',
    'act.cierre': 'Para terminar, Brisvane se cerrará solo y se abrirá la versión nueva.',
    'act.no_sola': 'Esta copia no se puede actualizar sola: descarga la versión nueva desde la página de descarga.',
    'act.descarga': 'Página de descarga',
    'act.buscar': 'Buscar ahora',
    'act.cancelar': 'Cancelar',
    'act.progreso': 'Progreso de la actualización',
    'act.hecho': 'Versión %s instalada. Brisvane se cierra ahora para terminar; se abrirá la versión nueva.',
    'act.fallo': 'No se ha podido instalar la versión nueva: %s',
    'act.aviso': 'Hay una versión nueva de Brisvane: %s.',
    'act.ver': 'Ver la actualización',
    'act.no_ofrecidas': 'En este sistema no se ofrecen actualizaciones: las versiones nuevas se instalan a mano.',
    'act.cancelando': 'Cancelando…'
  }
});
