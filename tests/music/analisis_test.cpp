// Key finding on cadences in every key, the Camelot table, the silent and zero-chroma records,
// the analysis window of long signals and the energy and character bounds.
#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "base/numbers.h"
#include "music/analisis.h"
#include "support.h"

namespace {

using music_test::kPi;
constexpr double kSr = 22050;

// A cadence I-IV-V-I (major) or i-iv-V-i (minor) on tonic pitch class `tonic`: each chord
// 0.8 s, the tonic chord twice as long at the end, a bass on the chord root; notes are sines
// with their octave, from about 260 to 2000 Hz.
std::vector<float> cadencia(int tonic, bool mayor) {
    const int tercera = mayor ? 4 : 3;
    struct Acorde {
        int raiz, t, dur;
    };
    // Roots relative to the tonic; the dominant always has a major third (leading tone).
    const Acorde acordes[] = {{0, tercera, 1}, {5, tercera, 1}, {7, 4, 1}, {0, tercera, 2}};
    std::vector<double> y;
    for (const Acorde& a : acordes) {
        const size_t n = static_cast<size_t>(0.8 * a.dur * kSr);
        const size_t base = y.size();
        y.resize(base + n, 0.0);
        const int notas[] = {a.raiz, a.raiz + a.t, a.raiz + 7};
        for (int k = 0; k < 4; ++k) {
            const int pc = k == 3 ? a.raiz : notas[k];
            // Chord tones in octave 5, the bass in octave 4 (lower notes blur into their
            // neighbours' bins).
            double f = 2 * 261.6256 * std::pow(2.0, ((tonic + pc) % 12) / 12.0);
            if (k == 3) f /= 2;
            for (size_t i = 0; i < n; ++i) {
                const double t = static_cast<double>(i) / kSr;
                const double env = std::min(1.0, t / 0.02) * std::min(1.0, (0.8 * a.dur - t) / 0.02);
                y[base + i] += 0.1 * env * (std::sin(2 * kPi * f * t) + 0.3 * std::sin(4 * kPi * f * t));
            }
        }
    }
    return std::vector<float>(y.begin(), y.end());
}

TEST(Tonalidad, CadencesInEveryKey) {
    for (int tonic = 0; tonic < 12; ++tonic) {
        for (bool mayor : {true, false}) {
            const std::string want_name =
                std::string(music::NOTAS[static_cast<size_t>(tonic)]) + (mayor ? " mayor" : " menor");
            SCOPED_TRACE(want_name);
            auto o = music::onsets(cadencia(tonic, mayor), kSr);
            auto k = music::tonalidad(o.M, o.f);
            EXPECT_EQ(k["nombre"], want_name);
            EXPECT_EQ(k["tonica"], music::NOTAS[static_cast<size_t>(tonic)]);
            EXPECT_EQ(k["modo"], mayor ? "mayor" : "menor");
            const std::string cam = mayor ? std::to_string(music::CAM_MAY[static_cast<size_t>(tonic)]) + "B"
                                          : std::to_string(music::CAM_MEN[static_cast<size_t>(tonic)]) + "A";
            EXPECT_EQ(k["camelot"], cam);
            EXPECT_GT(k["confianza"].get<double>(), 0.0);
            double s = 0;
            for (const auto& v : k["croma"]) s += v.get<double>();
            EXPECT_NEAR(s, 1.0, 1e-3);
        }
    }
}

TEST(Tonalidad, CamelotWheelAndKeyOrder) {
    // Relative keys share a number; fifths are neighbours.
    struct Case {
        int tonic;
        bool mayor;
        const char* code;
    };
    const Case cases[] = {{9, false, "8A"}, {0, true, "8B"}, {6, true, "2B"}, {7, false, "6A"},
                          {7, true, "9B"},  {4, false, "9A"}, {11, true, "1B"}, {8, false, "1A"}};
    for (const Case& c : cases) {
        const auto t = static_cast<size_t>(c.tonic);
        EXPECT_EQ((c.mayor ? std::to_string(music::CAM_MAY[t]) + "B" : std::to_string(music::CAM_MEN[t]) + "A"),
                  c.code);
    }
    for (int t = 0; t < 12; ++t) {
        // The relative minor (three semitones down) has the major key's number.
        EXPECT_EQ(music::CAM_MAY[static_cast<size_t>(t)], music::CAM_MEN[static_cast<size_t>((t + 9) % 12)]);
        // A fifth up is one step on the wheel.
        EXPECT_EQ(music::CAM_MAY[static_cast<size_t>((t + 7) % 12)] % 12,
                  (music::CAM_MAY[static_cast<size_t>(t)] + 1) % 12);
    }
}

TEST(Tonalidad, ZeroChromaIsDoMayorWithZeroConfidence) {
    music::Magnitudes M;
    M.frames = 3;
    M.bins = 1025;
    M.data.assign(3 * 1025, 0.0f);
    std::vector<double> f(1025);
    for (size_t j = 0; j < f.size(); ++j) f[j] = static_cast<double>(j) * kSr / 2048;
    // Energy only outside 100-2000 Hz counts for nothing.
    for (size_t t = 0; t < 3; ++t) M.data[t * 1025 + 200] = 5.0f;  // 2153 Hz
    auto k = music::tonalidad(M, f);
    EXPECT_EQ(base::dumps(k),
              R"({"tonica": "Do", "modo": "mayor", "nombre": "Do mayor", "camelot": "8B", "confianza": 0.0, )"
              R"("croma": [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0]})");
}

TEST(AnalizarMusica, SilenceRecords) {
    // 5 s of silence: the shortest lag, no loudness, energy only from the flat dynamics.
    auto r = music::analizar_musica(audio::Samples::mono(std::vector<float>(5 * 22050, 0.0f)), kSr);
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bpm", "bpm_confianza", "golpes_s", "tonalidad", "lufs", "energia",
                                              "caracter"}));
    EXPECT_EQ(r["bpm"], 184.6);
    EXPECT_EQ(r["bpm_confianza"], 0.0);
    EXPECT_EQ(r["lufs"], -70.0);
    EXPECT_EQ(r["energia"], 0.2);
    EXPECT_EQ(r["caracter"], "tranquila");
    EXPECT_EQ(r["tonalidad"]["nombre"], "Do mayor");
    EXPECT_EQ(r["tonalidad"]["confianza"], 0.0);
    // Under 3 s: at most 4 RMS windows, so the dynamics term is 0 too.
    auto c = music::analizar_musica(audio::Samples::mono(std::vector<float>(66149, 0.0f)), kSr);
    EXPECT_EQ(c["energia"], 0.0);
    EXPECT_EQ(c["caracter"], "tranquila");
}

