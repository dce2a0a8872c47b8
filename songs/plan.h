// The listening plan: which 12-s snippets of which sources a search hears, before any sound is
// read (clips whole, long recordings every 30 s unless a camera clip heard that moment).
#pragma once
#include <vector>

#include "songs/canciones.h"

namespace songs {

// Snippet starts within a file of d seconds at step paso, ascending (the last FRAG_S seconds
// heard unless less than 1.5 s would be left).
std::vector<double> _offsets(double d, double paso);

// The plan: `Escucha` records {fuente, ss, dur, reloj} in source order, ascending start within a
// source. Pure.
std::vector<json> planificar(const std::vector<FuenteCancion>& fuentes);

}  // namespace songs
