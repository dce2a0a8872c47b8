// Beat and bar detection on generated songs (tempo, beat F-measure as mir_eval defines it, the bar
// phase from the bass), the tempo of a beat list, and the marker lists of the three modes.
#include <gtest/gtest.h>

#include <cmath>

#include "music/tempo.h"
#include "support.h"

namespace {

constexpr double kSr = 22050;
using music_test::kPi;

// Kicks (a short noisy knock without bass) every 60/bpm s from 0.25 s; a 60-Hz thump joins the
// beats with indices acento, acento + 4, ... (none when acento < 0).
std::vector<float> golpes(double bpm, double secs, int acento) {
    std::vector<double> y(static_cast<size_t>(secs * kSr), 0.0);
    std::mt19937 g(3);
    std::normal_distribution<double> nd(0, 1);
    int k = 0;
    for (double t = 0.25; t < secs; t += 60.0 / bpm, ++k) {
        const size_t s = static_cast<size_t>(t * kSr);
        for (size_t i = 0; i < static_cast<size_t>(0.05 * kSr) && s + i < y.size(); ++i) {
            const double u = static_cast<double>(i) / kSr;
            y[s + i] += 0.5 * std::exp(-u / 0.008) * (std::sin(2 * kPi * 900 * u) + 0.3 * nd(g));
        }
        if (acento >= 0 && k >= acento && (k - acento) % 4 == 0)
            for (size_t i = 0; i < static_cast<size_t>(0.2 * kSr) && s + i < y.size(); ++i) {
                const double u = static_cast<double>(i) / kSr;
                y[s + i] += 0.6 * std::exp(-u / 0.06) * std::sin(2 * kPi * 60 * u);
            }
    }
    return std::vector<float>(y.begin(), y.end());
}

TEST(DetectarBasico, TempoBeatsAndBars) {
    for (double bpm : {90.0, 120.0, 140.0}) {
        SCOPED_TRACE(bpm);
        auto d = music::detectar_basico(golpes(bpm, 30, 2), kSr);
        EXPECT_NEAR(d.bpm, bpm, 1.0);
        const auto verdad = music_test::beat_times(bpm, 30, 0.25);
        EXPECT_GE(music_test::f_measure(verdad, d.beats), 0.95);
        ASSERT_GE(d.beats.size(), 8u);
        // Bars start at the thumps: beat index 2 of the detected list.
        ASSERT_FALSE(d.downbeats.empty());
        EXPECT_EQ(d.downbeats[0], d.beats[2]);
        for (size_t i = 0; i < d.downbeats.size(); ++i) EXPECT_EQ(d.downbeats[i], d.beats[2 + 4 * i]);
        // Thumps from the first beat on: bars from the first beat.
        auto cero = music::detectar_basico(golpes(bpm, 30, 0), kSr);
        ASSERT_FALSE(cero.downbeats.empty());
        EXPECT_EQ(cero.downbeats[0], cero.beats[0]);
    }
}

TEST(DetectarBasico, BarPhase) {
    // Bass attacks on beats 2, 6, 10 with an even envelope; equal strengths go to phase 0; the
    // envelope counts 0.3 of the bass.
    std::vector<double> g(20, 0.0), env(20, 1.0);
    std::vector<size_t> idx = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    for (size_t i : {2, 6, 10}) g[i] = 2.0;
    EXPECT_EQ(music::fase_de_compas(g, env, idx), 2u);
    EXPECT_EQ(music::fase_de_compas(std::vector<double>(20, 0.0), env, idx), 0u);
    std::vector<double> e2 = env;
    for (size_t i : {1, 5, 9}) e2[i] = 8.0;  // 0.3 x 8 = 2.4 beats a bass of 2 on phase 2
    EXPECT_EQ(music::fase_de_compas(g, e2, idx), 1u);
    // Frames past the envelope's end are the caller's to clip: the last frame stands in.
    EXPECT_EQ(music::fase_de_compas(g, env, {19, 19, 2, 19}), 2u);
}

TEST(DetectarBasico, FewBeatsTakeEveryFourthFromTheFirst) {
    bool visto = false;
    for (double secs = 2.6; secs < 5.0 && !visto; secs += 0.1) {
        auto d = music::detectar_basico(music_test::clicks(120, secs, kSr, 0.1), kSr);
        if (d.beats.size() != 7) continue;
        visto = true;
        EXPECT_EQ(d.downbeats, (std::vector<double>{d.beats[0], d.beats[4]}));
    }
    EXPECT_TRUE(visto) << "no length gave 7 beats";
}

TEST(BpmLocal, Table) {
    EXPECT_EQ(music::bpm_local({}), 0.0);
    EXPECT_EQ(music::bpm_local({3.0}), 0.0);
    EXPECT_EQ(music::bpm_local({0.0, 0.5, 1.0, 1.6}), 120.0);
    EXPECT_EQ(music::bpm_local({0.0, 0.5, 1.0, 1.6, 2.6}), 60.0 / 0.55);
}

struct M {
    double t;
    std::string name;
};

void igual(const exporter::Markers& got, const std::vector<M>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_DOUBLE_EQ(got[i].t, want[i].t) << i;
        EXPECT_EQ(got[i].name, want[i].name) << i;
        EXPECT_EQ(got[i].comment, "") << i;
    }
}

