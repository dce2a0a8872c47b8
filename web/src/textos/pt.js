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
      'trabajo.en_carpeta': 'Guardado em',
      'trabajo.mostrar_carpeta': 'Mostrar na pasta',
      'trabajo.guardados': 'Os resultados terminados antes do cancelamento foram mantidos: %s.',
      'trabajo.nada_guardado': 'Nenhum ficheiro foi mantido.',
      'ruta.no_encontrado': 'Não encontrado: %s.',
      'ruta.etiqueta': 'Caminho de um ficheiro', 'ruta.ph': 'ou escreva o caminho…', 'ruta.usar': 'Usar',
      'salir.hecho': 'O Brisvane fechou. Já pode fechar esta janela.',
    'entrada.titulo': 'Esta página precisa da ligação de entrada do Brisvane',
    'entrada.icono': 'O Brisvane só deixa entrar a página que ele próprio abre. Abra o Brisvane a partir do seu ícone: abre-se a janela dele ou o seu navegador.',
    'entrada.enlace': 'Se o iniciou sem janela nem navegador, abra a ligação que ele escreveu ao arrancar (%s): só serve uma vez.',
    'ruta.etiqueta_varias': 'Caminhos de ficheiros, um por linha',
    'ruta.ph_varias': 'ou escreva os caminhos, um por linha…',
    'ruta.etiqueta_carpeta': 'Caminho de uma pasta',
    'ruta.ph_carpeta': 'ou escreva o caminho da pasta…',
    'ruta.sin_dialogo': 'Escreva ou cole antes o caminho no campo dos caminhos.'
  }
});
