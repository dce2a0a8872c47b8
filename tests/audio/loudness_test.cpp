// Loudness measurement: K-weighting design, gating and record rules, channel weights, and
// agreement with libebur128 on the EBU Tech 3341 and 3342 test signals.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "audio/loudness.h"
#include "audio/raw.h"
#include "ebur128_ref.h"
#include "helpers.h"

using namespace audio;

namespace {

// A 1 kHz sine through consecutive segments of (seconds, peak level in dBFS), phase-continuous,
// as the EBU test signals are defined; the same in every channel unless levels per channel.
std::vector<float> tono_por_tramos(const std::vector<std::pair<double, double>>& tramos, int ch, double sr,
                                   const std::vector<double>& nivel_canal = {}) {
    size_t total = 0;
    for (auto& t : tramos) total += static_cast<size_t>(std::llround(t.first * sr));
    std::vector<float> x(total * static_cast<size_t>(ch));
    size_t i = 0;
    for (auto& [s, db] : tramos) {
        const size_t n = static_cast<size_t>(std::llround(s * sr));
        std::vector<double> amp(static_cast<size_t>(ch));
        for (int c = 0; c < ch; ++c)
            amp[static_cast<size_t>(c)] = std::pow(10.0, (nivel_canal.empty() ? db : nivel_canal[static_cast<size_t>(c)]) / 20.0);
        for (size_t k = 0; k < n; ++k, ++i) {
            const double v = std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / sr);
            for (int c = 0; c < ch; ++c) x[i * ch + c] = static_cast<float>(amp[static_cast<size_t>(c)] * v);
        }
    }
    return x;
}

}  // namespace

TEST(Sonoridad, KWeightingMatchesTheStandardsCoefficientsAt48k) {
    auto c = kweight_coefs(48000);
    const double b1[3] = {1.53512485958697, -2.69169618940638, 1.19839281085285};
    const double a1[3] = {1.0, -1.69065929318241, 0.73248077421585};
    const double b2[3] = {1.0, -2.0, 1.0};
    const double a2[3] = {1.0, -1.99004745483398, 0.99007225036621};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(c[0][k], b1[k], 1e-12);
        EXPECT_NEAR(c[1][k], a1[k], 1e-12);
        EXPECT_NEAR(c[2][k], b2[k], 1e-12);
        EXPECT_NEAR(c[3][k], a2[k], 1e-12);
    }
    std::vector<double> w = kweight({0.0, 997.0}, 48000);
    EXPECT_EQ(w[0], 0.0);
    EXPECT_NEAR(10 * std::log10(w[1]), 0.691, 0.002);
    // The response of one biquad is the ratio of the polynomials in z^-1 on the unit circle.
    auto h = biquad_resp({1.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {100.0, 5000.0}, 48000);
    EXPECT_NEAR(std::abs(h[0] - 1.0), 0.0, 1e-15);
    auto d = biquad_resp({0.0, 1.0, 0.0}, {1.0, 0.0, 0.0}, {12000.0}, 48000);  // one-sample delay at sr/4
    EXPECT_NEAR(d[0].real(), 0.0, 1e-15);
    EXPECT_NEAR(d[0].imag(), -1.0, 1e-15);
}

TEST(Sonoridad, RecordRulesForShortSilentAndEdgeSignals) {
    const double sr = 48000;
    Sonoridad corto = sonoridad(Samples::mono(audio_test::seno(19199, 1000, sr, 0.5)), sr);
    EXPECT_EQ(corto.lufs, -70.0);
    EXPECT_EQ(corto.pico_db, -120.0);
    EXPECT_EQ(corto.lra, 0.0);
    EXPECT_EQ(corto.to_json().dump(), R"({"lufs":-70.0,"pico_db":-120.0,"lra":0.0})");

    Sonoridad uno = sonoridad(Samples::mono(audio_test::seno(19200, 1000, sr, 0.5)), sr);
    EXPECT_NEAR(uno.lufs, -0.691 + 10 * std::log10(0.125 * std::pow(10, 0.0691)) , 0.05);
    EXPECT_NEAR(uno.pico_db, 20 * std::log10(0.5), 0.01);

    Sonoridad sil = sonoridad(Samples::interleaved(std::vector<float>(2 * 48000, 0.0f), 2), sr);
    EXPECT_EQ(sil.lufs, -70.0);
    EXPECT_EQ(sil.pico_db, -240.0);
    EXPECT_EQ(sil.lra, 0.0);

    // A click among the last frames that no whole block reaches changes nothing.
    std::vector<float> x = audio_test::seno(19200 + 4800 * 10 + 4000, 1000, sr, 0.1);
    Sonoridad a = sonoridad(Samples::mono(x), sr);
    x[x.size() - 10] = 1.0f;
    Sonoridad b = sonoridad(Samples::mono(x), sr);
    EXPECT_EQ(a.lufs, b.lufs);
    EXPECT_EQ(a.pico_db, b.pico_db);
}

