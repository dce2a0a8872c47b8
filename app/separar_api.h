// The local API's separation endpoints: starting the "separar" tool job and the preview ratings.
#pragma once
#include <string>
#include <vector>

#include "app/api.h"
#include "base/json.h"

namespace app {

// The body's choices as the separation job receives them.
struct PeticionSeparar {
    json items = json::array();  // the item records (items_de)
    bool secuencia = true;       // false only for the JSON false
    bool solo_habla = true;      // false only for the JSON false
};

// Reads a /api/audio/separar body. Throws base::InvalidInput with the add-on message while AI is not
// available (disponible false), then "Añade al menos un archivo." without item records;
// std::invalid_argument for a body that is not a record.
PeticionSeparar leer_peticion_separar(const json& body, bool disponible);

// The paths of a /api/separar/valorar body to rate: the texts naming existing regular files, in
// order, the first 40.
std::vector<std::string> rutas_a_valorar(const json& body);

// Adds POST /api/audio/separar (starts run_separar as tool kind "separar", answers {"ok": true})
// and POST /api/separar/valorar (answers {"valoracion": ...}, empty while AI is not available).
void add_separar_routes(PostRoutes& routes);

}  // namespace app
