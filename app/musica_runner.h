// The music tool job: the wedding's music and loose files analysed, the user's song folder read,
// suggestions for every piece; and the music markers of the last sync's variant timeline.
#pragma once
#include <string>

#include "base/json.h"
#include "base/threads.h"
#include "exporter/markers.h"

namespace app {

using base::json;

// Runs the music job (tool kind "musica") on the tool-job thread: the last sync's wedding when
// usar_boda, the usable files of items, then the song folder carpeta ("" for none). Progress
// goes to tool_progress. Returns {"tramos", "boda", "lista", "biblioteca"}, then "avisos"
// ({"t", "texto"}: one for each file that ends early, analysed as far as it decodes) when there
// are any. Keeps the wedding's stretches for the markers until the next sync. Throws
// base::InvalidInput("Añade al menos un archivo.") when items are given but none is usable, lets
// audio::Cancelado pass on cancel, and whatever ends the analysis otherwise. The working folder
// "dravenel_mus_*" is removed in every outcome.
json run_musica(const base::Event& cancel, const std::string& carpeta, const json& items, bool usar_boda);

// The wedding's analysed music of the last sync (a list of stretches; empty when none).
json musica_guardada();

// Markers for the music variant timeline from the kept wedding music (marcadores_de of it).
exporter::Markers marcadores_musica();

// Markers of a list of wedding music stretches: at each stretch's start "Música · %s BPM · %s"
// (tempo "%.0f", key name) with the comment "Camelot %s · %s" (code, character), then "Compás %d"
// at every fourth beat of "golpes_tl" (1st, 5th, 9th...). Throws json errors on a malformed record.
exporter::Markers marcadores_de(const json& tramos);

}  // namespace app