TEST(Sonoridad, SameSamplesSameRecordWhateverTheContainer) {
    audio_test::Tmp t;
    const double sr = 44100;
    std::vector<float> v = audio_test::ruido(static_cast<size_t>(sr * 12.3), 0.1f, 4);
    Sonoridad a = sonoridad(Samples::mono(v), sr);
    Sonoridad b = sonoridad(Samples::interleaved(v, 1), sr);
    Raw r(t / "x.f32", 1, v.size());
    r.write(all_rows(), v);
    Sonoridad c = sonoridad(r, sr);
    EXPECT_EQ(a.lufs, b.lufs);
    EXPECT_EQ(a.lufs, c.lufs);
    EXPECT_EQ(a.pico_db, c.pico_db);
    EXPECT_EQ(a.lra, c.lra);

    // A long stereo signal in memory and on disk (many batches) measure alike.
    std::vector<float> st = audio_test::ruido(static_cast<size_t>(2 * sr * 40), 0.1f, 5);
    for (size_t i = 0; i < st.size(); ++i) st[i] *= static_cast<float>(1 + (i / 300000) % 5);
    Raw r2(t / "y.f32", 2, st.size() / 2);
    r2.write(all_rows(), st);
    Sonoridad m = sonoridad(Samples::interleaved(st, 2), sr), d = sonoridad(r2, sr);
    EXPECT_EQ(m.lufs, d.lufs);
    EXPECT_EQ(m.lra, d.lra);
    EXPECT_EQ(m.pico_db, d.pico_db);
}

TEST(Sonoridad, ChannelWeights) {
    const double sr = 48000;
    const size_t N = 5 * 48000;
    std::vector<float> s = audio_test::seno(N, 1000, sr, 0.1);
    auto solo = [&](int ch, int c) {
        std::vector<float> x(N * ch, 0.0f);
        for (size_t i = 0; i < N; ++i) x[i * ch + c] = s[i];
        return sonoridad(Samples::interleaved(x, ch), sr);
    };
    const double mono = sonoridad(Samples::mono(s), sr).lufs;
    // Stereo channels weigh 1.0 each.
    EXPECT_NEAR(solo(2, 1).lufs, mono, 1e-9);
    std::vector<float> both(2 * N);
    for (size_t i = 0; i < N; ++i) both[2 * i] = both[2 * i + 1] = s[i];
    EXPECT_NEAR(sonoridad(Samples::interleaved(both, 2), sr).lufs, mono + 10 * std::log10(2.0), 1e-6);
    // Surrounds of 4- and 5-channel signals weigh 1.41.
    EXPECT_NEAR(solo(5, 2).lufs, mono, 1e-9);
    EXPECT_NEAR(solo(5, 3).lufs, mono + 10 * std::log10(1.41), 1e-6);
    EXPECT_NEAR(solo(4, 3).lufs, mono + 10 * std::log10(1.41), 1e-6);
    EXPECT_NEAR(solo(6, 5).lufs, mono + 10 * std::log10(1.41), 1e-6);
    // The LFE of 5.1 and 7.1 is left out entirely, peak included.
    for (int ch : {6, 8}) {
        Sonoridad lfe = solo(ch, 3);
        EXPECT_EQ(lfe.lufs, -70.0);
        EXPECT_EQ(lfe.pico_db, -240.0);
    }
}

TEST(Sonoridad, LoudnessRangeNeedsSixShortTermValues) {
    const double sr = 48000;
    // A level that climbs 30 dB over the signal: nb blocks give (nb - 29) / 10 short-term values.
    auto con_bloques = [&](size_t nb) {
        const size_t N = (nb - 1) * 4800 + 19200;
        std::vector<float> x(N);
        for (size_t i = 0; i < N; ++i) {
            const double db = -40.0 + 30.0 * static_cast<double>(i) / static_cast<double>(N);
            x[i] = static_cast<float>(std::pow(10.0, db / 20.0) * std::sin(2 * std::numbers::pi * 1000.0 * i / sr));
        }
        return sonoridad(Samples::mono(x), sr);
    };
    EXPECT_EQ(con_bloques(79).lra, 0.0);
    EXPECT_GT(con_bloques(80).lra, 1.0);
    EXPECT_EQ(con_bloques(40).lra, 0.0);
}

