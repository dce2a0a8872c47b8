// Beat and bar detection on generated songs (tempo, beat F-measure as mir_eval defines it, the bar
// phase from the bass), the tempo of a beat list, and the marker lists of the three modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "music/analisis.h"
#include "music/pulso.h"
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
        // Bars start at the thumps (truth beats 2, 6, 10, ...), every 4th detected beat. A beat the
        // tracker would put in the silence before the first knock is no longer listed, so the
        // bars are checked against the truth rather than against list indices.
        auto en_fase = [&](const music::Deteccion& det, size_t acento) {
            ASSERT_FALSE(det.downbeats.empty());
            const auto it = std::find(det.beats.begin(), det.beats.end(), det.downbeats[0]);
            ASSERT_NE(it, det.beats.end());
            const size_t k0 = static_cast<size_t>(it - det.beats.begin());
            EXPECT_LT(k0, 4u);
            for (size_t i = 0; i < det.downbeats.size(); ++i) {
                EXPECT_EQ(det.downbeats[i], det.beats[k0 + 4 * i]);
                size_t cerca = 0;
                for (size_t j = 1; j < verdad.size(); ++j)
                    if (std::abs(verdad[j] - det.downbeats[i]) < std::abs(verdad[cerca] - det.downbeats[i])) cerca = j;
                EXPECT_LT(std::abs(verdad[cerca] - det.downbeats[i]), 0.07) << i;
                EXPECT_EQ(cerca % 4, acento) << i;
            }
        };
        en_fase(d, 2);
        // Thumps from the first beat on: bars from the first knock.
        en_fase(music::detectar_basico(golpes(bpm, 30, 0), kSr), 0);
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

TEST(DetectarBasico, BeatsAtTheNoteStartAndAnExactTempoFigure) {
    // Whole-frame beats made the job's figure 117.5 for a 120 song and raised the tempo-change
    // warning on steady songs; the envelope's peak lies about 30 ms after each knock starts.
    for (double bpm : {96.0, 120.0, 150.0, 170.0}) {
        SCOPED_TRACE(bpm);
        const auto d = music::detectar_basico(golpes(bpm, 20, 0), kSr);
        const music::CifrasTempo c = music::cifras_tempo(d.beats);
        EXPECT_NEAR(c.bpm / bpm, 1.0, 0.005);
        EXPECT_FALSE(c.variable) << c.variacion;
        const auto verdad = music_test::beat_times(bpm, 20, 0.25);
        std::vector<double> desfase;
        for (double b : d.beats) {
            double mejor = 1e9;
            for (double v : verdad)
                if (std::abs(b - v) < std::abs(mejor)) mejor = b - v;
            if (std::abs(mejor) < 0.07) desfase.push_back(mejor);
        }
        ASSERT_GT(desfase.size(), 20u);
        std::sort(desfase.begin(), desfase.end());
        // This knock dies in 8 ms, so its envelope peaks sooner than a played note's (the bench
        // measures those): the beats may sit a little early here, never a frame late as before.
        EXPECT_NEAR(desfase[desfase.size() / 2], 0.0, 0.020);
    }
}

TEST(AfinarGolpes, WithinTheFrameAndEarlierByTheDelay) {
    // Peaks between frames 10/11, 20/21 (nearer 21), 30 exactly; a flat stretch keeps its frame.
    std::vector<double> env(50, 0.0);
    env[9] = 1, env[10] = 3, env[11] = 3;  // vertex at 10.5
    env[20] = 2, env[21] = 4, env[22] = 1;
    env[29] = 1, env[30] = 5, env[31] = 1;
    const double fps = 10.0;
    const auto t = music::afinar_golpes(env, fps, {1.0, 2.1, 3.0, 4.0}, 0.0);
    ASSERT_EQ(t.size(), 4u);
    for (size_t i = 0; i < t.size(); ++i) {
        const double marco = std::vector<double>{10, 21, 30, 40}[i];
        EXPECT_GE(t[i] * fps, marco - 0.5 - 1e-9) << i;
        EXPECT_LE(t[i] * fps, marco + 0.5 + 1e-9) << i;
    }
    // The delay moves every beat earlier, never before 0 s, and the order holds.
    const auto u = music::afinar_golpes(env, fps, {0.0, 1.0, 2.1}, 0.05);
    EXPECT_EQ(u[0], 0.0);
    EXPECT_LT(u[1], t[0]);
    EXPECT_LT(u[1], u[2]);
    EXPECT_TRUE(music::afinar_golpes(env, fps, {}, 0.03).empty());
}