TEST(Marcadores, ExampleAndEdgesInTheThreeModes) {
    const std::vector<double> b = {0.2, 0.7, 1.2, 1.7, 2.2, 2.7, 3.2, 3.7, 4.2};
    const std::vector<double> d = {1.2, 3.2};
    struct Caso {
        const char* nombre;
        std::vector<double> beats, downbeats;
        std::string cada;
        std::vector<M> want;
    };
    const std::vector<Caso> casos = {
        {"example", b, d, "tiempos",
         {{0.2, "1"}, {0.7, "2"}, {1.2, "1 · compás 1"}, {1.7, "2"}, {2.2, "3"}, {2.7, "4"}, {3.2, "1 · compás 2"},
          {3.7, "2"}, {4.2, "3"}}},
        {"example bars", b, d, "compases", {{1.2, "Compás 1"}, {3.2, "Compás 2"}}},
        {"example second bars", b, d, "compases2", {{1.2, "Compás 1"}}},
        {"unknown mode", b, d, "otra", {{0.2, "1"}, {0.7, "2"}, {1.2, "1 · compás 1"}, {1.7, "2"}, {2.2, "3"},
                                        {2.7, "4"}, {3.2, "1 · compás 2"}, {3.7, "2"}, {4.2, "3"}}},
        {"nothing", {}, {}, "tiempos", {}},
        {"nothing bars", {}, {}, "compases", {}},
        {"nothing second bars", {}, {}, "compases2", {}},
        {"no downbeats", {0.5, 1.0, 1.5, 2.0, 2.5}, {}, "tiempos",
         {{0.5, "1 · compás 1"}, {1.0, "2"}, {1.5, "3"}, {2.0, "4"}, {2.5, "1 · compás 2"}}},
        {"no downbeats, bars", {0.5, 1.0, 1.5, 2.0, 2.5}, {}, "compases", {{0.5, "Compás 1"}, {2.5, "Compás 2"}}},
        {"0.02 s before a downbeat", {0.98, 1.5}, {1.0}, "tiempos", {{0.98, "1 · compás 1"}, {1.5, "2"}}},
        {"0.04 s before a downbeat", {0.5, 0.96, 1.5}, {1.0}, "tiempos", {{0.5, "1"}, {0.96, "2"}, {1.5, "1 · compás 1"}}},
        {"downbeats without beats", {}, {1.0, 3.0}, "tiempos", {}},
        {"downbeats without beats, bars", {}, {1.0, 3.0}, "compases", {{1.0, "Compás 1"}, {3.0, "Compás 2"}}},
        {"two downbeats between beats", {0.5, 1.0, 2.0, 2.5}, {0.5, 1.2, 1.4}, "tiempos",
         {{0.5, "1 · compás 1"}, {1.0, "2"}, {2.0, "1 · compás 3"}, {2.5, "2"}}},
        {"counting past 4", {1.0, 1.5, 2.0, 2.5, 3.0, 3.5}, {1.0}, "tiempos",
         {{1.0, "1 · compás 1"}, {1.5, "2"}, {2.0, "3"}, {2.5, "4"}, {3.0, "5"}, {3.5, "6"}}},
        {"five bars, every second", {}, {1, 2, 3, 4, 5}, "compases2", {{1, "Compás 1"}, {3, "Compás 3"}, {5, "Compás 5"}}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.nombre);
        igual(music::marcadores(c.beats, c.downbeats, c.cada), c.want);
    }
    igual(music::marcadores(b, d), casos[0].want);
}

}  // namespace
