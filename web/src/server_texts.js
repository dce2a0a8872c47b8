/* Texts the program sends (progress, end states, notices, drift lines, errors) in the page's language.
   The program speaks Spanish; each entry is its exact text, with %s standing for any text and %d for a number,
   and the text in the other languages with {1}, {2}… for what stood there and {1|one|other} for a noun that
   follows the count in field 1 by the language's plural rule. A part carried over that is itself
   a text of the program (the reason of a failed write) is translated too. A text the table does
   not know is shown as sent. */
(function () {
  'use strict';
  var B = window.Brisvane;
  var ENTRADAS = [];

  function escapar(s) { return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'); }

  function patron(es) {
    return new RegExp('^' + es.split(/(%s|%d)/).map(function (p) {
      if (p === '%s') return '([\\s\\S]*?)';
      if (p === '%d') return '(-?\\d+(?:[.,]\\d+)?)';
      return escapar(p);
    }).join('') + '$');
  }

  // servidor([[spanish, {en, fr, it, pt, de}], …]): adds entries; later ones are tried after earlier ones.
  function servidor(tabla) {
    tabla.forEach(function (e) { ENTRADAS.push({ es: e[0], re: patron(e[0]), t: e[1] }); });
  }

  // The entry whose pattern the text matches, with the captured parts, or null.
  function entradaDe(texto) {
    for (var i = 0; i < ENTRADAS.length; i++) {
      var m = ENTRADAS[i].re.exec(texto);
      if (m) return { entrada: ENTRADAS[i], partes: m.slice(1) };
    }
    return null;
  }

  // A file or a step joined to a text of the program ("<file>: <reason>", "<file> · <step>"): the known part is
  // said in the page's language around the name, which stays as sent; null when no part is known.
  function compuesto(texto, lengua) {
    var seps = [' · ', ': '];
    for (var k = 0; k < seps.length; k++) {
      var i = texto.indexOf(seps[k]);
      if (i <= 0) continue;
      var cabeza = texto.slice(0, i), cola = texto.slice(i + seps[k].length);
      var colaDicha = deServidor(cola, lengua), cabezaDicha = deServidor(cabeza, lengua);
      if (colaDicha === cola && cabezaDicha === cabeza) continue;
      var sep = (seps[k] === ': ' && lengua === 'fr') ? ' : ' : seps[k];
      return cabezaDicha + sep + colaDicha;
    }
    return null;
  }

  function deServidor(texto, lengua) {
    if (typeof texto !== 'string' || !texto) return texto;
    lengua = lengua || B.idioma();
    if (lengua === 'es') return texto;
    var e = entradaDe(texto);
    if (!e) { var c = compuesto(texto, lengua); return c === null ? texto : c; }
    if (!e.entrada.t[lengua]) return texto;
    // {N|one|other}: the word for the count in field N by the page language's plural rule ("1 fichier", "2 fichiers").
    var conPlural = e.entrada.t[lengua].replace(/\{(\d)\|([^|}]*)\|([^}]*)\}/g, function (_, i, uno, otros) {
      var n = Number(String(e.partes[Number(i) - 1] || '').replace(',', '.'));
      var forma = isFinite(n) && typeof Intl !== 'undefined' && Intl.PluralRules ? new Intl.PluralRules(lengua).select(n) : (n === 1 ? 'one' : 'other');
      return forma === 'one' ? uno : otros;
    });
    return conPlural.replace(/\{(\d)\}/g, function (_, i) {
      var parte = e.partes[Number(i) - 1];
      if (parte === undefined) return '';
      // A decimal the program wrote with a point or, in its Spanish sentences, a comma is said with the page
      // language's decimal sign ("0.75" in English, "0,75" in French).
      var d = /^(-?\d+)[.,](\d+)$/.exec(parte);
      if (d) return new Intl.NumberFormat(lengua, { minimumFractionDigits: d[2].length, maximumFractionDigits: d[2].length, useGrouping: false }).format(Number(d[1] + '.' + d[2]));
      return deServidor(parte, lengua);
    });
  }

  // filas([[spanish, en, fr, it, pt, de], …]): the same entries written as rows.
  function filas(lista) {
    servidor(lista.map(function (f) { return [f[0], { en: f[1], fr: f[2], it: f[3], pt: f[4], de: f[5] }]; }));
  }

  B.servidor = servidor;
  B.servidorFilas = filas;
  B.deServidor = deServidor;
  B.entradaDeServidor = entradaDe;

  // The program's own title of each dialog endpoint and the names of the file filters it shows (in its order;
  // the patterns stay the program's): what a dialog says when the panel gives no title of its own.
  var DIALOGOS = {
    '/api/choose_files': ['Elige los clips de una cámara o grabadora (Ctrl o Mayús para elegir varios)', ['Vídeo y audio', 'Todos los archivos']],
    '/api/color/elegir_ref': ['Elige las imágenes o vídeos de referencia', ['Vídeo, imágenes y audio', 'Todos los archivos']],
    '/api/choose_folder': ['Elige una carpeta con los clips de una cámara'],
    '/api/elegir_destino': ['Elige dónde guardar lo que cree Brisvane'],
    '/api/ajustes/carpeta': ['Elige la carpeta donde Brisvane guardará lo que crea'],
    '/api/musica/carpeta': ['Elige la carpeta donde guardas tu música (Artlist, etc.)']
  };

  // Opens the native dialog of `ruta` with its texts in the page's language: the panel's own title when it gives
  // one (cuerpo.titulo, already in that language), else the program's, and the filters' names, all said through
  // this table. Answers as B.api.post.
  B.dialogo = function (ruta, cuerpo) {
    var d = DIALOGOS[ruta] || [''];
    var c = {};
    Object.keys(cuerpo || {}).forEach(function (k) { c[k] = cuerpo[k]; });
    c.titulo = deServidor(c.titulo || d[0]);
    if (d[1]) c.filtros = d[1].map(function (n) { return deServidor(n); });
    return B.api.post(ruta, c).catch(function (e) { throw B.sinDialogo ? B.sinDialogo(e) : e; });
  };

  // Refusals and failures the API answers reach every panel through textoDeError.
  var textoDeError = B.textoDeError;
  B.textoDeError = function (e) {
    var texto = textoDeError(e);
    return e instanceof B.ErrorApi ? deServidor(texto) : texto;
  };

  servidor([
    // Progress and end states.
    ['Empezando…', { en: 'Starting…', fr: 'Démarrage…', it: 'Avvio…', pt: 'A começar…', de: 'Wird gestartet…' }],
    ['Leyendo %d archivos…', { en: 'Reading {1} {1|file|files}…', fr: 'Lecture de {1} {1|fichier|fichiers}…', it: 'Lettura di {1} file…', pt: 'A ler {1} {1|ficheiro|ficheiros}…', de: '{1} {1|Datei wird|Dateien werden} gelesen…' }],
    ['Leyendo archivos (%d/%d)', { en: 'Reading files ({1}/{2})', fr: 'Lecture des fichiers ({1}/{2})', it: 'Lettura dei file ({1}/{2})', pt: 'A ler ficheiros ({1}/{2})', de: 'Dateien werden gelesen ({1}/{2})' }],
    ['Extrayendo audio: %s', { en: 'Extracting audio: {1}', fr: 'Extraction du son : {1}', it: 'Estrazione dell’audio: {1}', pt: 'A extrair o áudio: {1}', de: 'Ton wird entnommen: {1}' }],
    ['Nada que comparar', { en: 'Nothing to compare', fr: 'Rien à comparer', it: 'Niente da confrontare', pt: 'Nada para comparar', de: 'Nichts zu vergleichen' }],
    ['Comparando audios (%d/%d)', { en: 'Comparing audio ({1}/{2})', fr: 'Comparaison des sons ({1}/{2})', it: 'Confronto degli audio ({1}/{2})', pt: 'A comparar áudios ({1}/{2})', de: 'Tonspuren werden verglichen ({1}/{2})' }],
    ['Midiendo el reloj de %s…', { en: 'Measuring the clock of {1}…', fr: 'Mesure de l’horloge de {1}…', it: 'Misura dell’orologio di {1}…', pt: 'A medir o relógio de {1}…', de: 'Uhr von {1} wird gemessen…' }],
    ['Creando copia corregida de %s…', { en: 'Making a corrected copy of {1}…', fr: 'Création d’une copie corrigée de {1}…', it: 'Creazione di una copia corretta di {1}…', pt: 'A criar uma cópia corrigida de {1}…', de: 'Korrigierte Kopie von {1} wird erstellt…' }],
    ['Sincronizando de nuevo con el audio corregido…', { en: 'Syncing again with the corrected audio…', fr: 'Nouvelle synchronisation avec le son corrigé…', it: 'Nuova sincronizzazione con l’audio corretto…', pt: 'A sincronizar de novo com o áudio corrigido…', de: 'Erneute Synchronisierung mit dem korrigierten Ton…' }],
    ['Montando la secuencia…', { en: 'Building the sequence…', fr: 'Montage de la séquence…', it: 'Montaggio della sequenza…', pt: 'A montar a sequência…', de: 'Sequenz wird aufgebaut…' }],
    ['Hecho. XML guardado en %s', { en: 'Done. XML saved in {1}', fr: 'Terminé. XML enregistré dans {1}', it: 'Fatto. XML salvato in {1}', pt: 'Feito. XML guardado em {1}', de: 'Fertig. XML gespeichert in {1}' }],
    ['Hecho.', { en: 'Done.', fr: 'Terminé.', it: 'Fatto.', pt: 'Feito.', de: 'Fertig.' }],
    ['Cancelado.', { en: 'Cancelled.', fr: 'Annulé.', it: 'Annullato.', pt: 'Cancelado.', de: 'Abgebrochen.' }],
    ['Algo ha fallado.', { en: 'Something went wrong.', fr: 'Quelque chose a échoué.', it: 'Qualcosa non è andato.', pt: 'Algo falhou.', de: 'Etwas ist schiefgegangen.' }],

    // Notices of the sync.
    ['«%s» podría ir en dos sitios (%s): su sonido se oye dos veces, como la misma música sonando dos veces, y no tiene otro sonido que lo decida. Se ha dejado sin colocar: colócalo a ojo.',
      { en: '“{1}” could go in two places ({2}): its sound is heard twice, like the same music playing twice, and it has no other sound to decide. It was left unplaced: place it by eye.',
        fr: '« {1} » pourrait aller à deux endroits ({2}) : son son s’entend deux fois, comme la même musique jouée deux fois, et aucun autre son ne permet de trancher. Il n’a pas été placé : placez-le à l’œil.',
        it: '«{1}» potrebbe andare in due punti ({2}): il suo suono si sente due volte, come la stessa musica suonata due volte, e non ha altro suono che decida. È stato lasciato senza posizione: collocalo a occhio.',
        pt: '«{1}» poderia ir em dois sítios ({2}): o seu som ouve-se duas vezes, como a mesma música a tocar duas vezes, e não tem outro som que decida. Ficou por colocar: coloque-o à vista.',
        de: '„{1}“ könnte an zwei Stellen liegen ({2}): Sein Ton ist zweimal zu hören, wie dieselbe Musik, die zweimal läuft, und kein anderer Ton entscheidet. Er wurde nicht platziert: Platzieren Sie ihn per Auge.' }],
    ['en la secuencia a %s o a %s', { en: 'in the sequence at {1} or at {2}', fr: 'dans la séquence à {1} ou à {2}', it: 'nella sequenza a {1} o a {2}', pt: 'na sequência a {1} ou a {2}', de: 'in der Sequenz bei {1} oder bei {2}' }],
    ['en «%s» a %s o a %s', { en: 'in “{1}” at {2} or at {3}', fr: 'dans « {1} » à {2} ou à {3}', it: 'in «{1}» a {2} o a {3}', pt: 'em «{1}» a {2} ou a {3}', de: 'in „{1}“ bei {2} oder bei {3}' }],
    ['Revisa a ojo la posición de %s: su sonido llega débil o con mucho eco y no se ha podido afinar (puede estar desplazado unas centésimas de segundo).',
      { en: 'Check the position of {1} by eye: its sound arrives weak or with much echo and could not be refined (it may be a few hundredths of a second off).',
        fr: 'Vérifiez à l’œil la position de {1} : son son arrive faible ou avec beaucoup d’écho et n’a pas pu être affiné (il peut être décalé de quelques centièmes de seconde).',
        it: 'Controlla a occhio la posizione di {1}: il suo suono arriva debole o con molta eco e non è stato possibile affinarlo (potrebbe essere spostato di qualche centesimo di secondo).',
        pt: 'Reveja à vista a posição de {1}: o seu som chega fraco ou com muito eco e não foi possível afiná-lo (pode estar deslocado alguns centésimos de segundo).',
        de: 'Prüfen Sie die Position von {1} per Auge: Sein Ton kommt schwach oder mit viel Hall an und konnte nicht verfeinert werden (er kann um einige Hundertstelsekunden versetzt sein).' }],
    ['Se ignoraron %d coincidencia(s) que no encajaban con el resto (pasa si suena la misma canción dos veces). Revisa a ojo los clips de música.',
      { en: '{1} match(es) that did not fit the rest were ignored (this happens when the same song plays twice). Check the music clips by eye.',
        fr: '{1} correspondance(s) incompatible(s) avec le reste ont été ignorée(s) (cela arrive quand la même chanson passe deux fois). Vérifiez les clips de musique à l’œil.',
        it: '{1} corrispondenza/e che non si accordava/no con il resto è/sono stata/e ignorata/e (succede se la stessa canzone suona due volte). Controlla a occhio le clip di musica.',
        pt: '{1} correspondência(s) que não encaixava(m) com o resto foi/foram ignorada(s) (acontece quando a mesma canção toca duas vezes). Reveja à vista os clips de música.',
        de: '{1} Übereinstimmung(en), die nicht zum Rest passte(n), wurde(n) übergangen (das passiert, wenn dasselbe Lied zweimal läuft). Prüfen Sie die Musikclips per Auge.' }],
    ['Se descartaron %d coincidencia(s) dudosas porque hacían solapar clips de la misma cámara.',
      { en: '{1} doubtful match(es) were dropped because they made clips of the same camera overlap.',
        fr: '{1} correspondance(s) douteuse(s) écartée(s) car elle(s) faisai(en)t se chevaucher des clips de la même caméra.',
        it: '{1} corrispondenza/e dubbia/e scartata/e perché faceva/no sovrapporre clip della stessa videocamera.',
        pt: '{1} correspondência(s) duvidosa(s) descartada(s) porque fazia(m) sobrepor clips da mesma câmara.',
        de: '{1} zweifelhafte Übereinstimmung(en) verworfen, weil Clips derselben Kamera sich überlappt hätten.' }],
    ['Archivo(s) con partes dañadas o cortadas (se ha aprovechado el audio que se podía leer): %s. Revísalos en el editor.',
      { en: 'File(s) with damaged or cut parts (the readable audio was used): {1}. Check them in the editor.',
        fr: 'Fichier(s) avec des parties endommagées ou coupées (le son lisible a été utilisé) : {1}. Vérifiez-les dans le logiciel de montage.',
        it: 'File con parti danneggiate o tagliate (è stato usato l’audio leggibile): {1}. Controllali nel programma di montaggio.',
        pt: 'Ficheiro(s) com partes danificadas ou cortadas (aproveitou-se o áudio legível): {1}. Reveja-os no editor.',
        de: 'Datei(en) mit beschädigten oder abgeschnittenen Teilen (der lesbare Ton wurde verwendet): {1}. Prüfen Sie sie im Schnittprogramm.' }],
    ['«%s» es una copia idéntica de «%s»: sobra uno de los dos.',
      { en: '“{1}” is an identical copy of “{2}”: one of the two is not needed.',
        fr: '« {1} » est une copie identique de « {2} » : l’un des deux est en trop.',
        it: '«{1}» è una copia identica di «{2}»: uno dei due è di troppo.',
        pt: '«{1}» é uma cópia idêntica de «{2}»: sobra um dos dois.',
        de: '„{1}“ ist eine identische Kopie von „{2}“: eine der beiden ist überflüssig.' }],
    ['Sin audio utilizable (van al final): %s',
      { en: 'No usable audio (placed at the end): {1}', fr: 'Sans son exploitable (placés à la fin) : {1}',
        it: 'Senza audio utilizzabile (vanno alla fine): {1}', pt: 'Sem áudio utilizável (vão para o fim): {1}',
        de: 'Kein brauchbarer Ton (ans Ende gestellt): {1}' }],
    ['%d clip(s) se han encontrado buscando su audio cerca de la hora de la cámara.',
      { en: '{1} clip(s) were found by searching their audio near the camera’s time.',
        fr: '{1} clip(s) trouvé(s) en cherchant leur son près de l’heure de la caméra.',
        it: '{1} clip trovata/e cercando l’audio vicino all’ora della videocamera.',
        pt: '{1} clip(s) encontrado(s) procurando o áudio perto da hora da câmara.',
        de: '{1} Clip(s) über ihren Ton in der Nähe der Kamerazeit gefunden.' }],
    ['%d clip(s) no tienen sonido en común con nadie y se han colocado por la hora de la cámara (morados, precisión aprox. ±1 s): ajústalos a ojo si hace falta.',
      { en: '{1} clip(s) share no sound with any other and were placed by the camera’s time (purple, about ±1 s): adjust them by eye if needed.',
        fr: '{1} clip(s) sans son commun avec les autres ont été placé(s) selon l’heure de la caméra (violets, environ ±1 s) : ajustez-les à l’œil si besoin.',
        it: '{1} clip non ha/hanno suono in comune con nessuno e sono state collocate con l’ora della videocamera (viola, circa ±1 s): regolale a occhio se serve.',
        pt: '{1} clip(s) não têm som em comum com nenhum outro e foram colocados pela hora da câmara (roxos, cerca de ±1 s): ajuste-os à vista se for preciso.',
        de: '{1} Clip(s) teilen mit keinem anderen Ton und wurden nach der Kamerazeit platziert (violett, etwa ±1 s): bei Bedarf per Auge anpassen.' }],
    ['Archivo(s) que no se han podido leer como vídeo o audio y se han dejado fuera: %s.',
      { en: 'File(s) that could not be read as video or audio and were left out: {1}.',
        fr: 'Fichier(s) illisible(s) comme vidéo ou son, laissé(s) de côté : {1}.',
        it: 'File non leggibili come video o audio, lasciati fuori: {1}.',
        pt: 'Ficheiro(s) que não se puderam ler como vídeo ou áudio e ficaram de fora: {1}.',
        de: 'Datei(en), die nicht als Video oder Ton gelesen werden konnten und ausgelassen wurden: {1}.' }],
    ['No hay espacio en el disco para las copias corregidas del audio (hacen falta %s GB). La secuencia se ha hecho sin corregir el reloj.',
      { en: 'There is no room on the disk for the corrected audio copies ({1} GB needed). The sequence was made without correcting the clock.',
        fr: 'Pas de place sur le disque pour les copies corrigées du son ({1} Go nécessaires). La séquence a été faite sans corriger l’horloge.',
        it: 'Non c’è spazio sul disco per le copie corrette dell’audio (servono {1} GB). La sequenza è stata fatta senza correggere l’orologio.',
        pt: 'Não há espaço no disco para as cópias corrigidas do áudio (são precisos {1} GB). A sequência foi feita sem corrigir o relógio.',
        de: 'Kein Platz auf der Festplatte für die korrigierten Tonkopien ({1} GB nötig). Die Sequenz wurde ohne Uhrkorrektur erstellt.' }],
    ['Se ha reutilizado la copia corregida que ya existía de %s (mismo ajuste).',
      { en: 'The existing corrected copy of {1} was reused (same correction).',
        fr: 'La copie corrigée existante de {1} a été réutilisée (même réglage).',
        it: 'È stata riutilizzata la copia corretta già esistente di {1} (stessa correzione).',
        pt: 'Reutilizou-se a cópia corrigida que já existia de {1} (mesmo ajuste).',
        de: 'Die vorhandene korrigierte Kopie von {1} wurde wiederverwendet (gleiche Korrektur).' }],
    ['%s se adelanta %s s por hora respecto a las cámaras: se ha usado una copia corregida (tu archivo original no se ha tocado).',
      { en: '{1} runs {2} s per hour fast against the cameras: a corrected copy was used (your original file was not touched).',
        fr: '{1} avance de {2} s par heure par rapport aux caméras : une copie corrigée a été utilisée (votre fichier d’origine n’a pas été modifié).',
        it: '{1} va avanti di {2} s all’ora rispetto alle videocamere: è stata usata una copia corretta (il file originale non è stato toccato).',
        pt: '{1} adianta-se {2} s por hora em relação às câmaras: usou-se uma cópia corrigida (o seu ficheiro original não foi tocado).',
        de: '{1} geht gegenüber den Kameras {2} s pro Stunde vor: eine korrigierte Kopie wurde verwendet (Ihre Originaldatei blieb unberührt).' }],
    ['%s se retrasa %s s por hora respecto a las cámaras: se ha usado una copia corregida (tu archivo original no se ha tocado).',
      { en: '{1} runs {2} s per hour slow against the cameras: a corrected copy was used (your original file was not touched).',
        fr: '{1} retarde de {2} s par heure par rapport aux caméras : une copie corrigée a été utilisée (votre fichier d’origine n’a pas été modifié).',
        it: '{1} va indietro di {2} s all’ora rispetto alle videocamere: è stata usata una copia corretta (il file originale non è stato toccato).',
        pt: '{1} atrasa-se {2} s por hora em relação às câmaras: usou-se uma cópia corrigida (o seu ficheiro original não foi tocado).',
        de: '{1} geht gegenüber den Kameras {2} s pro Stunde nach: eine korrigierte Kopie wurde verwendet (Ihre Originaldatei blieb unberührt).' }],
    ['Se midió un desfase de reloj en las grabadoras, pero al corregirlo sincronizaban peor, así que se ha usado el audio original.',
      { en: 'A clock drift was measured on the recorders, but corrected they synced worse, so the original audio was used.',
        fr: 'Un décalage d’horloge a été mesuré sur les enregistreurs, mais corrigés ils se synchronisaient moins bien : le son d’origine a été utilisé.',
        it: 'È stata misurata una deriva dell’orologio nei registratori, ma correggendola si sincronizzavano peggio: è stato usato l’audio originale.',
        pt: 'Mediu-se um desvio de relógio nos gravadores, mas ao corrigi-lo sincronizavam pior, por isso usou-se o áudio original.',
        de: 'Bei den Rekordern wurde eine Uhrabweichung gemessen, korrigiert synchronisierten sie aber schlechter, daher wurde der Originalton verwendet.' }],
    ['No se pudo corregir el reloj de las grabadoras (%s). La secuencia usa el audio original.',
      { en: 'The recorders’ clock could not be corrected ({1}). The sequence uses the original audio.',
        fr: 'L’horloge des enregistreurs n’a pas pu être corrigée ({1}). La séquence utilise le son d’origine.',
        it: 'Non è stato possibile correggere l’orologio dei registratori ({1}). La sequenza usa l’audio originale.',
        pt: 'Não foi possível corrigir o relógio dos gravadores ({1}). A sequência usa o áudio original.',
        de: 'Die Uhr der Rekorder konnte nicht korrigiert werden ({1}). Die Sequenz verwendet den Originalton.' }],

    // Refusals and failures.
    ['Añade al menos dos archivos para sincronizar.', { en: 'Add at least two files to sync.', fr: 'Ajoutez au moins deux fichiers à synchroniser.', it: 'Aggiungi almeno due file da sincronizzare.', pt: 'Adicione pelo menos dois ficheiros para sincronizar.', de: 'Fügen Sie mindestens zwei Dateien zum Synchronisieren hinzu.' }],
    ['Ya hay una sincronización en marcha.', { en: 'A sync is already running.', fr: 'Une synchronisation est déjà en cours.', it: 'C’è già una sincronizzazione in corso.', pt: 'Já há uma sincronização em curso.', de: 'Es läuft bereits eine Synchronisierung.' }],
    ['La velocidad de fotogramas elegida no es válida.', { en: 'The chosen frame rate is not valid.', fr: 'La fréquence d’images choisie n’est pas valide.', it: 'La frequenza dei fotogrammi scelta non è valida.', pt: 'A taxa de fotogramas escolhida não é válida.', de: 'Die gewählte Bildrate ist ungültig.' }],
    ['El nombre de la boda no es válido.', { en: 'The wedding’s name is not valid.', fr: 'Le nom du mariage n’est pas valide.', it: 'Il nome del matrimonio non è valido.', pt: 'O nome do casamento não é válido.', de: 'Der Name der Hochzeit ist ungültig.' }],
    ['Los archivos elegidos no son válidos.', { en: 'The chosen files are not valid.', fr: 'Les fichiers choisis ne sont pas valides.', it: 'I file scelti non sono validi.', pt: 'Os ficheiros escolhidos não são válidos.', de: 'Die gewählten Dateien sind ungültig.' }],
    ['El nombre de uno de los archivos elegidos tiene caracteres de control: cámbiale el nombre y vuelve a añadirlo.',
      { en: 'The name of one of the chosen files holds control characters: rename it and add it again.',
        fr: 'Le nom d’un des fichiers choisis contient des caractères de contrôle : renommez-le et ajoutez-le à nouveau.',
        it: 'Il nome di uno dei file scelti contiene caratteri di controllo: rinominalo e aggiungilo di nuovo.',
        pt: 'O nome de um dos ficheiros escolhidos tem caracteres de controlo: mude-lhe o nome e volte a adicioná-lo.',
        de: 'Der Name einer der gewählten Dateien enthält Steuerzeichen: benennen Sie sie um und fügen Sie sie erneut hinzu.' }],
    ['No hay vídeos ni audios que pueda leer.', { en: 'There are no videos or audio files I can read.', fr: 'Aucune vidéo ni aucun son que je puisse lire.', it: 'Non ci sono video né audio che io possa leggere.', pt: 'Não há vídeos nem áudios que eu consiga ler.', de: 'Keine lesbaren Videos oder Tondateien.' }],
    ['En esa carpeta no hay vídeos ni audios que pueda leer.', { en: 'That folder holds no videos or audio files I can read.', fr: 'Ce dossier ne contient aucune vidéo ni aucun son que je puisse lire.', it: 'In quella cartella non ci sono video né audio che io possa leggere.', pt: 'Nessa pasta não há vídeos nem áudios que eu consiga ler.', de: 'In diesem Ordner gibt es keine lesbaren Videos oder Tondateien.' }],
    ['En esa carpeta no se puede escribir. Elige otra.', { en: 'That folder cannot be written to. Choose another one.', fr: 'Impossible d’écrire dans ce dossier. Choisissez-en un autre.', it: 'In quella cartella non si può scrivere. Scegline un’altra.', pt: 'Não é possível escrever nessa pasta. Escolha outra.', de: 'In diesen Ordner kann nicht geschrieben werden. Wählen Sie einen anderen.' }],
    ['Espera a que termine lo que está en marcha.', { en: 'Wait until what is running has finished.', fr: 'Attendez la fin de ce qui est en cours.', it: 'Aspetta che finisca ciò che è in corso.', pt: 'Espere que termine o que está em curso.', de: 'Warten Sie, bis die laufende Arbeit fertig ist.' }],
    ['Falta ffmpeg. Abre «Instalar requisitos» y vuelve a intentarlo.', { en: 'ffmpeg is missing. Open “Install requirements” and try again.', fr: 'ffmpeg manque. Ouvrez « Installer les prérequis » et réessayez.', it: 'Manca ffmpeg. Apri «Installa requisiti» e riprova.', pt: 'Falta o ffmpeg. Abra «Instalar requisitos» e tente de novo.', de: 'ffmpeg fehlt. Öffnen Sie „Voraussetzungen installieren“ und versuchen Sie es erneut.' }],
    ['La sincronización no está disponible en esta versión.', { en: 'Syncing is not available in this version.', fr: 'La synchronisation n’est pas disponible dans cette version.', it: 'La sincronizzazione non è disponibile in questa versione.', pt: 'A sincronização não está disponível nesta versão.', de: 'Die Synchronisierung ist in dieser Version nicht verfügbar.' }],
    ['No he podido guardar los ajustes en %s.', { en: 'I could not save the settings in {1}.', fr: 'Impossible d’enregistrer les réglages dans {1}.', it: 'Non sono riuscito a salvare le impostazioni in {1}.', pt: 'Não consegui guardar as definições em {1}.', de: 'Die Einstellungen konnten nicht in {1} gespeichert werden.' }],
    ['No he podido escribir «%s»: %s.', { en: 'I could not write “{1}”: {2}.', fr: 'Impossible d’écrire « {1} » : {2}.', it: 'Non sono riuscito a scrivere «{1}»: {2}.', pt: 'Não consegui escrever «{1}»: {2}.', de: '„{1}“ konnte nicht geschrieben werden: {2}.' }],
    ['No he podido leer «%s»: %s.', { en: 'I could not read “{1}”: {2}.', fr: 'Impossible de lire « {1} » : {2}.', it: 'Non sono riuscito a leggere «{1}»: {2}.', pt: 'Não consegui ler «{1}»: {2}.', de: '„{1}“ konnte nicht gelesen werden: {2}.' }],
    ['no hay permiso para leerlo', { en: 'there is no permission to read it', fr: 'pas d’autorisation de le lire', it: 'non c’è il permesso di leggerlo', pt: 'não há permissão para o ler', de: 'keine Berechtigung, sie zu lesen' }],
    ['es una carpeta, no un archivo', { en: 'it is a folder, not a file', fr: 'c’est un dossier, pas un fichier', it: 'è una cartella, non un file', pt: 'é uma pasta, não um ficheiro', de: 'es ist ein Ordner, keine Datei' }],
    ['el disco ha dado un error al leer', { en: 'the disk gave an error while reading', fr: 'le disque a renvoyé une erreur de lecture', it: 'il disco ha dato un errore in lettura', pt: 'o disco deu um erro ao ler', de: 'die Festplatte hat beim Lesen einen Fehler gemeldet' }],
    ['no queda memoria libre', { en: 'there is no free memory left', fr: 'il ne reste plus de mémoire libre', it: 'non c’è più memoria libera', pt: 'não resta memória livre', de: 'es ist kein freier Speicher mehr übrig' }],
    ['no queda espacio en el disco', { en: 'the disk is full', fr: 'le disque est plein', it: 'il disco è pieno', pt: 'o disco está cheio', de: 'die Festplatte ist voll' }],
    ['la carpeta ya no existe', { en: 'the folder no longer exists', fr: 'le dossier n’existe plus', it: 'la cartella non esiste più', pt: 'a pasta já não existe', de: 'der Ordner existiert nicht mehr' }],
    ['no hay permiso para escribir en esa carpeta', { en: 'there is no permission to write in that folder', fr: 'pas d’autorisation d’écrire dans ce dossier', it: 'non c’è il permesso di scrivere in quella cartella', pt: 'não há permissão para escrever nessa pasta', de: 'keine Berechtigung, in diesen Ordner zu schreiben' }],
    ['el disco sólo se puede leer', { en: 'the disk is read-only', fr: 'le disque est en lecture seule', it: 'il disco è di sola lettura', pt: 'o disco é só de leitura', de: 'die Festplatte ist schreibgeschützt' }],
    ['el archivo es demasiado grande para ese disco', { en: 'the file is too large for that disk', fr: 'le fichier est trop grand pour ce disque', it: 'il file è troppo grande per quel disco', pt: 'o ficheiro é demasiado grande para esse disco', de: 'die Datei ist zu groß für diese Festplatte' }],
    ['ya hay una carpeta con ese nombre', { en: 'there is a folder of that name', fr: 'un dossier porte déjà ce nom', it: 'c’è già una cartella con quel nome', pt: 'já há uma pasta com esse nome', de: 'es gibt schon einen Ordner mit diesem Namen' }],
    ['el nombre es demasiado largo', { en: 'the name is too long', fr: 'le nom est trop long', it: 'il nome è troppo lungo', pt: 'o nome é demasiado longo', de: 'der Name ist zu lang' }],
    ['el disco ha dado un error al escribir', { en: 'the disk reported an error while writing', fr: 'le disque a signalé une erreur d’écriture', it: 'il disco ha dato un errore in scrittura', pt: 'o disco deu um erro ao escrever', de: 'die Festplatte meldete einen Schreibfehler' }],
    ['el sistema no lo ha permitido (error %d)', { en: 'the system did not allow it (error {1})', fr: 'le système ne l’a pas permis (erreur {1})', it: 'il sistema non l’ha permesso (errore {1})', pt: 'o sistema não o permitiu (erro {1})', de: 'das System hat es nicht erlaubt (Fehler {1})' }],
    ['Abre Brisvane desde su icono.', { en: 'Open Brisvane from its icon.', fr: 'Ouvrez Brisvane depuis son icône.', it: 'Apri Brisvane dalla sua icona.', pt: 'Abra o Brisvane a partir do seu ícone.', de: 'Öffnen Sie Brisvane über sein Symbol.' }],

    // The AI add-on without its trained models.
    ['El módulo de IA está instalado, pero le falta el modelo de separación: pon «04573f0d.json» y «04573f0d.safetensors» (o «htdemucs»), hechos con tools/convert_demucs.py, en la carpeta «%s»',
      { en: 'The AI add-on is installed, but it lacks the separation model: put “04573f0d.json” and “04573f0d.safetensors” (or “htdemucs”), made with tools/convert_demucs.py, in the folder “{1}”',
        fr: 'Le module d’IA est installé, mais il lui manque le modèle de séparation : placez « 04573f0d.json » et « 04573f0d.safetensors » (ou « htdemucs »), créés avec tools/convert_demucs.py, dans le dossier « {1} »',
        it: 'Il modulo IA è installato, ma gli manca il modello di separazione: metti «04573f0d.json» e «04573f0d.safetensors» (o «htdemucs»), creati con tools/convert_demucs.py, nella cartella «{1}»',
        pt: 'O módulo de IA está instalado, mas falta-lhe o modelo de separação: ponha «04573f0d.json» e «04573f0d.safetensors» (ou «htdemucs»), feitos com tools/convert_demucs.py, na pasta «{1}»',
        de: 'Das KI-Modul ist installiert, aber ihm fehlt das Trennmodell: Legen Sie „04573f0d.json“ und „04573f0d.safetensors“ (oder „htdemucs“), erstellt mit tools/convert_demucs.py, in den Ordner „{1}“' }],
    ['El módulo de IA está instalado, pero le falta el modelo de habla: pon «panns_cnn10.safetensors», hecho con tools/convert_cnn10.py, en la carpeta «%s»',
      { en: 'The AI add-on is installed, but it lacks the speech model: put “panns_cnn10.safetensors”, made with tools/convert_cnn10.py, in the folder “{1}”',
        fr: 'Le module d’IA est installé, mais il lui manque le modèle de parole : placez « panns_cnn10.safetensors », créé avec tools/convert_cnn10.py, dans le dossier « {1} »',
        it: 'Il modulo IA è installato, ma gli manca il modello del parlato: metti «panns_cnn10.safetensors», creato con tools/convert_cnn10.py, nella cartella «{1}»',
        pt: 'O módulo de IA está instalado, mas falta-lhe o modelo de fala: ponha «panns_cnn10.safetensors», feito com tools/convert_cnn10.py, na pasta «{1}»',
        de: 'Das KI-Modul ist installiert, aber ihm fehlt das Sprachmodell: Legen Sie „panns_cnn10.safetensors“, erstellt mit tools/convert_cnn10.py, in den Ordner „{1}“' }],
    ['El módulo de IA está instalado, pero le falta el modelo de ritmo: pon «beat_this_final0.safetensors» y «beat_this_final0.json», hechos con tools/convert_beat_this.py, en la carpeta «%s»',
      { en: 'The AI add-on is installed, but it lacks the beat model: put “beat_this_final0.safetensors” and “beat_this_final0.json”, made with tools/convert_beat_this.py, in the folder “{1}”',
        fr: 'Le module d’IA est installé, mais il lui manque le modèle de rythme : placez « beat_this_final0.safetensors » et « beat_this_final0.json », créés avec tools/convert_beat_this.py, dans le dossier « {1} »',
        it: 'Il modulo IA è installato, ma gli manca il modello del ritmo: metti «beat_this_final0.safetensors» e «beat_this_final0.json», creati con tools/convert_beat_this.py, nella cartella «{1}»',
        pt: 'O módulo de IA está instalado, mas falta-lhe o modelo de ritmo: ponha «beat_this_final0.safetensors» e «beat_this_final0.json», feitos com tools/convert_beat_this.py, na pasta «{1}»',
        de: 'Das KI-Modul ist installiert, aber ihm fehlt das Taktmodell: Legen Sie „beat_this_final0.safetensors“ und „beat_this_final0.json“, erstellt mit tools/convert_beat_this.py, in den Ordner „{1}“' }],
    ['Cómo convertir los modelos y dónde ponerlos: README.md, sección «Modelos del módulo de IA»',
      { en: 'How to convert the models and where to put them: README.md, section “Modelos del módulo de IA”',
        fr: 'Comment convertir les modèles et où les placer : README.md, section « Modelos del módulo de IA »',
        it: 'Come convertire i modelli e dove metterli: README.md, sezione «Modelos del módulo de IA»',
        pt: 'Como converter os modelos e onde pô-los: README.md, secção «Modelos del módulo de IA»',
        de: 'Wie die Modelle umgewandelt werden und wohin sie gehören: README.md, Abschnitt „Modelos del módulo de IA“' }],
    ['%s. Sin él no se pueden tratar los diálogos: se ha ajustado el volumen final y nada más.',
      { en: '{1}. Without it the dialogue cannot be treated: only the final loudness was adjusted.',
        fr: '{1}. Sans lui, les dialogues ne peuvent pas être traités : seul le volume final a été ajusté.',
        it: '{1}. Senza di esso i dialoghi non si possono trattare: è stato regolato solo il volume finale.',
        pt: '{1}. Sem ele não se podem tratar os diálogos: ajustou-se só o volume final.',
        de: '{1}. Ohne es können die Dialoge nicht bearbeitet werden: nur die Endlautstärke wurde angepasst.' }]
  ]);
})();
