// The AI add-on's endpoints: its state for the page (GET /api/ia) and the install job
// (POST /api/ia/instalar).
#pragma once
#include <string_view>

#include "app/api.h"
#include "base/json.h"

namespace app {

// Where the page sends a user whose add-on lacks models.
inline constexpr std::string_view AYUDA_MODELOS =
    "Cómo convertir los modelos y dónde ponerlos: README.md, sección «Modelos del módulo de IA»";

// {"separacion": bool, "habla": bool, "ritmo": bool}: the trained models the installed add-on holds;
// null without an add-on or when nothing tells.
base::json modelos_ia_record();

// {"instalado": bool, "disponible": SEPARACION.ok (null until decided), "modelos": modelos_ia_record(),
// "ayuda": AYUDA_MODELOS (only when a model is missing), "faltan": the sentence of each missing model};
// local files only.
base::json estado_ia();

// Adds POST /api/ia/instalar: starts the tool job "ia" (200 {"ok": true}), or 409 with the busy
// message while a job runs. No body key is read.
void add_ia_routes(PostRoutes& table);

}  // namespace app
