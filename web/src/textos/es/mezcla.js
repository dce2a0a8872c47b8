/* The mezcla panel's texts in es. */
Brisvane.textos({
  es: {
    'mz.nav': 'Mezcla',
    'mz.titulo': 'Mezclar voces y música',
    'mz.vacio': 'Aquí se ajustan las dos pistas de una separación de voces y música. Separa una grabación y ábrela desde su resultado.',
    'mz.vista': 'Vista',
    'mz.alejar': 'Alejar',
    'mz.acercar': 'Acercar',
    'mz.desplazar': 'Posición en la grabación',
    'mz.ventana': '%s – %s de %s',
    'mz.ayuda': 'Haz clic en una onda para añadir un punto de volumen; arrástralo para moverlo, doble clic para quitarlo. Con el teclado: Intro añade un punto, las flechas lo mueven, Supr lo quita, Tab pasa al siguiente.',
    'mz.v': 'Voces',
    'mz.m': 'Música',
    'mz.volumen': 'Volumen de %s',
    'mz.silenciar': 'Silenciar',
    'mz.solo': 'Solo',
    'mz.onda': 'Onda de %s con %s puntos de volumen',
    'mz.puntos': '%s puntos',
    'mz.punto': 'Punto en %s: %s dB',
    'mz.exportar_titulo': 'Exportar',
    'mz.modo': 'Resultado',
    'mz.modo_mezcla': 'Una mezcla',
    'mz.modo_pistas': 'Las dos pistas ajustadas',
    'mz.exportar': 'Exportar',
    'mz.cancelar': 'Cancelar',
    'mz.cancelando': 'Cancelando…',
    'mz.progreso': 'Progreso de la exportación',
    'mz.hecho': 'Listo: %s de audio.',
    'mz.mostrar': 'Mostrar en la carpeta',
    'mz.cancelado': 'Exportación cancelada.',
    'mz.max_puntos': 'Cada pista admite como mucho 5000 puntos.'
  }
});
