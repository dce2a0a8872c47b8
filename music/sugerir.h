// Song matching: distance on the Camelot wheel, a 0-100 fit of a song to a piece of the
// wedding's music (tempo up to octaves, key, energy), and the ranked suggestions with reasons.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace music {

using base::json;

// Wheel distance of two Camelot codes ("8A", "12B"): steps around the wheel, plus 0.5 for the
// relative key (same number, other letter) or 1 for another letter elsewhere. Throws
// std::invalid_argument when a number part is not a decimal integer.
double camelot_dist(std::string_view a, std::string_view b);

// Fit 0-100 of candidate record cand to reference record ref (keys "bpm", "tonalidad"."camelot",
// "energia"); rounded half to even. Throws (json or std::invalid_argument) on a missing key or a
// malformed code.
int compatibilidad(const json& ref, const json& cand);

// One suggestion per library pair (name, record), best "puntos" first (stable), at most n:
// {"nombre", "puntos", "bpm", "tonalidad", "camelot", "caracter", "motivo"}. Throws as
// compatibilidad.
json sugerir(const json& ref, const std::vector<std::pair<std::string, json>>& biblioteca, size_t n = 10);

}  // namespace music
