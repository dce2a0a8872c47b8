// The playlist endpoints of the local API: start a playlist job, write the import list for a
// playlist-transfer site, and test a song-recognition key against the service before saving it.
#pragma once
#include <string>

#include "app/api.h"

namespace app {

// Adds /api/listas/crear, /api/listas/importar and /api/canciones/probar_clave.
void add_listas_routes(PostRoutes& routes);

// The import list's path for the song CSV lista_csv ("" when none): beside it with " - lista para
// importar.csv", on the desktop when that folder cannot be written, and with " (Brisvane).csv"
// when a file not written in this run is there.
std::string ruta_importar(const std::string& lista_csv);

}  // namespace app
