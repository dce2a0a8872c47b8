// Recording enhancement: the noise-profile chunks and the profile itself on raw files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio/cancel.h"
#include "audio/mejoras.h"
#include "audio/noise.h"
#include "audio/raw.h"
#include "audio/stft.h"
#include "base/fft.h"
#include "base/threads.h"
#include "helpers.h"

using namespace audio;
using audio_test::Tmp;

TEST(Mejoras, StrengthTable) {
    EXPECT_EQ(limpieza_db("suave"), 8.0);
    EXPECT_EQ(limpieza_db("media"), 12.0);
    EXPECT_EQ(limpieza_db("fuerte"), 18.0);
    EXPECT_EQ(limpieza_db(""), 0.0);
    EXPECT_EQ(limpieza_db("extrema"), 0.0);
    EXPECT_EQ(limpieza_db("Media"), 0.0);
}

TEST(Mejoras, ProfileChunkStarts) {
    struct Case {
        size_t n;
        double sr;
        std::vector<size_t> want;
    } cases[] = {
        {25 * 48000, 48000, {0, 720000}},
        {19 * 48000, 48000, {0}},
        {5 * 48000, 48000, {0}},      // shorter than a chunk: one chunk, all of it
        {20 * 44100, 44100, {0, 441000}},
        {30 * 48000, 48000, {0, 480000, 960000}},
        {31 * 48000 + 7, 48000, {0, 504003, 1008007}},
    };
    for (const auto& c : cases) EXPECT_EQ(inicios_trozos(c.n, c.sr), c.want) << c.n;

    // From 36 chunks' worth on, 36 chunks spread over the whole recording.
    for (size_t secs : {360, 361, 3 * 3600}) {
        const size_t n = secs * 48000;
        auto s = inicios_trozos(n, 48000);
        ASSERT_EQ(s.size(), 36u) << secs;
        EXPECT_EQ(s.front(), 0u);
        EXPECT_EQ(s.back(), n - 480000);
    }
    EXPECT_EQ(inicios_trozos(359 * 48000, 48000).size(), 35u);
}

namespace {

// Per-bin mean power of the frames with the smallest energies of one channel, computed plainly.
std::vector<double> perfil_directo(const std::vector<float>& m, size_t nfft, size_t keep) {
    const size_t hop = nfft / 4, F = nfft / 2 + 1;
    const auto w = ventana_stft(nfft);
    const size_t T = (m.size() - nfft) / hop + 1;
    std::vector<std::vector<double>> pot(T, std::vector<double>(F));
    std::vector<std::pair<double, size_t>> e;
    for (size_t t = 0; t < T; ++t) {
        std::vector<float> f(nfft);
        for (size_t k = 0; k < nfft; ++k) f[k] = m[t * hop + k] * w[k];
        auto S = base::rfft(f.data(), nfft);
        float s = 0;  // summed in single precision, as the job does, so ties order alike
        for (size_t k = 0; k < F; ++k) {
            const float p = std::norm(S[k]);
            pot[t][k] = p;
            s += p;
        }
        e.emplace_back(s, t);
    }
    std::stable_sort(e.begin(), e.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<double> out(F, 0.0);
    for (size_t j = 0; j < keep; ++j)
        for (size_t k = 0; k < F; ++k) out[k] += pot[e[j].second][k];
    for (auto& v : out) v = v / static_cast<double>(keep) + 1e-12;
    return out;
}

}  // namespace

TEST(Mejoras, ProfileFromTheQuietestFramesOfOneChunk) {
    // 12 s of stereo noise at 16 kHz whose second half is 20 dB louder: one chunk of 10 s, 309
    // frames, the quietest 77 kept, total 308, k = 36 quietest averaged: all from the quiet part.
    const double sr = 16000;
    const size_t n = 12 * 16000;
    Tmp t;
    auto a = audio_test::ruido(n, 0.01f, 1), b = audio_test::ruido(n, 0.01f, 2);
    std::vector<float> x(2 * n), mono(n);
    for (size_t i = 0; i < n; ++i) {
        const float g = i < n / 2 ? 1.0f : 10.0f;
        x[2 * i] = a[i] * g;
        x[2 * i + 1] = b[i] * g;
        mono[i] = (x[2 * i] + x[2 * i + 1]) / 2.0f;
    }
    Raw r(t / "x.f32", 2, n);
    r.write(all_rows(), x);
    const auto got = perfil_por_trozos(r, sr);
    ASSERT_EQ(got.size(), 1025u);
    mono.resize(160000);
    const auto want = perfil_directo(mono, 2048, 36);
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], want[k] * 1e-4) << k;
}

TEST(Mejoras, ProfileFallsBackWithoutAUsableChunkAndStopsOnCancel) {
    // 1.5 s at 2 kHz: fewer than 2 x 2048 samples, so the whole recording's profile.
    Tmp t;
    const size_t n = 3000;
    Raw r(t / "c.f32", 1, n);
    r.write(all_rows(), audio_test::ruido(n, 0.1f, 3));
    const auto got = perfil_por_trozos(r, 2000);
    const auto want = perfil_ruido(r[all_rows()], 2000, 2048);
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[k], static_cast<double>(want[k]));

    base::Event cancel;
    cancel.set();
    EXPECT_THROW(perfil_por_trozos(r, 2000, &cancel), Cancelado);
}
