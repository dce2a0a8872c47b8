// The AI add-on's endpoints: its state for the page (GET /api/ia) and the install job
// (POST /api/ia/instalar).
#pragma once
#include "app/api.h"
#include "base/json.h"

namespace app {

// {"instalado": bool, "disponible": SEPARACION.ok (null until decided)}; local files only.
base::json estado_ia();

// Adds POST /api/ia/instalar: starts the tool job "ia" (200 {"ok": true}), or 409 with the busy
// message while a job runs. No body key is read.
void add_ia_routes(PostRoutes& table);

}  // namespace app
