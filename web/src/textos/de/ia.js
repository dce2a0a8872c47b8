/* The ia panel's texts in de. */
Brisvane.textos({
  de: {
    'ia.nav': 'KI-Modul',
    'ia.titulo': 'KI-Modul',
    'ia.explica': 'Stimme und Musik trennen, Sprache erkennen und den Takt per KI verfolgen brauchen das KI-Modul. Es wird einmal geladen und arbeitet offline.',
    'ia.estado': 'Status:',
    'ia.listo': 'Installiert und bereit',
    'ia.no_funciona': 'Installiert, aber es läuft auf diesem Computer nicht',
    'ia.no_instalado': 'Nicht installiert',
    'ia.comprobando': 'Wird geprüft…',
    'ia.instalando': 'Wird installiert…',
    'ia.instalar': 'KI-Modul installieren',
    'ia.reinstalar': 'Neu installieren',
    'ia.cancelar': 'Abbrechen',
    'ia.cancelando': 'Wird abgebrochen…',
    'ia.progreso': 'Fortschritt der Installation',
    'ia.hecho': 'KI-Modul installiert (Version %s).',
    'ia.hecho_no': 'Das Modul wurde installiert (Version %s), aber die KI kann auf diesem Computer nicht laufen.',
    'ia.fallo_red': 'Installation nicht möglich: keine Verbindung zum Brisvane-Server. Prüfen Sie Ihre Internetverbindung und versuchen Sie es erneut.',
    'ia.fallo_servidor': 'Installation nicht möglich: Der Brisvane-Server antwortete mit Fehler %s. Versuchen Sie es später erneut.',
    'ia.fallo_sistema': 'Das KI-Modul ist für dieses System nicht verfügbar.',
    'ia.fallo_disco': 'Installation nicht möglich: Auf die Festplatte kann nicht geschrieben werden (ist sie voll?).'
  }
});
