// Noise reduction: the profile, the gain rules, the high-pass, shapes and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "audio/noise.h"
#include "audio/stft.h"
#include "base/errors.h"
#include "helpers.h"

using namespace audio;

namespace {

// Works over the half-open range [a, b), so b must be greater than a: equal bounds divide by zero.
// The callers pass 24000 and N - 24000 to leave half a second at 48 kHz out of the measure at both
// ends.
double rms(const std::vector<float>& v, size_t a, size_t b) {
    double s = 0;
    for (size_t i = a; i < b; ++i) s += static_cast<double>(v[i]) * v[i];
    return std::sqrt(s / static_cast<double>(b - a));
}

// Profile by definition: mean power of the K quietest frames.
std::vector<double> perfil_esperado(const std::vector<float>& m, size_t n, size_t K) {
    Stft s = stft(m, n, n / 4);
    std::vector<std::pair<double, size_t>> e;
    for (size_t i = 0; i < s.S.frames; ++i) {
        double t = 0;
        for (size_t k = 0; k < s.S.bins; ++k) t += std::norm(s.S.row(i)[k]);
        e.emplace_back(t, i);
    }
    // Frames of equal power keep their time order, so the choice among ties is repeatable.
    std::stable_sort(e.begin(), e.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<double> p(s.S.bins, 0.0);
    // K must not exceed the frame count, as e[j] is read without a check. Dividing inside the sum
    // gives the mean directly.
    for (size_t j = 0; j < K; ++j)
        for (size_t k = 0; k < s.S.bins; ++k) p[k] += std::norm(s.S.row(e[j].second)[k]) / static_cast<double>(K);
    return p;
}

}  // namespace

TEST(PerfilRuido, AveragesTheQuietestFrames) {
    // T = N / 512 + 6 frames: 100 -> 12 averaged, 50 -> 8, 6 (shorter than a hop) -> all 6.
    struct Case {
        // K is not a fixed share of the frames: 12 of 100, but 8 of 50 and 6 of 6.
        size_t N, K;
    } cases[] = {{94 * 512, 12}, {44 * 512, 8}, {300, 6}};
    for (const auto& c : cases) {
        std::vector<float> x = audio_test::ruido(c.N, 0.1f, static_cast<uint32_t>(c.N));
        // The gain climbs from 1 to almost 8 over 7000 samples and starts again, so frames differ
        // in power and averaging the wrong ones moves the mean.
        for (size_t i = 0; i < c.N; ++i) x[i] *= 1.0f + static_cast<float>(i % 7000) / 1000.0f;
        std::vector<float> p = perfil_ruido(Samples::mono(x), 48000);
        std::vector<double> want = perfil_esperado(x, 2048, c.K);
        ASSERT_EQ(p.size(), 1025u);
        // The profile carries a floor of 1e-12. It is smaller than the 1e-9 tolerance here, so the
        // silent inputs further down are what pin it.
        for (size_t k = 0; k < p.size(); ++k) ASSERT_NEAR(p[k], want[k] + 1e-12, 1e-4 * want[k] + 1e-9) << c.N << " bin " << k;
    }
    // Channels are mixed by their mean first.
    std::vector<float> st = audio_test::ruido(2 * 5000, 0.1f, 11);
    std::vector<float> mix(5000);
    for (size_t i = 0; i < 5000; ++i) mix[i] = (st[2 * i] + st[2 * i + 1]) / 2.0f;
    std::vector<float> a = perfil_ruido(Samples::interleaved(st, 2), 48000, 4096);
    std::vector<float> b = perfil_ruido(Samples::mono(mix), 48000, 4096);
    ASSERT_EQ(a.size(), 2049u);
    // The comparison is exact, so any rounding difference in the mix that reaches the profile
    // fails.
    EXPECT_EQ(a, b);
    for (float v : perfil_ruido(Samples::mono(std::vector<float>(10000, 0.0f)), 48000)) EXPECT_FLOAT_EQ(v, 1e-12f);
    for (float v : perfil_ruido(Samples::mono({}), 48000)) EXPECT_FLOAT_EQ(v, 1e-12f);
}

TEST(Limpiar, ShapesSilenceAndProfileSize) {
    std::vector<float> v = audio_test::ruido(20000, 0.1f, 1);
    Samples m = limpiar(Samples::mono(v), 48000);
    EXPECT_EQ(m.ndim(), 1);
    EXPECT_EQ(m.frames, 20000u);
    Samples s = limpiar(Samples::interleaved(audio_test::ruido(2 * 7000, 0.1f, 2), 2), 96000);
    EXPECT_EQ(s.ndim(), 2);
    EXPECT_EQ(s.channels, 2);
    EXPECT_EQ(s.frames, 7000u);
    Samples z = limpiar(Samples::interleaved(std::vector<float>(2 * 5000, 0.0f), 2), 44100);
    // Silence must come back as exact zeros; a 0/0 in a gain would show up here as NaN.
    EXPECT_EQ(z.data, std::vector<float>(2 * 5000, 0.0f));
    Samples e = limpiar(Samples::zeros(0, 2), 48000);
    EXPECT_EQ(e.frames, 0u);
    EXPECT_EQ(e.channels, 2);

    EXPECT_EQ(nfft_ruido(50000), 2048u);
    EXPECT_EQ(nfft_ruido(50001), 4096u);
    // 2049 bins belong to a transform of 4096 (4096 / 2 + 1). At 48000 Hz the transform is 2048
    // and needs 1025 bins, so the profile is refused; at 96000 Hz it fits.
    std::vector<float> wrong(2049, 1.0f);
    EXPECT_THROW(limpiar(Samples::mono(v), 48000, 12.0, 80.0, &wrong), base::InvalidInput);
    EXPECT_NO_THROW(limpiar(Samples::mono(v), 96000, 12.0, 80.0, &wrong));
}

TEST(Limpiar, HighPassCurve) {
    struct Case {
        // The values fit a power gain of 1 / (1 + (80 / f)^8): at 80 Hz 1/2, and at 40 Hz 1/257,
        // about -24.1 dB.
        double f, db;
    } cases[] = {{80, -3.0103}, {40, -24.09}, {100, -0.67}, {1000, 0.0}};
    std::vector<double> f;
    for (auto& c : cases) f.push_back(c.f);
    std::vector<float> hp = paso_alto(f, 80.0);
    for (size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(20 * std::log10(hp[i]), cases[i].db, 0.01) << cases[i].f;
    // At 0 Hz the gain is tiny but finite, equal to the curve's value at 1 Hz: (1/80)^4 = 2.44e-8.
    EXPECT_NEAR(paso_alto({0.0}, 80.0)[0], 2.4e-8, 0.1e-8);
    // A cutoff of 0 switches the filter off, even for the 0 Hz bin.
    for (float g : paso_alto({0.0, 10.0, 80.0}, 0.0)) EXPECT_EQ(g, 1.0f);
}

TEST(Limpiar, SteadyNoiseAtItsProfileIsLoweredByTheReduction) {
    const double sr = 48000;
    const size_t N = 5 * 48000;
    const float sigma = 0.05f;
    std::vector<float> x = audio_test::ruido(N, sigma, 21);
    // Expected power per bin of white noise through the window: sigma^2 * sum(w^2) = sigma^2 * n/2.
    std::vector<float> prof(1025, sigma * sigma * 1024.0f);
    for (double red : {6.0, 12.0, 18.0}) {
        Samples y = limpiar(Samples::mono(x), sr, red, 80.0, &prof);
        double ratio = rms(y.data, 24000, N - 24000) / rms(x, 24000, N - 24000);
        // The 80 Hz high-pass takes only about 80/24000 of white noise's power, near 0.015 dB, so
        // the drop measured is the reduction itself.
        EXPECT_NEAR(20 * std::log10(ratio), -red, 0.6) << red;
    }
    // A tone far above the noise keeps its level.
    std::vector<float> t = audio_test::seno(N, 1000.0, sr, 0.5);
    for (size_t i = 0; i < N; ++i) t[i] += x[i] * 0.02f;
    Samples yt = limpiar(Samples::mono(t), sr, 12.0, 80.0, &prof);
    EXPECT_NEAR(rms(yt.data, 24000, N - 24000) / rms(t, 24000, N - 24000), 1.0, 0.01);
    // No reduction and no high-pass: nothing changes.
    Samples same = limpiar(Samples::mono(x), sr, 0.0, 0.0, &prof);
    EXPECT_LT(audio_test::max_abs_diff(same.data, x), 1e-6);
    // No reduction: only the bass goes.
    std::vector<float> low = audio_test::seno(N, 30.0, sr, 0.5), mid = audio_test::seno(N, 1000.0, sr, 0.5);
    // At 30 Hz the curve's gain is about 0.02, which brings the tone's rms from 0.354 to about
    // 0.007, well under the 0.025 allowed.
    EXPECT_LT(rms(limpiar(Samples::mono(low), sr, 0.0, 80.0, &prof).data, 24000, N - 24000), 0.5 * 0.05);
    EXPECT_NEAR(rms(limpiar(Samples::mono(mid), sr, 0.0, 80.0, &prof).data, 24000, N - 24000), 0.5 / std::sqrt(2.0), 1e-3);
}
