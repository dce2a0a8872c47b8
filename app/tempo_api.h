// The tempo tool's endpoint: POST /api/tempo/start.
#pragma once
#include "app/api.h"

#include <string>
#include <vector>

namespace app {

// What /api/tempo/start hands to the job.
struct PeticionTempo {
    std::vector<std::string> paths;  // the first 30 texts naming existing files, in order
    std::string cada;                // "tiempos", "compases" or "compases2"
    std::string fps;                 // a listed rate; "auto", missing or unknown give "25"
};

// Reads the body; throws base::InvalidInput("Añade al menos una canción.") when no song is left,
// std::invalid_argument when the body is not a record.
PeticionTempo leer_peticion_tempo(const json& body);

// Adds /api/tempo/start to the POST routes.
void add_tempo_routes(PostRoutes& routes);

}  // namespace app