TEST(DetectarBasico, BarPhaseFromTheHarmonyWhenTheBassLeavesItOpen) {
    // Kicks on 1 and 3 alike (phases 0 and 2 equal): the chord changes decide.
    std::vector<double> g(20, 0.0), env(20, 1.0);
    std::vector<size_t> idx = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    for (size_t i : {0, 2, 4, 6, 8, 10}) g[i] = 2.0;
    struct Caso {
        std::vector<size_t> cambios;
        size_t fase;
    };
    for (const Caso& c : {Caso{{4, 8}, 0u}, Caso{{2, 6, 10}, 2u}, Caso{{}, 0u}}) {
        std::vector<double> h(idx.size(), 0.05);
        for (size_t i : c.cambios) h[i] = 0.6;
        EXPECT_EQ(music::fase_de_compas(g, env, idx, h), c.fase);
    }
    // Without chord changes the bass decides, as before.
    std::vector<double> g1(20, 0.0);
    for (size_t i : {1, 5, 9}) g1[i] = 3.0;
    std::vector<double> h(idx.size(), 0.0);
    EXPECT_EQ(music::fase_de_compas(g1, env, idx, h), 1u);
}

TEST(CambioArmonico, ChordChangesStandOut) {
    // Chroma frames: C major for beats 0-3, A minor for beats 4-7 (beats 8 frames apart).
    music::Magnitudes M;
    M.bins = 1025;
    M.frames = 72;
    M.data.assign(M.frames * M.bins, 0.0f);
    std::vector<double> f(M.bins);
    for (size_t j = 0; j < M.bins; ++j) f[j] = static_cast<double>(j) * 22050.0 / 2048.0;
    auto nota = [&](size_t t, double hz) { M.data[t * M.bins + static_cast<size_t>(std::lround(hz * 2048.0 / 22050.0))] = 1.0f; };
    for (size_t t = 0; t < M.frames; ++t) {
        const bool do_mayor = t < 32 || t >= 64;
        for (double hz : do_mayor ? std::vector<double>{261.6, 329.6, 392.0} : std::vector<double>{220.0, 261.6, 329.6})
            nota(t, hz);
    }
    std::vector<size_t> idx;
    for (size_t b = 0; b < 9; ++b) idx.push_back(b * 8);
    const auto h = music::cambio_armonico(M, f, idx);
    ASSERT_EQ(h.size(), idx.size());
    for (size_t i : {0, 1, 7, 8}) EXPECT_EQ(h[i], 0.0) << i;
    EXPECT_GT(h[4], 0.2);  // C -> Am at beat 4
    for (size_t i : {2, 6}) EXPECT_LT(h[i], 0.01) << i;  // one chord on both sides
    EXPECT_GT(h[4], 2 * h[3]);
    EXPECT_GT(h[4], 2 * h[5]);
}

TEST(SinGolpesVacios, SilenceAtTheEndsLosesItsBeats) {
    // Beats every 10 frames; sound only from frame 20 to frame 80; a quiet beat inside stays.
    std::vector<double> env(120, 0.0);
    for (int f = 20; f <= 80; f += 10) env[static_cast<size_t>(f)] = 4.0;
    env[50] = 0.0;   // a rest inside the song keeps its beat
    env[101] = 0.3;  // a faint tail: below a fifth of the median peak
    std::vector<double> g;
    for (int f = 0; f <= 110; f += 10) g.push_back(f / 10.0);
    const auto r = music::sin_golpes_vacios(env, 10.0, g);
    EXPECT_EQ(r, (std::vector<double>{2, 3, 4, 5, 6, 7, 8}));
    // Fewer than 4 would remain: unchanged.
    std::vector<double> poco(120, 0.0);
    poco[30] = poco[40] = 3.0;
    EXPECT_EQ(music::sin_golpes_vacios(poco, 10.0, g), g);
    EXPECT_TRUE(music::sin_golpes_vacios(env, 10.0, {}).empty());
    // The room tone cut off at the signal's end makes a flux in the frames whose window runs past
    // it: that is no note, and the beats over the decay before it go too.
    std::vector<double> cola = env;
    cola[110] = 4.0;
    EXPECT_EQ(music::sin_golpes_vacios(cola, 10.0, g).back(), 11.0);
    EXPECT_EQ(music::sin_golpes_vacios(cola, 10.0, g, 109), (std::vector<double>{2, 3, 4, 5, 6, 7, 8}));
}

