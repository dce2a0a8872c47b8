// The user's song folder: every song analysed once (tempo, key, loudness, energy, character,
// length) and remembered in a cache file in the data folder under its path, size and time.
#pragma once
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "music/boda.h"

namespace base { class Event; }

namespace music {

// Song extensions, lower case.
extern const std::set<std::string> AUDIO_LIB_EXT;

// "biblioteca_musica.json" in the data folder, or in the home folder when the data folder cannot
// be had. Throws only when neither can be found.
std::string ruta_cache();

struct Biblioteca {
    std::vector<std::pair<std::string, json>> entradas;  // (path relative to the folder, entry)
    std::vector<std::string> malos;                       // base names of unusable songs
    json avisos = json::array();  // {"t": seconds read, "texto"} for each song that ends early
};

// The songs under carpeta (depth first, file names in code-point order, dot-names skipped, the
// walk stopped after a folder that brings the list past 3000), each analysed or read from the
// cache at cache_path ("" = ruta_cache()); the cache is rewritten (".tmp", then replaced) only
// when a song was added. tmp is an existing folder for the decoded audio. Files this program
// wrote are no songs (es_salida_propia; `salidas` the absolute paths of the outputs set). A song
// that ends early is analysed as far as it decodes and gives its notice, also when read from the
// cache.
// Throws audio::Cancelado on cancel; nothing else of one song or of the cache reaches the caller.
Biblioteca analizar_biblioteca(const std::string& carpeta, const std::string& tmp, const Progreso& progreso = nullptr,
                               const base::Event* cancel = nullptr, const std::string& cache_path = "",
                               const std::vector<std::string>& salidas = {});

// The song files analizar_biblioteca takes from carpeta, in its order: (full path, relative path).
std::vector<std::pair<std::string, std::string>> canciones_de(const std::string& carpeta,
                                                              const std::vector<std::string>& salidas = {});

// Whether the file `nombre` of a folder whose file names are `hermanos` is one this program
// wrote: named "<stem> - <what> Brisvane[ <k>]<ext>" (click copies, masters, corrected copies,
// mixes...), or described by a copy note "<nombre>.brisvane.json" beside it.
bool es_salida_propia(const std::string& nombre, const std::set<std::string>& hermanos);

}  // namespace music