TEST(Sonoridad, EbuTech3341CasesAgreeWithLibebur128) {
    const double sr = 48000;
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> tramos;
        int ch;
        std::vector<double> niveles;
        double I;
    } cases[] = {
        {"1", {{20, -23}}, 2, {}, -23},
        {"2", {{20, -33}}, 2, {}, -33},
        {"3", {{10, -36}, {60, -23}, {10, -36}}, 2, {}, -23},
        {"4", {{10, -72}, {10, -36}, {60, -23}, {10, -36}, {10, -72}}, 2, {}, -23},
        {"5", {{20, -26}, {20.1, -20}, {20, -26}}, 2, {}, -23},
        // 5.0: L, R, C, Ls, Rs.
        {"6", {{20, 0}}, 5, {-28, -28, -24, -30, -30}, -23},
    };
    for (const auto& c : cases) {
        std::vector<float> x = tono_por_tramos(c.tramos, c.ch, sr, c.niveles);
        Sonoridad s = sonoridad(Samples::interleaved(x, c.ch), sr);
        audio_test::Ref r = audio_test::ebur128_ref(x, c.ch, 48000);
        EXPECT_NEAR(s.lufs, c.I, 0.1) << "case " << c.name;
        EXPECT_NEAR(s.lufs, r.I, 0.1) << "case " << c.name;
        EXPECT_NEAR(s.pico_db, 20 * std::log10(r.peak), 1e-4) << "case " << c.name;
    }
}

TEST(Sonoridad, EbuTech3342CasesAgreeWithLibebur128) {
    const double sr = 48000;
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> tramos;
        double lra;
    } cases[] = {
        {"1", {{20, -20}, {20, -30}}, 10},
        {"2", {{20, -20}, {20, -15}}, 5},
        {"3", {{20, -40}, {20, -20}}, 20},
        {"4", {{20, -50}, {20, -35}, {20, -20}, {20, -35}, {20, -50}}, 15},
    };
    for (const auto& c : cases) {
        std::vector<float> x = tono_por_tramos(c.tramos, 2, sr);
        Sonoridad s = sonoridad(Samples::interleaved(x, 2), sr);
        audio_test::Ref r = audio_test::ebur128_ref(x, 2, 48000);
        EXPECT_NEAR(s.lra, c.lra, 1.0) << "case " << c.name;
        EXPECT_NEAR(s.lra, r.lra, 0.1) << "case " << c.name;
        EXPECT_NEAR(s.lra, r.lra_bloques, 0.1) << "case " << c.name;
        EXPECT_NEAR(s.lufs, r.I, 0.1) << "case " << c.name;
    }
}

namespace {

// A lazy array whose reads fail past a given row, as a disk that errs half-way through a file.
class LecturaRota : public Lazy {
public:
    LecturaRota(size_t n, int ch, size_t rota_desde) : Lazy(n, ch), rota_desde_(rota_desde) {}

protected:
    void read_rows(size_t s, size_t e, float* out) const override {
        if (e > rota_desde_) throw std::runtime_error("no se pudo leer el audio (error de disco)");
        for (size_t i = 0; i < (e - s) * static_cast<size_t>(channels()); ++i) out[i] = 0.01f;
    }

private:
    size_t rota_desde_;
};

}  // namespace

// A read error of a lazy array reaches the caller of the meter (from whichever worker met it),
// never a value measured on part of the audio.
TEST(Sonoridad, ReadErrorOfALazyArrayReachesTheCaller) {
    const double sr = 48000;
    const size_t n = static_cast<size_t>(120 * sr);
    for (size_t rota : {size_t{0}, n / 2, n - 1}) {
        SCOPED_TRACE(rota);
        LecturaRota x(n, 2, rota);
        try {
            sonoridad(x, sr);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no se pudo leer el audio (error de disco)");
        }
    }
    // Read whole, the same array measures normally.
    EXPECT_NO_THROW(sonoridad(LecturaRota(n, 2, n + 1), sr));
}

