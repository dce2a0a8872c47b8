/* The ia panel's texts in pt. */
Brisvane.textos({
  pt: {
    'ia.nav': 'Módulo de IA',
    'ia.titulo': 'Módulo de IA',
    'ia.explica': 'Separar voz e música, detetar a fala e seguir o ritmo com IA precisam do módulo de IA. Descarrega-se uma vez e funciona sem ligação.',
    'ia.estado': 'Estado:',
    'ia.listo': 'Instalado e pronto',
    'ia.no_funciona': 'Instalado, mas não funciona neste computador',
    'ia.no_instalado': 'Não instalado',
    'ia.comprobando': 'A verificar…',
    'ia.instalando': 'A instalar…',
    'ia.instalar': 'Instalar o módulo de IA',
    'ia.reinstalar': 'Instalar de novo',
    'ia.cancelar': 'Cancelar',
    'ia.cancelando': 'A cancelar…',
    'ia.progreso': 'Progresso da instalação',
    'ia.hecho': 'Módulo de IA instalado (versão %s).',
    'ia.hecho_no': 'O módulo foi instalado (versão %s), mas a IA não pode funcionar neste computador.',
    'ia.fallo_red': 'Não foi possível instalar: não há ligação ao servidor do Brisvane. Verifique a ligação à internet e tente de novo.',
    'ia.fallo_servidor': 'Não foi possível instalar: o servidor do Brisvane respondeu com o erro %s. Tente de novo mais tarde.',
    'ia.fallo_sistema': 'O módulo de IA não está disponível para este sistema.',
    'ia.fallo_disco': 'Não foi possível instalar: não é possível escrever no disco (está cheio?).'
  }
});
