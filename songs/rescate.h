// The rescue pass of the deep search: around long-recording snippets that had sound but no
// song, one more snippet 12 s before and after, away from moments heard or with a song.
#pragma once
#include <vector>

#include "songs/canciones.h"

namespace songs {

// New `Escucha` records {fuente, ss, dur, reloj, rescate} for the long sources, at most
// max(max_por_archivo, int(duracion / 120)) per source. Pure.
std::vector<json> rescate(const std::vector<FuenteCancion>& fuentes, const std::vector<json>& hechos,
                          int max_por_archivo = 8);

}  // namespace songs
