#include "audio/stft.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "audio/parallel.h"
#include "base/fft.h"

namespace audio {

std::vector<float> ventana_stft(size_t n) {
    std::vector<float> w(n);
    for (size_t k = 0; k < n; ++k) {
        double c = std::cos(2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n));
        w[k] = static_cast<float>(std::sqrt(0.5 - 0.5 * c));
    }
    return w;
}

Stft stft(std::span<const float> x, size_t n, size_t hop) {
    if (n < 2 || n % 2 != 0 || hop < 1) throw std::invalid_argument("tamaño de STFT no válido");
    Stft r;
    r.w = ventana_stft(n);
    r.pad = n;
    const size_t N = x.size();
    std::vector<float> xp(n + N + n + hop, 0.0f);
    std::copy(x.begin(), x.end(), xp.begin() + static_cast<std::ptrdiff_t>(n));
    const size_t T = 1 + (xp.size() - n) / hop;
    const size_t F = n / 2 + 1;
    r.S.frames = T;
    r.S.bins = F;
    r.S.data.resize(T * F);
    const std::vector<float>& w = r.w;
    detail::por_trozos(T, 64, [&](size_t lo, size_t hi) {
        std::vector<float> frame(n);
        for (size_t i = lo; i < hi; ++i) {
            const float* src = xp.data() + i * hop;
            for (size_t k = 0; k < n; ++k) frame[k] = src[k] * w[k];
            std::vector<std::complex<float>> X = base::rfft(frame.data(), n);
            std::copy(X.begin(), X.end(), r.S.row(i));
        }
    });
    return r;
}

std::vector<float> istft(const Espectro& S, const std::vector<float>& w, size_t n, size_t hop, size_t pad,
                         size_t length) {
    if (n < 2 || n % 2 != 0 || hop < 1 || w.size() != n || S.bins != n / 2 + 1)
        throw std::invalid_argument("tamaño de STFT no válido");
    const size_t T = S.frames;
    if (T == 0) return std::vector<float>(length, 0.0f);
    std::vector<float> frames(T * n);
    detail::por_trozos(T, 64, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) {
            std::vector<float> y = base::irfft(S.row(i), n);
            float* dst = frames.data() + i * n;
            for (size_t k = 0; k < n; ++k) dst[k] = y[k] * w[k];
        }
    });
    const size_t L = (T - 1) * hop + n;
    std::vector<float> out(L, 0.0f), norm(L, 0.0f), w2(n);
    for (size_t k = 0; k < n; ++k) w2[k] = w[k] * w[k];
    for (size_t i = 0; i < T; ++i) {
        float* o = out.data() + i * hop;
        float* m = norm.data() + i * hop;
        const float* f = frames.data() + i * n;
        for (size_t k = 0; k < n; ++k) {
            o[k] += f[k];
            m[k] += w2[k];
        }
    }
    std::vector<float> y(length, 0.0f);
    for (size_t j = 0; j < length && pad + j < L; ++j) {
        float d = norm[pad + j];
        if (d < 1e-6f) d = 1.0f;
        y[j] = out[pad + j] / d;
    }
    return y;
}

}  // namespace audio
