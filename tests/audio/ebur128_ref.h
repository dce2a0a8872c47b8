// libebur128 as an independent reference meter (tests and benchmarks only).
#pragma once
#include <ebur128.h>

#include <stdexcept>
#include <vector>

namespace audio_test {

struct Ref {
    double I = 0, lra = 0, peak = 0;
};

// Integrated loudness, loudness range and sample peak of interleaved float samples.
inline Ref ebur128_ref(const std::vector<float>& x, int ch, unsigned long sr) {
    ebur128_state* st = ebur128_init(static_cast<unsigned>(ch), sr,
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK);
    if (st == nullptr) throw std::runtime_error("ebur128_init");
    const size_t frames = x.size() / static_cast<size_t>(ch);
    const size_t step = sr;
    for (size_t i = 0; i < frames; i += step) {
        size_t k = std::min(step, frames - i);
        ebur128_add_frames_float(st, x.data() + i * static_cast<size_t>(ch), k);
    }
    Ref r;
    ebur128_loudness_global(st, &r.I);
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
