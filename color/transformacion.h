// The reference-matching grade: a bounded move of a film's lightness distribution, zone tints and
// zone saturations toward a reference's, scaled by a strength and gentler on skin.
#pragma once
#include "color/espacio.h"
#include "color/estadisticas.h"

namespace color {

constexpr double MAX_L = 0.1;        // largest lightness change on the tone curve
constexpr double MAX_TINTE = 0.025;  // largest change of Oklab a and of b in a zone
constexpr double SAT_MIN = 0.75;     // smallest zone saturation ratio
constexpr double SAT_MAX = 1.35;     // largest zone saturation ratio

// The colour function moving `tuya` toward `ref`; fuerza 0 changes nothing, 1 is the full
// bounded match; piel spares skin tones. Errors of the lightness curve pass through.
FuncionColor transformacion(const EstadisticasColor& tuya, const EstadisticasColor& ref,
                            double fuerza = 1.0, bool piel = true);

}  // namespace color
