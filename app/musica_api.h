// The music tool's endpoints: start the music job, write the music-marker variant timelines
// of the last sync, and the dialog that picks the song folder.
#pragma once
#include <string_view>

#include "app/api.h"

namespace app {

inline constexpr std::string_view TITULO_MUSICA = "Elige la carpeta donde guardas tu música (Artlist, etc.)";

// Adds /api/musica/start, /api/musica/marcadores and /api/musica/carpeta to the POST routes.
void add_musica_routes(PostRoutes& routes);

}  // namespace app
