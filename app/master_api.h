// The film mastering endpoint of the local API: POST /api/master/start.
#pragma once
#include "app/api.h"

namespace app {

// Adds POST /api/master/start: "path" (the exported film; 400 "Elige la película exportada."
// unless it names an existing file), "referencia" ("" unless an existing file), "objetivo" (a
// mastering target name, else "redes"), "dialogos" (on unless false); starts tool job "master".
void add_master_routes(PostRoutes& routes);

}  // namespace app
