// Block walks against whole processing: the zero-phase filters and the limiter give the same
// result through 30-s blocks with 2-s margins as over the whole signal (no seams).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "audio/blocks.h"
#include "audio/limiter.h"
#include "audio/noise.h"
#include "audio/voice.h"
#include "helpers.h"

using namespace audio;

namespace {

using Proceso = std::function<Samples(const Samples&)>;

// The walk as the file-level jobs run it: each window processed alone, its core kept.
Samples por_bloques_de_archivo(const Samples& x, double sr, const Proceso& f, double bloque_s, double margen_s) {
    Samples y = Samples::zeros(x.frames, x.channels);
    for (const Bloque& b : bloques(x.frames, sr, bloque_s, margen_s)) {
        Samples w = f(x.slice(rows(static_cast<long>(b.a), static_cast<long>(b.b))));
        const size_t C = static_cast<size_t>(x.channels);
        std::copy(w.data.begin() + static_cast<std::ptrdiff_t>((b.s - b.a) * C),
                  w.data.begin() + static_cast<std::ptrdiff_t>((b.e - b.a) * C),
                  y.data.begin() + static_cast<std::ptrdiff_t>(b.s * C));
    }
    return y;
}

// Stereo test programme: noise whose level moves over seconds, a chord, occasional loud hits.
Samples programa(double sr, double segundos) {
    const size_t N = static_cast<size_t>(sr * segundos);
    std::vector<float> l = audio_test::ruido(N, 0.05f, 1), r = audio_test::ruido(N, 0.05f, 2);
    std::vector<float> x(2 * N);
    for (size_t i = 0; i < N; ++i) {
        const double t = static_cast<double>(i) / sr;
        const double env = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * t / 7.0);
        const double chord = 0.1 * (std::sin(2 * std::numbers::pi * 220 * t) + std::sin(2 * std::numbers::pi * 277.2 * t) +
                                    std::sin(2 * std::numbers::pi * 329.6 * t));
        const float hit = (i % 96000 < 200) ? 0.9f : 0.0f;
        x[2 * i] = static_cast<float>(env * (l[i] + chord)) + hit;
        x[2 * i + 1] = static_cast<float>(env * (r[i] + 0.5 * chord)) - hit;
    }
    return Samples::interleaved(std::move(x), 2);
}

double peor(const Samples& a, const Samples& b) { return audio_test::max_abs_diff(a.data, b.data); }
// Energy of the difference relative to the signal's, in dB.
double dif_db(const Samples& a, const Samples& b) {
    double s = 0, t = 0;
    for (size_t i = 0; i < a.data.size(); ++i) {
        const double d = static_cast<double>(a.data[i]) - b.data[i];
        s += d * d;
        t += static_cast<double>(b.data[i]) * b.data[i];
    }
    return 10 * std::log10(s / t + 1e-300);
}

}  // namespace

TEST(Costuras, BlockWalkEqualsWholeProcessing) {
    const double sr = 48000;
    const Samples x = programa(sr, 65.0);
    const std::vector<float> perfil(nfft_ruido(sr) / 2 + 1, 0.05f * 0.05f * 1024.0f);
    // Largest sample difference and relative energy of the difference (dB) allowed for the
    // default walk. Its windows start off the STFT hop grid (96000 frames of margin is not a
    // multiple of 512 or 1024), and an STFT filter depends slightly on where its frames fall:
    // for the fixed voice curve by about -95 dB, for the adaptive noise gain by about -44 dB.
    struct Case {
        const char* name;
        Proceso f;
        double max_dif, max_db;
    } cases[] = {
        {"realzar_voz", [&](const Samples& s) { return realzar_voz(s, sr); }, 1e-4, -90.0},
        {"limpiar", [&](const Samples& s) { return limpiar(s, sr, 12.0, 80.0, &perfil); }, 0.02, -40.0},
        {"limitar", [&](const Samples& s) { return limitar(s, sr, -6.0); }, 1e-6, -200.0},
    };
    for (const auto& c : cases) {
        const Samples whole = c.f(x);
        // Windows on the STFT grid (block and margin multiples of the hop): the same result.
        const Samples aligned = por_bloques_de_archivo(x, sr, c.f, 1024 * 1400 / sr, 1024 * 90 / sr);
        EXPECT_LE(peor(aligned, whole), 1e-6) << c.name;
        // The default walk: 30-s blocks with 2-s margins.
        const Samples walk = por_bloques_de_archivo(x, sr, c.f, BLOQUE_S, MARGEN_S);
        EXPECT_LE(peor(walk, whole), c.max_dif) << c.name;
        EXPECT_LE(dif_db(walk, whole), c.max_db) << c.name;
    }
}
