/*
 * Splits a signal into blocks that tile it without gaps or overlap, while the windows read around
 * them do overlap. The margins give the processing context at each seam and are discarded when
 * results are joined.
 */
#include "audio/blocks.h"

#include <algorithm>

#include "base/errors.h"
#include "base/numbers.h"

namespace audio {

namespace {

size_t frames_of(double seconds, double sr) {
    int64_t v = base::trunc_int(seconds * sr);
    return v > 0 ? static_cast<size_t>(v) : 0;
}

}  // namespace

std::vector<Bloque> bloques(size_t n, double sr, double bloque_s, double margen_s) {
    const size_t B = frames_of(bloque_s, sr);
    const size_t M = frames_of(margen_s, sr);
    if (B == 0) throw base::InvalidInput("el bloque es más corto que una muestra");
    std::vector<Bloque> out;
    out.reserve(n / B + 1);
    // At 1 Hz with n = 70, block 30 and margin 2, the second block is [30, 60) read from [28, 62),
    // the last [60, 70) from [58, 70).
    for (size_t s = 0; s < n; s += B) {
        size_t e = std::min(n, s + B);
        out.push_back({s, e, s > M ? s - M : 0, std::min(n, e + M)});
    }
    return out;
}

std::vector<float> por_bloques(const std::vector<float>& x,
                               const std::function<std::vector<float>(const std::vector<float>&)>& fn,
                               double sr, double bloque_s) {
    const size_t n = x.size();
    const size_t B = frames_of(bloque_s, sr);
    if (static_cast<double>(n) <= 1.5 * static_cast<double>(B)) return fn(x);
    if (B == 0) throw base::InvalidInput("el bloque es más corto que una muestra");
    const size_t marg = frames_of(2.0, sr);
    std::vector<float> out(n);
    for (size_t s = 0; s < n; s += B) {
        const size_t a = s > marg ? s - marg : 0;
        const size_t b = std::min(n, s + B + marg);
        std::vector<float> y = fn(std::vector<float>(x.begin() + a, x.begin() + b));
        if (y.size() != b - a) throw base::InvalidInput("la función no devolvió tantas muestras como recibió");
        const size_t k = std::min(B, n - s);
        // Skips the left margin: with n = 100, B = 60 and marg = 2, the block at 60 copies y[2,
        // 42) to out[60, 100).
        std::copy(y.begin() + (s - a), y.begin() + (s - a + k), out.begin() + s);
    }
    return out;
}

}  // namespace audio
