// The song-search job: sources from the synced wedding and the files the user adds, the search,
// the song CSV under a free name, and the songs kept for markers, import lists and playlists.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/jobs.h"
#include "base/json.h"
#include "songs/busqueda.h"

namespace app {

// The sources of a song search: the wedding's clips with sound (when usar_boda and a sync
// finished), then the added files with sound that are not wedding clips. Returns (sources,
// wedding used). Throws base::InvalidInput "Añade al menos un archivo." (items given, none
// usable) or "Añade archivos con sonido o usa la boda sincronizada." (no source with sound).
std::pair<std::vector<songs::FuenteCancion>, bool> _fuentes_canciones(const json& items, bool usar_boda);

// Song keys of the last search, valid while the sync they were made with is still the last one.
struct CancionesLast {
    json canciones = json::array();        // confirmed songs when the wedding was used, else []
    json lista_canciones = json::array();  // confirmed songs
    std::string lista_csv;
    std::string lista_nombre;
};
// The song keys of the last finished search, or none (no search yet, or a sync finished since).
std::shared_ptr<const CancionesLast> canciones_last();

// The tool job "canciones": runs the search (modo "fondo" or "normal", limite already clamped),
// writes the song CSV, publishes the song keys and returns canciones, csv, csv_name, boda and
// the search record's eight keys. Lets songs::Cancelado pass on cancel; throws songs::SinClave, or what the
// sources, the search or the CSV write throw (nothing is published then).
json run_canciones(const base::Event& cancel, const json& items, bool usar_boda, const std::string& modo,
                   int limite, const songs::Servicios& s = songs::servicios_reales());

// The song CSV path before it is made free: the wedding's folder and name, else the results
// folder of the first source's folder.
std::string ruta_csv_canciones(bool boda, const std::vector<songs::FuenteCancion>& fuentes);
// path, or "<path without .csv> 2.csv", 3, ... : the first that does not exist or is an output of
// this run.
std::string csv_libre(const std::string& path);

}  // namespace app
