// Loudness measurement: ITU-R BS.1770 K-weighting applied to each 0.4-s block in the frequency
// domain, EBU R128 gating, sample peak and an approximate loudness range, in bounded memory.
#pragma once
#include <array>
#include <complex>
#include <vector>

#include "audio/arrays.h"
#include "base/json.h"

namespace audio {

// The loudness record: integrated loudness (LUFS), sample peak (dBFS) and loudness range (LU).
struct Sonoridad {
    double lufs = -70.0;
    double pico_db = -120.0;
    double lra = 0.0;
    // {"lufs": ..., "pico_db": ..., "lra": ...} in this order.
    base::json to_json() const;
};

// Complex response of H = (b0 + b1 z^-1 + b2 z^-2) / (a0 + a1 z^-1 + a2 z^-2) at frequencies f.
std::vector<std::complex<double>> biquad_resp(const std::array<double, 3>& b, const std::array<double, 3>& a,
                                              const std::vector<double>& f, double sr);
// K-weighting power curve |H1(f) H2(f)|^2 with both BS.1770 stages designed for sr.
std::vector<double> kweight(const std::vector<double>& f, double sr);
// The two stages' (b, a) coefficients at sr: {b1, a1, b2, a2}.
std::array<std::array<double, 3>, 4> kweight_coefs(double sr);

// Loudness of x: 1-D or (frames, channels) in memory, or a lazy array read one channel and
// about 30 s at a time. Channel weights: 1.0, and 1.41 for channels 3 and up of a signal with
// three or more; with six or more channels channel 3 (LFE) is left out. Under one 0.4-s block:
// {-70.0, -120.0, 0.0}. Never changes x; read errors of a lazy array pass unchanged.
Sonoridad sonoridad(const Samples& x, double sr);
Sonoridad sonoridad(const Lazy& x, double sr);

}  // namespace audio
