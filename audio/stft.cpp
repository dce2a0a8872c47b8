/*
 * Splits a signal into windowed, overlapping frames, transforms them and adds them back together.
 * stft and istft hold the whole spectrum between the two halves, while filtrar_stft runs
 * transform, gain and inverse one frame at a time; both ways back go through solapar. Zeros are
 * assumed before and after the signal so that its edges are covered by as many frames as its
 * middle. filtrar_canales applies the streaming form to each channel, whole or in blocks.
 */
#include "audio/stft.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "audio/blocks.h"
#include "audio/parallel.h"
#include "base/numbers.h"
#include "base/fft.h"

namespace audio {

// Square root of a periodic Hann window (divided by n, not n - 1). It is applied before the
// transform and again after the inverse, so the product is a Hann window; at hop n/4 its
// overlapping copies sum to 2, which solapar divides out.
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
    // n zeros go in front and n + hop behind. With 10 samples, n = 8 and hop = 2 that is 28 values
    // and 11 frames.
    std::vector<float> xp(n + N + n + hop, 0.0f);
    std::copy(x.begin(), x.end(), xp.begin() + static_cast<std::ptrdiff_t>(n));
    const size_t T = 1 + (xp.size() - n) / hop;
    const size_t F = n / 2 + 1;
    r.S.frames = T;
    r.S.bins = F;
    r.S.data.resize(T * F);
    const std::vector<float>& w = r.w;
    // Chunks share no scratch buffer and write separate rows of S, so they can run at once.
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

namespace {

// Overlap-add of T frames every hop with the synthesis window w, divided by the summed squared
// window (sums below 1e-6 taken as 1.0); writes y[(pos - pad) * y_stride] for padded positions
// pad <= pos < pad + N. inverso(i, f) leaves frame i's inverse transform (n samples) in f.
// Only the n running sums past the last finished position are held: everything before frame
// i's start is final once frame i is in.
template <class Inverso>
void solapar(size_t T, size_t n, size_t hop, size_t pad, size_t N, const std::vector<float>& w, float* y,
             size_t y_stride, Inverso&& inverso) {
    std::vector<float> w2(n), acc(n, 0.0f), norm(n, 0.0f), f(n);
    for (size_t k = 0; k < n; ++k) w2[k] = w[k] * w[k];
    auto emitir = [&](size_t base, size_t count) {
        for (size_t k = 0; k < count; ++k) {
            const size_t pos = base + k;
            // Positions in the padding are summed but not written out.
            if (pos < pad || pos >= pad + N) continue;
            float d = norm[k];
            if (d < 1e-6f) d = 1.0f;
            y[(pos - pad) * y_stride] = acc[k] / d;
        }
    };
    for (size_t i = 0; i < T; ++i) {
        inverso(i, f);
        for (size_t k = 0; k < n; ++k) {
            acc[k] += f[k] * w[k];
            norm[k] += w2[k];
        }
        const size_t base = i * hop;
        // The next frame starts hop later, so the first hop sums are final. With n = 8 and hop =
        // 2, two are written, six move to the front and two zeros enter at the end.
        if (i + 1 < T && hop < n) {
            emitir(base, hop);
            std::copy(acc.begin() + static_cast<std::ptrdiff_t>(hop), acc.end(), acc.begin());
            std::copy(norm.begin() + static_cast<std::ptrdiff_t>(hop), norm.end(), norm.begin());
            std::fill(acc.end() - static_cast<std::ptrdiff_t>(hop), acc.end(), 0.0f);
            std::fill(norm.end() - static_cast<std::ptrdiff_t>(hop), norm.end(), 0.0f);
        } else {
            // After the last frame, or when frames do not overlap, all n sums are final. If hop
            // exceeds n, the gap between frames is not written and y keeps its earlier values.
            emitir(base, n);
            std::fill(acc.begin(), acc.end(), 0.0f);
            std::fill(norm.begin(), norm.end(), 0.0f);
        }
    }
}

}  // namespace

// w, n, hop and pad must be those of the forward transform, or the samples come back scaled or
// shifted. Samples that no frame reaches stay 0.
std::vector<float> istft(const Espectro& S, const std::vector<float>& w, size_t n, size_t hop, size_t pad,
                         size_t length) {
    if (n < 2 || n % 2 != 0 || hop < 1 || w.size() != n || S.bins != n / 2 + 1)
        throw std::invalid_argument("tamaño de STFT no válido");
    std::vector<float> y(length, 0.0f);
    solapar(S.frames, n, hop, pad, length, w, y.data(), 1, [&](size_t i, std::vector<float>& f) {
        f = base::irfft(S.row(i), n);
    });
    return y;
}

// The strides let one channel of interleaved data be filtered without copying it out. gain is
// called on this thread for frames 0, 1, 2 and so on, the order a gain with memory needs.
void filtrar_stft(const float* x, size_t N, size_t x_stride, float* y, size_t y_stride, size_t n, size_t hop,
                  const GananciaStft& gain) {
    if (n < 2 || n % 2 != 0 || hop < 1) throw std::invalid_argument("tamaño de STFT no válido");
    const std::vector<float> w = ventana_stft(n);
    const size_t pad = n, F = n / 2 + 1;
    // The same count as in stft. The last frame starts beyond padded position n + N, so no sample
    // misses a frame that should overlap it.
    const size_t T = 1 + (N + n + hop) / hop;
    std::vector<float> frame(n);
    solapar(T, n, hop, pad, N, w, y, y_stride, [&](size_t i, std::vector<float>& f) {
        // Frame i covers padded positions i*hop ... i*hop + n - 1, that is x[i*hop - n ...].
        const long start = static_cast<long>(i * hop) - static_cast<long>(pad);
        // j is signed because early frames start before the signal: frame 0 starts at -n and sees
        // only zeros.
        for (size_t k = 0; k < n; ++k) {
            const long j = start + static_cast<long>(k);
            frame[k] = (j >= 0 && j < static_cast<long>(N)) ? x[static_cast<size_t>(j) * x_stride] * w[k] : 0.0f;
        }
        std::vector<std::complex<float>> S = base::rfft(frame.data(), n);
        gain(i, S.data(), F);
        f = base::irfft(S.data(), n);
    });
}

std::vector<float> filtrar_stft(std::span<const float> x, size_t n, size_t hop, const GananciaStft& gain) {
    std::vector<float> y(x.size());
    filtrar_stft(x.data(), x.size(), 1, y.data(), 1, n, hop, gain);
    return y;
}

Samples filtrar_canales(const Samples& x, double sr, size_t n, size_t hop,
                        const std::function<GananciaStft()>& nueva) {
    Samples y = Samples::zeros(x.frames, x.channels, x.one_d);
    const size_t C = static_cast<size_t>(x.channels);
    const double B = static_cast<double>(std::max<int64_t>(0, base::trunc_int(60.0 * sr)));
    // Up to one and a half blocks of 60 s, 90 s in all, a channel is filtered in one pass.
    const bool entero = static_cast<double>(x.frames) <= 1.5 * B;
    // Channels may run on different threads, so nueva must allow concurrent calls; each channel
    // writes only its own samples of y.
    detail::por_trozos(C, 1, [&](size_t lo, size_t hi) {
        for (size_t c = lo; c < hi; ++c) {
            if (entero) {
                filtrar_stft(x.data.data() + c, x.frames, C, y.data.data() + c, C, n, hop, nueva());
            } else {
                y.set_channel(static_cast<int>(c), por_bloques(
                                                       x.channel(static_cast<int>(c)),
                                                       [&](const std::vector<float>& seg) {
                                                           // Each segment gets a new gain, so no recursion
                                                           // state passes from one segment to another.
                                                           return filtrar_stft(seg, n, hop, nueva());
                                                       },
                                                       sr));
            }
        }
    });
    return y;
}

}  // namespace audio