// A rock groove over room tone: kick on beats 1 and 3, snare on 2 and 4, a closed hi-hat on every
// beat and, with corcheas, a softer one halfway between the beats.
std::vector<float> groove(double bpm, double secs, bool corcheas) {
    std::vector<double> y(static_cast<size_t>(secs * kSr), 0.0);
    std::mt19937 g(11);
    std::normal_distribution<double> nd(0, 1);
    for (double& v : y) v = 0.003 * nd(g);
    auto golpe = [&](double t, double dur, auto&& fn) {
        const size_t s = static_cast<size_t>(t * kSr);
        for (size_t i = 0; i < static_cast<size_t>(dur * kSr) && s + i < y.size(); ++i) y[s + i] += fn(static_cast<double>(i) / kSr);
    };
    double previo = 0.0;
    auto charles = [&](double t, double a) {
        golpe(t, 0.04, [&](double u) {
            const double n = nd(g), v = n - previo;  // white noise less its last value: the highs
            previo = n;
            return a * std::exp(-u / 0.006) * v;
        });
    };
    const double p = 60.0 / bpm;
    int k = 0;
    for (double t = 0.25; t < secs; t += p, ++k) {
        if (k % 2 == 0)
            golpe(t, 0.25, [](double u) { return 0.7 * std::exp(-u / 0.05) * std::sin(2 * kPi * (50 + 60 * std::exp(-u / 0.02)) * u); });
        else
            golpe(t, 0.15, [&](double u) { return std::exp(-u / 0.03) * (0.25 * std::sin(2 * kPi * 190 * u) + 0.3 * nd(g)); });
        charles(t, 0.2);
        if (corcheas) charles(t + p / 2, 0.12);
    }
    return std::vector<float>(y.begin(), y.end());
}

TEST(DetectarBasico, FastSongsAboveTheTempoFindersOctaveRule) {
    // The tempo finder reads a 180 groove at 90 (it never doubles past 160 BPM); the snare halfway
    // between its beats tells the detector and the music panel the song is at 180. Eighth-note hi-hats at 90 or 80 do
    // not, and a song at 100 can never be doubled past the range's 190.
    struct Caso {
        double bpm;
        bool corcheas;
        double lee_el_buscador;
    };
    for (const Caso& c : {Caso{180, false, 90}, Caso{186, false, 93}, Caso{176, true, 88}, Caso{90, true, 90},
                          Caso{80, true, 80}, Caso{100, true, 100}}) {
        SCOPED_TRACE(testing::Message() << c.bpm << (c.corcheas ? " con corcheas" : ""));
        const std::vector<float> x = groove(c.bpm, 20, c.corcheas);
        const music::Onsets o = music::onsets(x, kSr);
        EXPECT_NEAR(music::tempo(o.env, o.fps).bpm, c.lee_el_buscador, 1.5);
        const auto d = music::detectar_basico(x, kSr);
        EXPECT_NEAR(d.bpm, c.bpm, 1.5);
        EXPECT_NEAR(music::cifras_tempo(d.beats).bpm, c.bpm, 1.0);
        EXPECT_GE(music_test::f_measure(music_test::beat_times(c.bpm, 20, 0.25), d.beats), 0.95);
        // The music panel gives the same song the same tempo.
        const auto a = music::analizar_musica(audio::Samples::mono(std::vector<float>(x)), kSr);
        EXPECT_NEAR(a["bpm"].get<double>(), c.bpm, 1.5);
        EXPECT_NEAR(a["bpm"].get<double>() / d.bpm, 1.0, 0.005);
        std::vector<double> golpes;
        for (const auto& g : a["golpes_s"]) golpes.push_back(g.get<double>());
        EXPECT_GE(music_test::f_measure(music_test::beat_times(c.bpm, 20, 0.25), golpes), 0.95);
    }
}

TEST(FuerzaEntreGolpes, MidpointPeaksOverBeatPeaks) {
    std::vector<double> env(100, 0.0);
    const std::vector<double> g = {1, 2, 3, 4, 5, 6};  // frames 10, 20, ... at 10 frames a second
    for (int f = 10; f <= 60; f += 10) env[static_cast<size_t>(f)] = 4.0;
    EXPECT_EQ(music::fuerza_entre_golpes(env, 10.0, g), 0.0);
    for (int f = 15; f <= 55; f += 10) env[static_cast<size_t>(f + 1)] = 3.0;  // within 2 frames of halfway
    EXPECT_DOUBLE_EQ(music::fuerza_entre_golpes(env, 10.0, g), 0.75);
    EXPECT_EQ(music::fuerza_entre_golpes(env, 10.0, {1, 2, 3, 4}), 0.0);  // too few intervals
    EXPECT_EQ(music::fuerza_entre_golpes(std::vector<double>(100, 0.0), 10.0, g), 0.0);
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
