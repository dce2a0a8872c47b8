// Peak limiter: the centred sliding maximum, the ceiling, no delay, gain rules; loudness targets
// and one-call mastering.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/limiter.h"
#include "helpers.h"

using namespace audio;

TEST(VentanaMax, CentredWindowsAndEnds) {
    struct Case {
        std::vector<float> a;
        size_t w;
        std::vector<float> want;
    } cases[] = {
        {{1, 0, 0, 4, 0, 0, 2}, 3, {1, 1, 4, 4, 4, 2, 2}},
        {{3, 1, 4, 1, 5, 9, 2, 6}, 4, {4, 4, 4, 5, 9, 9, 9, 9}},
        // The filler past the end never wins, also for negative values.
        {{-3, -1, -4, -1, -5}, 3, {-1, -1, -1, -1, -1}},
        {{2, 7, 1}, 1, {2, 7, 1}},
        {{5}, 7, {5}},
        {{}, 3, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ventana_max(c.a, c.w), c.want);
    EXPECT_THROW(ventana_max(std::vector<float>{1}, 0), std::invalid_argument);
}

TEST(Limitar, SignalUnderTheCeilingComesBackUnchanged) {
    std::vector<float> x = audio_test::ruido(20000, 0.1f, 1);
    for (auto& v : x) v = std::clamp(v, -0.8f, 0.8f);
    Samples y = limitar(Samples::mono(x), 48000, -1.0);
    EXPECT_EQ(y.ndim(), 1);
    EXPECT_EQ(y.data, x);
    // A ceiling above 0 dBFS never raises anything.
    Samples z = limitar(Samples::mono(x), 48000, 6.0);
    EXPECT_EQ(z.data, x);
    Samples col = limitar(Samples::interleaved(x, 1), 48000);
    EXPECT_EQ(col.ndim(), 2);
    EXPECT_EQ(col.channels, 1);
    Samples e = limitar(Samples::zeros(0, 2), 48000);
    EXPECT_EQ(e.frames, 0u);
}

TEST(Limitar, IsolatedPeakLandsOnTheCeilingWithoutDelay) {
    const double sr = 48000;
    const size_t N = 48000, p = 20000;
    std::vector<float> x(2 * N, 0.1f);
    x[2 * p] = 2.0f;  // a peak in channel 0 only
    Samples y = limitar(Samples::interleaved(x, 2), sr, -1.0);
    const double techo = std::pow(10.0, -1.0 / 20.0);
    EXPECT_NEAR(y.at(p, 0), techo, 1e-6);
    EXPECT_LE(y.at(p, 0), techo);
    // w = 241 at 48 kHz: the 4w + 1 frames centred on the peak get the gain techo / peak in
    // both channels; further out the gain recovers.
    const size_t w = 241;
    for (size_t i = p - 2 * w; i <= p + 2 * w; ++i) {
        ASSERT_NEAR(y.at(i, 1) / 0.1f, techo / 2.0, 1e-6) << i;
        if (i != p) {
            ASSERT_NEAR(y.at(i, 0), y.at(i, 1), 1e-9) << i;
        }
    }
    EXPECT_GT(y.at(p - 2 * w - 200, 1), y.at(p - 2 * w, 1));
    EXPECT_NEAR(y.at(p + 6000, 1), 0.1f, 1e-7);
    // The largest output sits where the peak was.
    size_t arg = 0;
    for (size_t i = 0; i < N; ++i)
        if (std::fabs(y.at(i, 0)) > std::fabs(y.at(arg, 0))) arg = i;
    EXPECT_EQ(arg, p);
}

TEST(Limitar, NeverPassesTheCeiling) {
    struct Case {
        double sr, techo_db;
        float sigma;
    } cases[] = {{48000, -1.0, 0.8f}, {44100, -0.3, 2.0f}, {22050, -1.3, 0.5f}, {96000, -6.0, 1.0f}, {48000, 3.0, 4.0f}};
    for (const auto& c : cases) {
        std::vector<float> x = audio_test::ruido(static_cast<size_t>(2 * c.sr), c.sigma, static_cast<uint32_t>(c.sr));
        for (size_t i = 0; i < x.size(); i += 997) x[i] *= 6.0f;  // scattered clicks
        Samples y = limitar(Samples::interleaved(x, 2), c.sr, c.techo_db);
        const double techo = std::pow(10.0, c.techo_db / 20.0);
        double peak = 0.0;
        for (float v : y.data) peak = std::max(peak, static_cast<double>(std::fabs(v)));
        EXPECT_LE(peak, techo) << c.sr << " " << c.techo_db;
        EXPECT_GT(peak, techo * 0.9) << c.sr << " " << c.techo_db;
        EXPECT_EQ(y.frames, x.size() / 2);
    }
}

// The limiter written out plainly (one array per step, the release average from a prefix-sum array): the
// limiter must give the same samples to the last bit, stereo and mono, with clicks and bursts.
TEST(Limitar, SameSamplesAsThePlainFormula) {
    auto plano = [](const Samples& x, double sr, double techo_db) {
        const size_t n = x.frames, C = static_cast<size_t>(x.channels);
        const double techo = std::pow(10.0, techo_db / 20.0);
        float techo_f = static_cast<float>(techo);
        if (static_cast<double>(techo_f) > techo) techo_f = std::nextafter(techo_f, 0.0f);
        const size_t w = static_cast<size_t>(std::max<long>(3, static_cast<long>(5.0 / 1000.0 * sr) | 1));
        const long r2 = std::max<long>(3, static_cast<long>(80.0 / 1000.0 * sr)) / 2;
        std::vector<float> pk(n), g(n), neg(n);
        for (size_t i = 0; i < n; ++i)
            for (size_t c = 0; c < C; ++c) pk[i] = std::max(pk[i], std::fabs(x.data[i * C + c]));
        const std::vector<float> env = ventana_max(pk, 2 * w + 1);
        for (size_t i = 0; i < n; ++i) {
            g[i] = static_cast<float>(std::min(1.0, techo / std::max(static_cast<double>(env[i]), 1e-9)));
            neg[i] = -g[i];
        }
        const std::vector<float> gmin = ventana_max(neg, 2 * w + 1);
        std::vector<double> cs(n + 1, 0.0);
        for (size_t i = 0; i < n; ++i) cs[i + 1] = cs[i] + static_cast<double>(g[i]);
        std::vector<float> y(x.data.size());
        for (size_t i = 0; i < n; ++i) {
            const long lo = std::clamp(static_cast<long>(i) - r2, 0L, static_cast<long>(n));
            const long hi = std::clamp(static_cast<long>(i) + r2 + 1, 0L, static_cast<long>(n));
            double gs = (cs[hi] - cs[lo]) / static_cast<double>(hi - lo);
            gs = std::min(gs, -static_cast<double>(gmin[i]));
            for (size_t c = 0; c < C; ++c)
                y[i * C + c] = std::clamp(x.data[i * C + c] * static_cast<float>(gs), -techo_f, techo_f);
        }
        return y;
    };
    for (int canales : {1, 2}) {
        std::vector<float> x = audio_test::ruido(static_cast<size_t>(canales) * 24000, 0.3f, 7u + canales);
        for (size_t i = 0; i < x.size(); i += 1301) x[i] *= 5.0f;                      // clicks
        for (size_t i = 9000; i < 12000 && i < x.size(); ++i) x[i] *= 3.0f;             // a burst
        const Samples in = canales == 1 ? Samples::mono(x) : Samples::interleaved(x, 2);
        const Samples y = limitar(in, 16000, -1.0);
        const std::vector<float> ref = plano(in, 16000, -1.0);
        ASSERT_EQ(y.data.size(), ref.size());
        size_t distintas = 0;
        for (size_t i = 0; i < ref.size(); ++i) distintas += std::memcmp(&y.data[i], &ref[i], sizeof(float)) != 0;
        EXPECT_EQ(distintas, 0u) << canales << " channel(s)";
    }
}

TEST(Limitar, FirstFramesUseThePeakOfTheFirstWindow) {
    // The envelope at frame 0 covers the first 2w + 1 frames even when the loudest lies further
    // than w frames away.
    std::vector<float> x(4000, 0.1f);
    x[400] = 1.0f;  // w = 241: 400 > w, but inside the first 483 frames
    Samples y = limitar(Samples::mono(x), 48000, -6.0);
    const double g = std::pow(10.0, -6.0 / 20.0);
    EXPECT_NEAR(y.data[0] / 0.1f, g, 1e-6);
}

TEST(Objetivos, TableAndFallback) {
    ASSERT_EQ(OBJETIVOS.size(), 4u);
    EXPECT_EQ(OBJETIVOS[0], (std::pair<std::string, double>{"redes", -14.0}));
    EXPECT_EQ(OBJETIVOS[1], (std::pair<std::string, double>{"web", -16.0}));
    EXPECT_EQ(OBJETIVOS[2], (std::pair<std::string, double>{"tv", -23.0}));
    EXPECT_EQ(OBJETIVOS[3], (std::pair<std::string, double>{"cine", -27.0}));
    EXPECT_EQ(objetivo_lufs("cine"), -27.0);
    EXPECT_EQ(objetivo_lufs("radio"), -14.0);
}

TEST(Masterizar, ReachesTheTargetUnderTheCeiling) {
    const double sr = 48000;
    std::vector<float> x = audio_test::ruido(static_cast<size_t>(10 * sr), 0.02f, 9);
    struct Case {
        std::variant<std::string, double> obj;
        double tgt;
    } cases[] = {{std::string("cine"), -27.0}, {-20.0, -20.0}, {std::string("nada"), -14.0}, {std::string("tv"), -23.0}};
    for (const auto& c : cases) {
        Masterizado m = masterizar(Samples::mono(x), sr, c.obj);
        EXPECT_EQ(m.objetivo, c.tgt);
        EXPECT_EQ(m.y.ndim(), 1);
        EXPECT_EQ(m.y.frames, x.size());
        EXPECT_NEAR(m.despues.lufs, c.tgt, 0.25) << c.tgt;
        EXPECT_LE(m.despues.pico_db, -1.0 + 1e-9);
        EXPECT_NEAR(m.ganancia_db, c.tgt - m.antes.lufs, 1e-9);
        EXPECT_EQ(m.informe().dump().substr(0, 10), R"({"antes":{)");
    }
    // Digital silence: the largest gain, still silent.
    Masterizado s = masterizar(Samples::interleaved(std::vector<float>(2 * 48000, 0.0f), 2), sr);
    EXPECT_EQ(s.ganancia_db, 30.0);
    EXPECT_EQ(s.despues.lufs, -70.0);
    EXPECT_EQ(s.y.channels, 2);
    // A target more than 30 dB below the input: the gain stops at -30 dB, the result stays louder
    // than the target, and the corrections (which only raise a result that fell short) leave it.
    std::vector<float> loud = audio_test::ruido(static_cast<size_t>(5 * sr), 0.3f, 10);
    Masterizado l = masterizar(Samples::mono(loud), sr, -60.0);
    ASSERT_GT(l.antes.lufs, -25.0);
    EXPECT_EQ(l.ganancia_db, -30.0);
    EXPECT_NEAR(l.despues.lufs, l.antes.lufs - 30.0, 0.01);
    EXPECT_GT(l.despues.lufs, l.objetivo + 5.0);
}

// Nothing to master: an empty recording comes back empty, with the shape it had, and measured
// as silence.
TEST(Masterizar, EmptyInputGivesAnEmptyResult) {
    for (int ch : {1, 2}) {
        SCOPED_TRACE(ch);
        const Samples x = ch == 1 ? Samples::mono({}) : Samples::interleaved({}, 2);
        Masterizado m = masterizar(x, 48000, std::string("redes"));
        EXPECT_EQ(m.y.frames, 0u);
        EXPECT_EQ(m.y.channels, ch);
        EXPECT_EQ(m.y.ndim(), x.ndim());
        EXPECT_EQ(m.antes.lufs, -70.0);
        EXPECT_EQ(m.despues.lufs, -70.0);
        EXPECT_EQ(m.ganancia_db, 30.0);
    }
}
