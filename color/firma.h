// Frame signatures (8 × 8 point samples) and the thinning of a frame list to distinct shots:
// fades (almost black or white frames) and repeats of a kept shot are dropped.
#pragma once
#include <vector>

#include "color/espacio.h"

namespace color {

// The 8 × 8 × 3 values of frame f at 8 evenly spaced rows and columns (ends included).
std::vector<float> _firma(const Imagen& f);
// The frames kept in input order (no fades, no repeats closer than umbral on average to a kept
// signature), or all frames when none would be kept.
std::vector<Imagen> distintos(const std::vector<Imagen>& frames, double umbral = 0.035);

}  // namespace color
