// Listening on the computer before any query: a music-likeness score per snippet (how steady the
// spectrum stays from frame to frame) and the plan in sending order, clips first, music first.
#pragma once
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/threads.h"
#include "songs/canciones.h"

namespace songs {

using Progreso = std::function<void(double, const std::string&)>;

// Music-likeness of mono samples x at sr Hz, 0..1: the mean cosine similarity of consecutive
// STFT magnitude frames (2048/512) over 80-4000 Hz; 0.0 under 3 s or when not a number.
double _estabilidad(std::span<const float> x, int sr);

// Snippet level in dB: 20 log10(rms + 1e-12).
double nivel_db(std::span<const float> x);

// The plan of planificar with `musica` on every entry, sorted stably by (long source,
// -musica). Each source is decoded once and its snippets scored from a sliding window as the
// samples arrive (memory bounded by a snippet, not the recording). Reports 0.25 * n / G after
// each source; throws Cancelado when cancel is set (between sources, or while one is decoded).
std::vector<json> plan_normal(const std::vector<FuenteCancion>& fuentes, const Progreso& progreso = nullptr,
                              const base::Event* cancel = nullptr);

}  // namespace songs
