// The song endpoints of the local API: start a song search, estimate its queries, and write the
// song markers of the synced wedding as a variant timeline.
#pragma once
#include "app/api.h"

namespace app {

// Adds /api/canciones/start, /api/canciones/estimar and /api/canciones/marcadores.
void add_canciones_routes(PostRoutes& routes);

}  // namespace app
