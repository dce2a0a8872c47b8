/*
 * Lowers steady noise by scaling STFT bins. limpiar takes a noise power profile or measures one
 * with perfil_ruido, raises it by NOISE_BETA and gives filtrar_canales a factory that calls uno
 * for a fresh gain closure per window and channel. That closure carries gains and power ratios
 * from frame to frame, so its frames must come in order from 0. Profile, high-pass curve and gains
 * share the same n/2 + 1 bins, fixed by the frame size from nfft_ruido.
 */
#include "audio/noise.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <stdexcept>

#include "audio/blocks.h"
#include "audio/parallel.h"
#include "audio/stft.h"
#include "base/errors.h"
#include "base/fft.h"
#include "base/numbers.h"

namespace audio {

namespace {

// Mean of the channels per frame (a one-channel input is returned as it is).
std::vector<float> mezcla_mono(const Samples& x) {
    if (x.channels == 1) return x.data;
    std::vector<float> m(x.frames);
    const size_t C = static_cast<size_t>(x.channels);
    for (size_t i = 0; i < x.frames; ++i) {
        float s = 0.0f;
        for (size_t c = 0; c < C; ++c) s += x.data[i * C + c];
        m[i] = s / static_cast<float>(C);
    }
    return m;
}

// Gain step of limpiar for one window of one channel: the decision-directed Wiener gain, frame
// by frame, with its recursion starting afresh.
GananciaStft uno(size_t n, const std::vector<float>& Nn, const std::vector<float>& hp, float floor) {
    const size_t F = n / 2 + 1;
    struct Estado {
        std::vector<float> post, g, g_prev, p_prev;
    };
    // Captured by shared_ptr, so the state outlives this call and copies of the closure continue
    // one recursion.
    auto st = std::make_shared<Estado>(Estado{std::vector<float>(F), std::vector<float>(F), std::vector<float>(F, 1.0f),
                                              std::vector<float>(F)});
    const float a = static_cast<float>(DD_ALPHA);
    const float b = static_cast<float>(1.0 - DD_ALPHA);
    // Nn and hp are held by reference: the caller must keep both alive while the closure is in
    // use, as limpiar does.
    return [st, &Nn, &hp, floor, F, a, b](size_t i, std::complex<float>* row, size_t) {
        Estado& e = *st;
        for (size_t k = 0; k < F; ++k) e.post[k] = std::norm(row[k]) / Nn[k];
        // Frame 0 has no predecessor, so its own ratio stands in, with a previous gain of 1: a
        // ratio of 4 gives xi = 0.95 * 4 + 0.05 * 3 = 3.95 and a gain of about 0.80.
        if (i == 0) e.p_prev = e.post;
        for (size_t k = 0; k < F; ++k) {
            float xi = a * e.g_prev[k] * e.g_prev[k] * e.p_prev[k] + b * std::max(e.post[k] - 1.0f, 0.0f);
            e.g[k] = xi / (1.0f + xi);
        }
        // Smoothing across frequency uses the gains before smoothing; the ends keep theirs.
        for (size_t k = 0; k < F; ++k) {
            float gk = e.g[k];
            if (k > 0 && k + 1 < F) gk = 0.25f * e.g[k - 1] + 0.5f * e.g[k] + 0.25f * e.g[k + 1];
            // The floor limits only the noise gain; hp multiplies afterwards, so bass can fall
            // below it.
            row[k] *= std::max(gk, floor) * hp[k];
        }
        // The recursion keeps the gains before smoothing and floor. The swapped-out buffers are
        // overwritten in full by the next frame.
        std::swap(e.g_prev, e.g);
        std::swap(e.p_prev, e.post);
    };
}

}  // namespace

std::vector<float> paso_alto(const std::vector<double>& f, double graves_hz) {
    std::vector<float> hp(f.size(), 1.0f);
    // At the corner the gain is 0.707, an octave below it 1 / sqrt(257), about 0.06. The lower
    // limit of 1 Hz keeps bin 0 from dividing by zero.
    if (graves_hz > 0.0)
        for (size_t k = 0; k < f.size(); ++k)
            hp[k] = static_cast<float>(1.0 / std::sqrt(1.0 + std::pow(graves_hz / std::max(f[k], 1.0), 8)));
    return hp;
}

size_t nfft_ruido(double sr) { return sr <= 50000.0 ? 2048 : 4096; }

std::vector<float> perfil_ruido(const Samples& x, double /*sr*/, size_t n) {
    const size_t hop = n / 4;
    if (n < 2 || n % 2 != 0 || hop < 1) throw std::invalid_argument("tamaño de STFT no válido");
    const std::vector<float> m = mezcla_mono(x);
    const std::vector<float> w = ventana_stft(n);
    const size_t N = m.size(), F = n / 2 + 1;
    const size_t T = 1 + (N + n + hop) / hop;
    // Frame i of the STFT pair, spectrum only; taken twice (energies, then the chosen frames)
    // so the spectrum of a long input is never held whole.
    std::vector<float> frame(n);
    auto espectro = [&](size_t i) {
        const long start = static_cast<long>(i * hop) - static_cast<long>(n);
        for (size_t k = 0; k < n; ++k) {
            const long j = start + static_cast<long>(k);
            frame[k] = (j >= 0 && j < static_cast<long>(N)) ? m[static_cast<size_t>(j)] * w[k] : 0.0f;
        }
        return base::rfft(frame.data(), n);
    };
    std::vector<double> e(T);
    for (size_t i = 0; i < T; ++i) {
        const std::vector<std::complex<float>> S = espectro(i);
        float s = 0.0f;
        for (size_t k = 0; k < F; ++k) s += std::norm(S[k]);
        e[i] = s;
    }
    // 99 frames give 11 (11.88 cut down); 50 would give 6, so the minimum of 8 applies, itself
    // capped at T.
    const size_t K = std::min(T, std::max<size_t>(8, static_cast<size_t>(base::trunc_int(0.12 * static_cast<double>(T)))));
    const std::vector<size_t> order = base::argsort(e);
    std::vector<double> acc(F, 0.0);
    for (size_t j = 0; j < K; ++j) {
        const std::vector<std::complex<float>> S = espectro(order[j]);
        for (size_t k = 0; k < F; ++k) acc[k] += std::norm(S[k]);
    }
    std::vector<float> prof(F);
    // The added 1e-12 keeps digital silence from giving a zero profile, by which uno would divide.
    for (size_t k = 0; k < F; ++k) prof[k] = static_cast<float>(acc[k] / static_cast<double>(K) + 1e-12);
    return prof;
}

Samples limpiar(const Samples& x, double sr, double reduccion_db, double graves_hz, const std::vector<float>* perfil) {
    const size_t n = nfft_ruido(sr);
    const size_t F = n / 2 + 1;
    std::vector<float> prof = perfil != nullptr ? *perfil : perfil_ruido(x, sr, n);
    // A profile measured at another frame size has other bins: 1025 values at 48000 Hz, 2049 at
    // 96000 Hz.
    if (prof.size() != F)
        throw base::InvalidInput("el perfil de ruido no corresponde a la frecuencia de muestreo");
    std::vector<float> Nn(F);
    for (size_t k = 0; k < F; ++k) Nn[k] = static_cast<float>(NOISE_BETA) * prof[k];
    std::vector<double> f(F);
    for (size_t k = 0; k < F; ++k) f[k] = static_cast<double>(k) * sr / static_cast<double>(n);
    const std::vector<float> hp = paso_alto(f, graves_hz);
    // Decibels to an amplitude factor: 12 dB gives 10^-0.6, about 0.25.
    const float floor = static_cast<float>(std::pow(10.0, -reduccion_db / 20.0));
    return filtrar_canales(x, sr, n, n / 4, [&] { return uno(n, Nn, hp, floor); });
}

}  // namespace audio