TEST(AnalizarMusica, LongSignalIsMeasuredOnItsMiddle) {
    // 300 s at 22050 Hz: clicks only between 10 s and 290 s; the measured window is 30-270 s.
    auto x = music_test::clicks(120, 300, kSr, 10.0);
    auto r = music::analizar_musica(audio::Samples::mono(x), kSr);
    const auto& g = r["golpes_s"];
    ASSERT_GT(g.size(), 400u);
    EXPECT_GE(g.front().get<double>(), 30.0);
    EXPECT_LT(g.front().get<double>(), 31.0);
    EXPECT_LE(g.back().get<double>(), 270.13);
    EXPECT_GT(g.back().get<double>(), 269.0);
    EXPECT_NEAR(r["bpm"].get<double>(), 120.0, 2.4);
    for (const auto& v : g) {
        // Three decimals.
        const double ms = v.get<double>() * 1000.0;
        EXPECT_NEAR(ms, std::nearbyint(ms), 1e-6);
    }
    // Exactly max_s seconds is measured whole: beats from the start.
    auto y = music_test::clicks(120, 12, kSr, 0.5);
    auto whole = music::analizar_musica(audio::Samples::mono(y), kSr, 12.0);
    EXPECT_LT(whole["golpes_s"].front().get<double>(), 0.6);
    // A 44.1-kHz stereo song is analysed at 22050 Hz with the same beats.
    std::vector<float> st;
    auto s44 = music_test::song(120, 12, 44100);
    for (float v : s44) {
        st.push_back(v);
        st.push_back(v);
    }
    auto r44 = music::analizar_musica(audio::Samples::interleaved(st, 2), 44100);
    EXPECT_NEAR(r44["bpm"].get<double>(), 120.0, 2.4);
}

TEST(AnalizarMusica, EnergyAndCharacterBounds) {
    EXPECT_EQ(music::energia(3.5, 2800, 2), 1.0);
    EXPECT_EQ(music::energia(10, 9000, -5), 1.0);
    EXPECT_EQ(music::energia(0.5, 1000, 10), 0.0);
    EXPECT_EQ(music::energia(0, 0, 30), 0.0);
    EXPECT_NEAR(music::energia(2.0, 1900, 6), 0.45 * 0.5 + 0.35 * 0.5 + 0.2 * 0.5, 1e-12);
    EXPECT_STREQ(music::caracter(0.349), "tranquila");
    EXPECT_EQ(base::round_to(0.349, 2), 0.35);
    EXPECT_STREQ(music::caracter(0.35), "media");
    EXPECT_STREQ(music::caracter(0.6499), "media");
    EXPECT_STREQ(music::caracter(0.65), "animada");
}

}  // namespace
