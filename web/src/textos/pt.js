/* The page's own texts in pt (the panels add theirs). */
Brisvane.textos({
    pt: {
      'n.archivos': '%s ficheiros', 'n.archivos_1': '%s ficheiro', 'n.grupos': '%s grupos', 'n.grupos_1': '%s grupo',
      'nav.etiqueta': 'Secções',
      'nav.ayuda': 'Ajuda',
      'nav.salir': 'Sair',
      'err.red': 'Sem ligação ao Brisvane. Verifique se o programa continua aberto.',
      'err.http': 'O Brisvane respondeu com um erro (HTTP %s).',
      'err.respuesta': 'O Brisvane deu uma resposta que esta página não entende.',
      'err.cerrar': 'Fechar o aviso',
      'err.ir_ajustes': 'Abrir as definições',
      'modal.si': 'OK',
      'modal.no': 'Cancelar',
      'salir.confirmar': 'Há um trabalho em curso que será parado. Fechar o Brisvane mesmo assim?',
      'salir.si': 'Fechar o Brisvane',
      'trabajo.quedan': 'faltam cerca de %s',
      'trabajo.calculando': 'a calcular o tempo que falta',
      'trabajo.en_carpeta': 'Guardado em',
      'trabajo.mostrar_carpeta': 'Mostrar na pasta',
      'trabajo.guardados': 'Os resultados terminados antes do cancelamento foram mantidos: %s.',
      'trabajo.nada_guardado': 'Nenhum ficheiro foi mantido.',
      'ruta.no_encontrado': 'Não encontrado: %s.',
      'ruta.etiqueta': 'Caminho de um ficheiro', 'ruta.ph': 'ou escreva o caminho…', 'ruta.usar': 'Usar',
      'salir.hecho': 'O Brisvane fechou. Já pode fechar esta janela.'
    }
});
