/* The actualizacion panel's texts in pt. */
Brisvane.textos({
  pt: {
    'act.nav': 'Atualizações',
    'act.titulo': 'Atualizações',
    'act.comprobando': 'A procurar versões novas…',
    'act.tienes': 'Tem a versão %s, a última publicada.',
    'act.hay': 'Há uma versão nova do Brisvane: %s (tem a %s).',
    'act.error': 'Não foi possível verificar se há uma versão nova: %s',
    'act.notas': 'Novidades',
    'act.instalar': 'Instalar a versão %s',
    'act.cierre': 'Para terminar, o Brisvane fecha-se sozinho e abre-se a versão nova.',
    'act.no_sola': 'Esta cópia não se pode atualizar sozinha: descarregue a versão nova na página de transferências.',
    'act.descarga': 'Página de transferências',
    'act.buscar': 'Procurar agora',
    'act.cancelar': 'Cancelar',
    'act.progreso': 'Progresso da atualização',
    'act.hecho': 'Versão %s instalada. O Brisvane fecha-se agora para terminar; abrir-se-á a versão nova.',
    'act.fallo': 'Não foi possível instalar a versão nova: %s',
    'act.aviso': 'Há uma versão nova do Brisvane: %s.',
    'act.ver': 'Ver a atualização',
    'act.no_ofrecidas': 'Neste sistema não se oferecem atualizações: as versões novas instalam-se à mão.',
    'act.cancelando': 'A cancelar…'
  }
});
