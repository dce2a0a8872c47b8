// The playlist job: the songs of the last search become a private playlist on the music service
// or watch links on the video site, opened in the default browser.
#pragma once
#include <string>

#include "app/jobs.h"

namespace app {

// Name of the music-service playlist when the last search proposed none.
inline constexpr const char* NOMBRE_LISTA_DEFECTO = "Canciones Brisvane";

// The tool job "lista": servicio "spotify" builds the music-service playlist, anything else the
// video-site links (cache "youtube_cache.json" in the data folder); opens the result's `url`
// (a failure to open is ignored) and returns the ResultadoLista. Lets songs::Cancelado pass on cancel; throws
// songs::FaltaAjuste or std::runtime_error with the user's message.
json run_lista(const base::Event& cancel, const std::string& servicio);

}  // namespace app
