// libebur128 as an independent reference meter (tests and benchmarks only).
#pragma once
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace audio_test {

struct Ref {
    double I = 0, lra = 0, peak = 0;
    // Loudness range with short-term values taken as the mean power of 30 consecutive 0.4-s
    // block powers every 10 blocks (our meter's definition), from libebur128's own momentary
    // block loudness; gates -70 and I - 20, linear percentiles 95 and 10.
    double lra_bloques = 0;
};

// Integrated loudness, loudness range and sample peak of interleaved float samples.
inline Ref ebur128_ref(const std::vector<float>& x, int ch, unsigned long sr) {
    ebur128_state* st = ebur128_init(static_cast<unsigned>(ch), sr,
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_M | EBUR128_MODE_SAMPLE_PEAK);
    if (st == nullptr) throw std::runtime_error("ebur128_init");
    const size_t frames = x.size() / static_cast<size_t>(ch);
    const size_t hop = sr / 10;
    std::vector<double> zs;
    for (size_t i = 0; i + hop <= frames; i += hop) {
        ebur128_add_frames_float(st, x.data() + i * static_cast<size_t>(ch), hop);
        if (i + hop >= 4 * hop) {
            double m = 0;
            ebur128_loudness_momentary(st, &m);
            zs.push_back(std::pow(10.0, (m + 0.691) / 10.0));
        }
    }
    if (frames % hop != 0)
        ebur128_add_frames_float(st, x.data() + (frames - frames % hop) * static_cast<size_t>(ch), frames % hop);
    Ref r;
    ebur128_loudness_global(st, &r.I);
    std::vector<double> kept;
    for (size_t i = 0; 10 * i + 29 < zs.size(); ++i) {
        double s = 0;
        for (size_t t = 0; t < 30; ++t) s += zs[10 * i + t];
        const double Ls = -0.691 + 10 * std::log10(s / 30 + 1e-20);
        if (Ls > -70 && Ls > r.I - 20) kept.push_back(Ls);
    }
    if (kept.size() > 5) {
        std::sort(kept.begin(), kept.end());
        auto pct = [&](double p) {
            const double q = static_cast<double>(kept.size() - 1) * p / 100.0;
            const size_t i = static_cast<size_t>(q);
            return i + 1 < kept.size() ? kept[i] + (q - static_cast<double>(i)) * (kept[i + 1] - kept[i]) : kept[i];
        };
        r.lra_bloques = pct(95) - pct(10);
    }
    ebur128_loudness_range(st, &r.lra);
    for (int c = 0; c < ch; ++c) {
        double p = 0;
        ebur128_sample_peak(st, static_cast<unsigned>(c), &p);
        r.peak = std::max(r.peak, p);
    }
    ebur128_destroy(&st);
    return r;
}

}  // namespace audio_test
