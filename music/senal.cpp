#include "music/senal.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

#include "audio/parallel.h"
#include "audio/stft.h"
#include "base/fft.h"
#include "base/numbers.h"

namespace music {

Mono mono22(const audio::Samples& x, double sr) {
    const audio::Samples c = audio::canales(x);
    const size_t n = c.frames;
    const size_t ch = static_cast<size_t>(c.channels);
    std::vector<float> m(n);
    for (size_t i = 0; i < n; ++i) {
        const float* row = c.data.data() + i * ch;
        double s = 0.0;
        for (size_t j = 0; j < ch; ++j) s += row[j];
        m[i] = static_cast<float>(s / static_cast<double>(ch));
    }
    if (!(sr > 30000)) return Mono{std::move(m), sr};
    const size_t k = static_cast<size_t>(base::round_half_even(sr / 22050.0));
    const size_t out_n = n / k;
    std::vector<float> y(out_n);
    for (size_t i = 0; i < out_n; ++i) {
        double s = 0.0;
        for (size_t j = 0; j < k; ++j) s += m[i * k + j];
        y[i] = static_cast<float>(s / static_cast<double>(k));
    }
    return Mono{std::move(y), sr / static_cast<double>(k)};
}

Onsets onsets(std::span<const float> m, double sr, size_t n, size_t hop, double hasta_hz) {
    if (n < 2 || n % 2 != 0 || hop < 1) throw std::invalid_argument("tamaño de STFT no válido");
    // The frames of the audio layer's STFT (n zeros in front, n + hop behind), taken straight to
    // magnitudes and band sums: neither the complex spectrum nor a padded copy of the song is
    // ever held, and only the kept bins of each frame stay.
    const std::vector<float> w = audio::ventana_stft(n);
    const size_t N = m.size();
    const size_t T = 1 + (N + n + hop) / hop, F = n / 2 + 1;
    Onsets r;
    r.fps = sr / static_cast<double>(hop);
    r.f.resize(F);
    for (size_t j = 0; j < F; ++j) r.f[j] = static_cast<double>(j) * sr / static_cast<double>(n);
    size_t keep = F;
    if (hasta_hz > 0)
        while (keep > 0 && !(r.f[keep - 1] < hasta_hz)) --keep;
    r.M.frames = T;
    r.M.bins = keep;
    r.M.data.resize(T * keep);

    constexpr size_t NB = 24;
    const double top = std::min(8000.0, sr / 2.0 - 1.0);
    const std::vector<double> edges = base::geomspace(40.0, top, NB + 1);
    // Band of each bin, or NB for bins outside every band.
    std::vector<size_t> band(F, NB);
    for (size_t j = 0; j < F; ++j)
        for (size_t k = 0; k < NB; ++k)
            if (edges[k] <= r.f[j] && r.f[j] < edges[k + 1]) {
                band[j] = k;
                break;
            }

    // Log band energies of every frame.
    std::vector<double> bandas(T * NB, 0.0);
    audio::detail::por_trozos(T, 64, [&](size_t lo, size_t hi) {
        std::vector<float> frame(n), mag(F);
        for (size_t i = lo; i < hi; ++i) {
            for (size_t k = 0; k < n; ++k) {
                const size_t p = i * hop + k;
                const float v = p >= n && p - n < N ? m[p - n] : 0.0f;
                frame[k] = v * w[k];
            }
            const std::vector<std::complex<float>> X = base::rfft(frame.data(), n);
            for (size_t j = 0; j < F; ++j) mag[j] = std::abs(X[j]);
            std::copy(mag.begin(), mag.begin() + static_cast<std::ptrdiff_t>(keep), r.M.data.begin() + static_cast<std::ptrdiff_t>(i * keep));
            double* cur = bandas.data() + i * NB;
            for (size_t j = 0; j < F; ++j)
                if (band[j] < NB) cur[band[j]] += mag[j];
            for (size_t k = 0; k < NB; ++k) cur[k] = std::log(1.0 + 100.0 * cur[k]);
        }
    });

    std::vector<double> d(T, 0.0);
    for (size_t t = 1; t < T; ++t) {
        const double* prev = bandas.data() + (t - 1) * NB;
        const double* cur = bandas.data() + t * NB;
        double s = 0.0;
        for (size_t k = 0; k < NB; ++k) s += std::max(0.0, cur[k] - prev[k]);
        d[t] = s;
    }
    bandas = {};

    const size_t k = static_cast<size_t>(base::trunc_int(sr / static_cast<double>(hop)));
    if (k >= 1 && T > 3 * k) {
        // Centred moving average of k frames (t - k/2 ... t + k - 1 - k/2), zeros beyond the ends.
        const double wk = 1.0 / static_cast<double>(k);
        const long back = static_cast<long>(k / 2), ahead = static_cast<long>(k - 1 - k / 2);
        std::vector<double> avg(T);
        for (size_t t = 0; t < T; ++t) {
            const long lo = std::max(0L, static_cast<long>(t) - back);
            const long hi = std::min(static_cast<long>(T) - 1, static_cast<long>(t) + ahead);
            double s = 0.0;
            for (long i = lo; i <= hi; ++i) s += d[static_cast<size_t>(i)] * wk;
            avg[t] = s;
        }
        for (size_t t = 0; t < T; ++t) d[t] -= avg[t];
    }
    for (double& v : d) v = std::max(v, 0.0);
    const double sd = base::pstdev(d);
    for (double& v : d) v = v / (sd + 1e-9);
    r.env = std::move(d);
    return r;
}

}  // namespace music
