#include "audio/noise.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "audio/blocks.h"
#include "audio/stft.h"
#include "base/errors.h"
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

// Per-channel work of limpiar on one segment.
std::vector<float> uno(const std::vector<float>& c, size_t n, const std::vector<float>& Nn,
                       const std::vector<float>& hp, float floor) {
    const size_t hop = n / 4;
    Stft st = stft(c, n, hop);
    Espectro& S = st.S;
    const size_t F = S.bins;
    const float a = static_cast<float>(DD_ALPHA);
    const float b = static_cast<float>(1.0 - DD_ALPHA);
    std::vector<float> post(F), g(F), g_prev(F, 1.0f), p_prev(F);
    for (size_t i = 0; i < S.frames; ++i) {
        std::complex<float>* row = S.row(i);
        for (size_t k = 0; k < F; ++k) post[k] = std::norm(row[k]) / Nn[k];
        if (i == 0) p_prev = post;
        for (size_t k = 0; k < F; ++k) {
            float xi = a * g_prev[k] * g_prev[k] * p_prev[k] + b * std::max(post[k] - 1.0f, 0.0f);
            g[k] = xi / (1.0f + xi);
        }
        // Smoothing across frequency uses the gains before smoothing; the ends keep theirs.
        for (size_t k = 0; k < F; ++k) {
            float gk = g[k];
            if (k > 0 && k + 1 < F) gk = 0.25f * g[k - 1] + 0.5f * g[k] + 0.25f * g[k + 1];
            float G = std::max(gk, floor) * hp[k];
            row[k] *= G;
        }
        std::swap(g_prev, g);
        std::swap(p_prev, post);
    }
    return istft(S, st.w, n, hop, st.pad, c.size());
}

}  // namespace

std::vector<float> paso_alto(const std::vector<double>& f, double graves_hz) {
    std::vector<float> hp(f.size(), 1.0f);
    if (graves_hz > 0.0)
        for (size_t k = 0; k < f.size(); ++k)
            hp[k] = static_cast<float>(1.0 / std::sqrt(1.0 + std::pow(graves_hz / std::max(f[k], 1.0), 8)));
    return hp;
}

size_t nfft_ruido(double sr) { return sr <= 50000.0 ? 2048 : 4096; }

std::vector<float> perfil_ruido(const Samples& x, double /*sr*/, size_t n) {
    const size_t hop = n / 4;
    std::vector<float> m = mezcla_mono(x);
    Stft st = stft(m, n, hop);
    const size_t T = st.S.frames, F = st.S.bins;
    std::vector<double> e(T);
    for (size_t i = 0; i < T; ++i) {
        const std::complex<float>* row = st.S.row(i);
        float s = 0.0f;
        for (size_t k = 0; k < F; ++k) s += std::norm(row[k]);
        e[i] = s;
    }
    const size_t K = std::min(T, std::max<size_t>(8, static_cast<size_t>(base::trunc_int(0.12 * static_cast<double>(T)))));
    std::vector<size_t> order = base::argsort(e);
    std::vector<double> acc(F, 0.0);
    for (size_t j = 0; j < K; ++j) {
        const std::complex<float>* row = st.S.row(order[j]);
        for (size_t k = 0; k < F; ++k) acc[k] += std::norm(row[k]);
    }
    std::vector<float> prof(F);
    for (size_t k = 0; k < F; ++k) prof[k] = static_cast<float>(acc[k] / static_cast<double>(K) + 1e-12);
    return prof;
}

Samples limpiar(const Samples& x, double sr, double reduccion_db, double graves_hz, const std::vector<float>* perfil) {
    const size_t n = nfft_ruido(sr);
    const size_t F = n / 2 + 1;
    std::vector<float> prof = perfil != nullptr ? *perfil : perfil_ruido(x, sr, n);
    if (prof.size() != F)
        throw base::InvalidInput("el perfil de ruido no corresponde a la frecuencia de muestreo");
    std::vector<float> Nn(F);
    for (size_t k = 0; k < F; ++k) Nn[k] = static_cast<float>(NOISE_BETA) * prof[k];
    std::vector<double> f(F);
    for (size_t k = 0; k < F; ++k) f[k] = static_cast<double>(k) * sr / static_cast<double>(n);
    const std::vector<float> hp = paso_alto(f, graves_hz);
    const float floor = static_cast<float>(std::pow(10.0, -reduccion_db / 20.0));
    Samples y = Samples::zeros(x.frames, x.channels, x.one_d);
    for (int c = 0; c < x.channels; ++c) {
        std::vector<float> ch = x.channel(c);
        y.set_channel(c, por_bloques(
                             ch, [&](const std::vector<float>& seg) { return uno(seg, n, Nn, hp, floor); }, sr));
    }
    return y;
}

}  // namespace audio

