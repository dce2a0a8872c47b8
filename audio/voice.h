// Voice equalisation: a zero-phase gain curve that adds presence around 3.2 kHz and takes away
// the muddy region around 300 Hz, applied through the STFT pair.
#pragma once
#include <vector>

#include "audio/arrays.h"

namespace audio {

// One bell per bin frequency f (Hz): 10^((db/20) exp(-0.5 (log2(max(f,1)/fc) q)^2)).
std::vector<double> campana(const std::vector<double>& f, double fc, double q, double db);

// The voice curve per bin of a 4096-point frame at rate sr (2049 values).
std::vector<double> curva_voz(double sr, double presencia_db = 3.0, double barro_db = -2.0);

// Voice-equalised copy of x (same shape, float32, unclipped, no delay). Pure.
Samples realzar_voz(const Samples& x, double sr, double presencia_db = 3.0, double barro_db = -2.0);

}  // namespace audio
