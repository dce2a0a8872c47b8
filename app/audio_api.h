// The local API's enhancement endpoint: reads the page's choices, refuses what cannot work and
// starts the "audio" tool job.
#pragma once
#include <string>

#include "app/api.h"
#include "base/json.h"

namespace app {

// The body's choices as the enhancement job receives them.
struct PeticionAudio {
    json items = json::array();  // the item records (items_de)
    std::string limpieza;        // "", "suave", "media" or "fuerte"
    bool realzar = false;
    std::string master;          // "", "redes", "web" or "tv"
    bool secuencia = true;
};

// Reads a /api/audio/start body: limpieza "" when false, "media" for a value outside the choices;
// master "" when false or outside the choices; realzar its truth; secuencia false only for the
// JSON false. Throws base::InvalidInput "Elige al menos una mejora." when nothing is chosen, then
// "Añade al menos un archivo." without item records; std::invalid_argument for a body that is
// not a record.
PeticionAudio leer_peticion_audio(const json& body);

// Adds POST /api/audio/start, which starts run_audio as tool kind "audio" and answers {"ok": true}.
void add_audio_routes(PostRoutes& routes);

}  // namespace app
