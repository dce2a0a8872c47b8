/* The mezcla panel's texts in pt. */
Brisvane.textos({
  pt: {
    'mz.nav': 'Mistura',
    'mz.titulo': 'Misturar vozes e música',
    'mz.vacio': 'Aqui ajustam-se as duas faixas de uma separação de vozes e música. Separe uma gravação e abra-a a partir do resultado.',
    'mz.vista': 'Vista',
    'mz.alejar': 'Afastar',
    'mz.acercar': 'Aproximar',
    'mz.desplazar': 'Posição na gravação',
    'mz.ventana': '%s – %s de %s',
    'mz.ayuda': 'Clique numa forma de onda para juntar um ponto de volume; arraste-o para o mover, duplo clique para o retirar. Com o teclado: Enter junta um ponto, as setas movem-no, Delete retira-o, Tab passa ao seguinte.',
    'mz.v': 'Vozes',
    'mz.m': 'Música',
    'mz.volumen': 'Volume de %s',
    'mz.silenciar': 'Silenciar',
    'mz.solo': 'Solo',
    'mz.onda': 'Forma de onda de %s com %s pontos de volume',
    'mz.puntos': '%s pontos',
    'mz.punto': 'Ponto em %s: %s dB',
    'mz.exportar_titulo': 'Exportar',
    'mz.modo': 'Resultado',
    'mz.modo_mezcla': 'Uma mistura',
    'mz.modo_pistas': 'As duas faixas ajustadas',
    'mz.exportar': 'Exportar',
    'mz.cancelar': 'Cancelar',
    'mz.cancelando': 'A cancelar…',
    'mz.progreso': 'Progresso da exportação',
    'mz.hecho': 'Pronto: %s de áudio.',
    'mz.mostrar': 'Mostrar na pasta',
    'mz.cancelado': 'Exportação cancelada.',
    'mz.max_puntos': 'Cada faixa aceita no máximo 5000 pontos.'
  }
});
