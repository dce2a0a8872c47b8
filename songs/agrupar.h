// Songs from hits: one `Cancion` per stretch of one song, in the order heard, and the song CSV
// the user opens (UTF-8 with BOM, ";" separated, CRLF).
#pragma once
#include <string>
#include <vector>

#include "songs/canciones.h"

namespace songs {

// The songs of a search's hits (untitled answers ignored); recomputes the hits' `ok` marks.
// Records keep the `Cancion` key order.
std::vector<json> agrupar(std::vector<json>& hechos, const std::vector<FuenteCancion>& fuentes);

// "%H:%M" of epoch seconds in the local time zone.
std::string hora_local(double t);

// The CSV text of the songs, in the order given.
std::string texto_csv(const std::vector<json>& canciones);
// Writes the song CSV through ruta + ".parcial" and a rename: a failed write leaves no partial
// file and an earlier file intact. Throws std::runtime_error.
void guardar_csv(const std::vector<json>& canciones, const std::string& ruta);

}  // namespace songs
