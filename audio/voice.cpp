/*
 * Builds one real gain per frequency bin as the product of two bells and multiplies each STFT
 * frame by it through filtrar_canales, so phase stays as it was. The curve is computed once per
 * call and only read by the gain steps.
 */
#include "audio/voice.h"

#include <algorithm>
#include <cmath>

#include "audio/blocks.h"
#include "audio/parallel.h"
#include "audio/stft.h"

namespace audio {

namespace {
constexpr size_t N_VOZ = 4096;
}

std::vector<double> campana(const std::vector<double>& f, double fc, double q, double db) {
    const double bw = 1.0 / q;
    std::vector<double> out(f.size());
    for (size_t k = 0; k < f.size(); ++k) {
        // Distance from fc in octaves times q; the 1 Hz floor keeps log2 finite at bin 0. With fc
        // = 300 and q = 1, 600 Hz gives t = 1, so -2 dB becomes about -1.21 dB.
        double t = std::log2(std::max(f[k], 1.0) / fc) / bw;
        out[k] = std::pow(10.0, (db / 20.0) * std::exp(-0.5 * t * t));
    }
    return out;
}

std::vector<double> curva_voz(double sr, double presencia_db, double barro_db) {
    std::vector<double> f(N_VOZ / 2 + 1);
    for (size_t k = 0; k < f.size(); ++k) f[k] = static_cast<double>(k) * sr / static_cast<double>(N_VOZ);
    std::vector<double> a = campana(f, 3200.0, 0.9, presencia_db);
    std::vector<double> b = campana(f, 300.0, 1.0, barro_db);
    for (size_t k = 0; k < f.size(); ++k) a[k] *= b[k];
    return a;
}

Samples realzar_voz(const Samples& x, double sr, double presencia_db, double barro_db) {
    const size_t n = N_VOZ, hop = n / 4;
    const std::vector<double> H = curva_voz(sr, presencia_db, barro_db);
    auto uno = [&H]() -> GananciaStft {
        return [&H](size_t, std::complex<float>* row, size_t F) {
            for (size_t k = 0; k < F; ++k) row[k] = std::complex<float>(std::complex<double>(row[k]) * H[k]);
        };
    };
    return filtrar_canales(x, sr, n, hop, uno);
}

}  // namespace audio
