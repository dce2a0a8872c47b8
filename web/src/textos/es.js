/* The page's own texts in es (the panels add theirs). */
Brisvane.textos({
    es: {
      'n.archivos': '%s archivos', 'n.archivos_1': '%s archivo', 'n.grupos': '%s grupos', 'n.grupos_1': '%s grupo',
      'nav.etiqueta': 'Secciones',
      'nav.ayuda': 'Ayuda',
      'nav.salir': 'Salir',
      'err.red': 'No hay conexión con Brisvane. Comprueba que el programa sigue abierto.',
      'err.http': 'Brisvane ha respondido con un error (HTTP %s).',
      'err.respuesta': 'Brisvane ha dado una respuesta que esta página no entiende.',
      'err.cerrar': 'Cerrar el aviso',
      'err.ir_ajustes': 'Abrir los ajustes',
      'modal.si': 'Aceptar',
      'modal.no': 'Cancelar',
      'salir.confirmar': 'Hay un trabajo en marcha y se detendrá. ¿Cerrar Brisvane igualmente?',
      'salir.si': 'Cerrar Brisvane',
      'trabajo.quedan': 'quedan unos %s',
      'trabajo.calculando': 'calculando el tiempo que queda',
      'trabajo.en_carpeta': 'Guardado en',
      'trabajo.mostrar_carpeta': 'Mostrar en la carpeta',
      'trabajo.guardados': 'Se conservan los archivos terminados antes de cancelar: %s.',
      'trabajo.nada_guardado': 'No se ha conservado ningún archivo.',
      'ruta.no_encontrado': 'No se encuentra: %s.',
      'ruta.etiqueta': 'Ruta de un archivo', 'ruta.ph': 'o escribe la ruta…', 'ruta.usar': 'Usar',
      'salir.hecho': 'Brisvane se ha cerrado. Ya puedes cerrar esta ventana.'
    }
});
