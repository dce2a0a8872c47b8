// The speech decisions and gain curve, the probability scans' windows, the preview verdict and the
// film thresholds as tables; the separation job and the film analysis in-process with constructed
// models: lengths, channels, voice + music = mix, names, report, progress, cancel and clean-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ai/habla.h"
#include "ai/pelicula_ia.h"
#include "ai/separacion.h"
#include "ai/valorar.h"
#include "audio/cancel.h"
#include "audio/decode.h"
#include "audio/raw.h"
#include "audio/wav.h"
#include "base/crypto.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/threads.h"
#include "engine/media.h"
#include "sep_support.h"

namespace fs = std::filesystem;
using base::json;

namespace {

std::string ffmpeg_exe() { return engine::find_tool("ffmpeg").value_or("ffmpeg"); }

// A float WAV made from interleaved samples (decodes back exactly at its own rate).
void wav_float(const std::string& dst, const std::vector<float>& x, int sr, int ch) {
    const std::string raw = dst + ".raw";
    // The floats are written in the host's byte order while ffmpeg is told f32le, so this relies
    // on a little-endian machine.
    base::write_file(raw, std::string(reinterpret_cast<const char*>(x.data()), x.size() * 4));
    // The -y option matters because tests write the same file name more than once in one folder;
    // without it ffmpeg would not replace the earlier file.
    const base::RunResult r = base::run({ffmpeg_exe(), "-nostdin", "-v", "error", "-y", "-f", "f32le", "-ar",
                                         std::to_string(sr), "-ac", std::to_string(ch), "-i", raw, "-c:a", "pcm_f32le", dst});
    // A fatal check ends only this helper, not the test that called it. The raw file then stays
    // until the test's folder is removed.
    ASSERT_TRUE(r.ok()) << r.err;
    fs::remove(raw);
}

// Tones: seconds [a, b) of f Hz at amplitude 0.1 on every channel; music-like noise elsewhere optional.
std::vector<float> tonos(size_t n, int sr, int ch, const std::vector<std::tuple<double, double, double>>& tramos) {
    // n counts frames, so the buffer holds n times ch interleaved samples; whatever no span covers
    // stays silent.
    std::vector<float> x(n * ch, 0.0f);
    // Spans are clipped to the signal, so one that ends at 4 s in a 3.3 s signal just stops with
    // it. Samples are assigned, not added: where spans overlap, the later one stays. The phase
    // runs from frame 0 rather than from the span's start, so calling again with the same
    // arguments gives the same samples, which lets tests rebuild their source as a reference.
    for (const auto& [a, b, f] : tramos)
        for (size_t i = static_cast<size_t>(a * sr); i < std::min(n, static_cast<size_t>(b * sr)); ++i)
            for (int c = 0; c < ch; ++c) x[i * ch + c] = static_cast<float>(0.1 * std::sin(2 * M_PI * f * i / sr));
    return x;
}

std::string ffprobe(const std::string& f, const std::string& campo) {
    // Only the first audio stream is asked about, and p=0 drops the section name, so the output is
    // the bare value.
    const base::RunResult r = base::run({engine::find_tool("ffprobe").value_or("ffprobe"), "-v", "error", "-select_streams",
                                         "a:0", "-show_entries", "stream=" + campo, "-of", "csv=p=0", f});
    // Line ends are stripped so that callers can compare with plain text such as "44100".
    std::string s = r.out;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// A temporary folder that lives as long as the object, so it also goes when a fatal check leaves
// the test early. The name depends only on the process and the test: a second object in the same
// test would share the folder, and its constructor would wipe what the first one holds.
class Carpeta {
public:
    Carpeta() {
        p_ = fs::temp_directory_path() / ("bv_sep_" + std::to_string(::getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(p_);
        fs::create_directories(p_);
    }
    ~Carpeta() { fs::remove_all(p_); }
    // Gives a string, not a path, so the result can be joined with more text or passed as a file
    // name directly. Nested names such as "out/x" work too.
    std::string operator/(const std::string& s) const { return (p_ / s).string(); }
    const fs::path& path() const { return p_; }

private:
    fs::path p_;
};

using septest::entradas;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Speech decisions, gain curve and per-frame gains.

TEST(HablaDecision, RunsDroppedThenGapsFilled) {
    // H and C hold the speech and singing scores of each step; esperado has 1 for a step that is
    // kept.
    struct Caso {
        const char* que;
        std::vector<double> H, C;
        std::vector<int> esperado;
    };
    // In the last row singing is subtracted at 0.7: 0.9 - 0.56 = 0.34 falls just under 0.35, while
    // 0.9 - 0.35 = 0.55 passes. The run of two that remains survives through its 0.9 peak. In the
    // row on dropping before filling, the weak pair goes first and leaves a gap of six, too long
    // to fill; filling first would have joined all twelve steps.
    const std::vector<Caso> casos = {
        {"score exactly 0.35 is a candidate, a run of 3 stays", {0.35, 0.35, 0.35}, {0, 0, 0}, {1, 1, 1}},
        {"weak run of 2 dropped", {0, 0.5, 0.5, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"weak run of 1 dropped", {0, 0.69, 0}, {0, 0, 0}, {0, 0, 0}},
        {"short run with a 0.7 peak kept", {0, 0.5, 0.7, 0}, {0, 0, 0, 0}, {0, 1, 1, 0}},
        {"gap of 1 filled", {1, 1, 1, 0, 1, 1, 1}, std::vector<double>(7, 0), {1, 1, 1, 1, 1, 1, 1}},
        {"gap of 2 filled", {1, 1, 1, 0, 0, 1, 1, 1}, std::vector<double>(8, 0), {1, 1, 1, 1, 1, 1, 1, 1}},
        {"gap of 3 stays", {1, 1, 1, 0, 0, 0, 1, 1, 1}, std::vector<double>(9, 0), {1, 1, 1, 0, 0, 0, 1, 1, 1}},
        {"dropping comes before filling",
         {1, 1, 1, 0, 0, 0.5, 0.5, 0, 0, 1, 1, 1},
         std::vector<double>(12, 0),
         {1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1}},
        {"ends stay dropped", {0, 0, 1, 1, 1, 0, 0}, std::vector<double>(7, 0), {0, 0, 1, 1, 1, 0, 0}},
        {"singing weighs 0.7", {0.9, 0.9, 0.9}, {0.8, 0.5, 0.0}, {0, 1, 1}},
    };
    for (const auto& c : casos) {
        const std::vector<bool> on = ai::decidir_habla(c.H, c.C);
        // The bits become ints so they can be compared with the table and printed on failure.
        std::vector<int> got(on.begin(), on.end());
        EXPECT_EQ(got, c.esperado) << c.que;
    }
}

TEST(HablaDecision, GainCurveAroundAStepAndItsEnds) {
    // Steps 0-3 dropped, 4-7 kept: the step curve changes at point 100.
    const std::vector<bool> on = {false, false, false, false, true, true, true, true};
    const std::vector<float> g = ai::curva_ganancia(on, 200);
    // The curve has a point every 10 ms and a step lasts 0.25 s, so each step spans 25 points and
    // the fifth begins at point 4 * 25 = 100.
    const size_t p = 100;
    // The ramp is centred between points 99 and 100: it leaves 0 at point 89 and reaches 1 at
    // point 111, and the two middle values, 0.458 and 0.542, add up to 1.
    EXPECT_EQ(g[p - 12], 0.0f);
    EXPECT_GT(g[p - 11], 0.0f);
    EXPECT_NEAR(g[p - 1], 0.458, 0.0005);
    EXPECT_NEAR(g[p], 0.542, 0.0005);
    EXPECT_LT(g[p + 10], 1.0f);
    EXPECT_EQ(g[p + 11], 1.0f);
    EXPECT_EQ(g[199], 1.0f);
    // Falling edge: the mirror image.
    const std::vector<float> h = ai::curva_ganancia({true, true, true, true, false, false, false, false}, 200);
    EXPECT_NEAR(h[p - 1], 0.542, 0.0005);
    EXPECT_NEAR(h[p], 0.458, 0.0005);
    // Two steps cover only 50 of the 60 points. The rest take the last step's value, and a
    // constant decision must give a constant curve with no fade at either end.
    for (float v : ai::curva_ganancia({true, true}, 60)) EXPECT_EQ(v, 1.0f);
    for (float v : ai::curva_ganancia({false, false}, 60)) EXPECT_EQ(v, 0.0f);
    // 1.0 s at 44100 Hz: 4 steps, 101 points; point 100 takes step 3's value.
    const std::vector<float> uno = ai::curva_ganancia({false, false, false, true}, 101);
    ASSERT_EQ(uno.size(), 101u);
    EXPECT_EQ(uno[100], 1.0f);
}

TEST(HablaDecision, PerFrameGains) {
    // Three curve points, 441 frames apart at 44100 Hz: they fall on frames 0, 441 and 882, and
    // frames in between are interpolated linearly.
    const std::vector<float> g = {0.0f, 1.0f, 0.5f};
    // An empty range of frames gives an empty result.
    EXPECT_TRUE(ai::_ganancia_muestras(g, 7, 7, 44100).empty());
    const std::vector<float> a = ai::_ganancia_muestras(g, 0, 1000, 44100);
    EXPECT_EQ(a[0], 0.0f);
    EXPECT_EQ(a[441], 1.0f);  // exactly on point 1
    EXPECT_NEAR(a[220], 220.0 / 441.0, 1e-6);
    EXPECT_EQ(a[999], 0.5f);  // past the last point: its value
    // The range is counted in frames of the whole signal, not from the start of a block: frame
    // 5000 is past the last point at 882, so its value is held.
    EXPECT_EQ(ai::_ganancia_muestras(g, 5000, 5002, 44100), (std::vector<float>{0.5f, 0.5f}));
}

TEST(HablaEscaneo, WindowsPositionsCountsAndProgress) {
    auto modelo = std::make_shared<septest::HablaTonos>();
    // The scans need only the speech model, so the separation slot stays empty.
    septest::poner_modelos(nullptr, modelo);
    std::vector<std::pair<size_t, size_t>> pedidos;
    // Records each range the scan asks for, then answers with exactly that many samples of
    // silence. Ranges are half open, [a, b).
    auto lector = [&](size_t a, size_t b) {
        pedidos.emplace_back(a, b);
        return std::vector<float>(b - a, 0.0f);
    };
    // Step scan at 44100 Hz: step 0 centred on 0.125 s starts at -38587, so the read is [0, 49613).
    ai::ProbsPaso p = ai::_probs_paso(lector, 5 * 44100, 44100, 0.25);
    // 5 s in steps of 0.25 s make 20 values. A window is 2 s, or 88200 frames, so the first one
    // ends at -38587 + 88200 = 49613, and the part before frame 0 is never asked for.
    EXPECT_EQ(p.H.size(), 20u);
    ASSERT_FALSE(pedidos.empty());
    EXPECT_EQ(pedidos[0], (std::pair<size_t, size_t>{0, 49613}));
    // An empty signal: one value from a window of silence, nothing read.
    pedidos.clear();
    p = ai::_probs_paso(lector, 0, 44100, 0.25);
    EXPECT_EQ(p.H.size(), 1u);
    EXPECT_EQ(p.C.size(), 1u);
    EXPECT_TRUE(pedidos.empty());
    // Per-second scan: counts round half to even; the first window is [0, 2 s), the second starts at 0.5 s.
    struct Caso {
        double s;
        size_t n;
    };
    // Both ties are needed: 2.5 goes down to 2 and 3.5 goes up to 4, which neither rounding up nor
    // cutting off would give.
    for (const Caso c : {Caso{0.5, 0}, Caso{2.5, 2}, Caso{3.5, 4}, Caso{10.6, 11}}) {
        // Cleared for each case, so the check after the loop sees only the reads of the 10.6 s
        // signal.
        pedidos.clear();
        const ai::ProbsSegundo r = ai::_probs_por_segundo(lector, static_cast<size_t>(c.s * 48000), 48000);
        EXPECT_EQ(r.H.size(), c.n) << c.s;
        EXPECT_EQ(r.M.size(), c.n) << c.s;
        // The 0.5 s case yields no seconds, so it has no reads to look at.
        if (c.n >= 2) {
            EXPECT_EQ(pedidos[0], (std::pair<size_t, size_t>{0, 96000}));
            EXPECT_EQ(pedidos[1].first, 24000u);
        }
    }
    EXPECT_EQ(pedidos.back(), (std::pair<size_t, size_t>{456000, 508800}));  // 9.5 s to 10.6 s
    // Progress once per batch of 32 windows: 40 steps give one call, for t = 31.
    std::vector<std::pair<double, std::string>> prog;
    ai::_probs_paso(lector, 10 * 32000, 32000, 0.25, nullptr, [&](double f, const std::string& m) { prog.emplace_back(f, m); });
    ASSERT_EQ(prog.size(), 1u);
    // The 40 windows split into batches of 32 and 8, and only the first reports. Its last index
    // gives 31 / 40 = 0.775, which the message shows cut down to 77, not rounded to 78.
    EXPECT_DOUBLE_EQ(prog[0].first, 31.0 / 40.0);
    EXPECT_EQ(prog[0].second, "Dejando en las voces sólo el habla… 77 %");
    // Tones: a 1 kHz second is speech, a 3 kHz one singing.
    const std::vector<float> x = tonos(3 * 32000, 32000, 1, {{0, 1, 1000}, {2, 3, 3000}});
    // The signal is at 32000 Hz, the rate HablaTonos assumes when it measures its tones. A 1 s
    // tone takes up half of a 2 s window, so its score is near 0.5 rather than 1, hence the limit
    // of 0.4 below.
    const ai::ProbsPaso t = ai::_probs_paso([&](size_t a, size_t b) { return std::vector<float>(x.begin() + a, x.begin() + b); },
                                           x.size(), 32000, 1.0);
    ASSERT_EQ(t.H.size(), 3u);
    EXPECT_GT(t.H[0], 0.4);
    EXPECT_LT(t.C[0], 0.05);
    EXPECT_GT(t.C[2], 0.4);
    EXPECT_LT(t.H[2], 0.05);
    // The model map is shared by the whole process, so it is emptied for the tests that follow.
    ai::_MODELO.vaciar();
}

// ---------------------------------------------------------------------------------------------
// Preview verdict.

namespace {

// One excerpt's measures. As the table below uses them, tot is the overall level, voz and mus the
// levels of each track, lf the share that marks bumps and hf the share that marks a clear voice.
// The start time is always 0.
json medida(double tot, double voz, double mus, double lf, double hf) {
    return json{{"ss", 0.0}, {"tot", tot}, {"voz", voz}, {"mus", mus}, {"lf", lf}, {"hf", hf}};
}

}  // namespace

TEST(Veredicto, RulesTable) {
    const json limpio = medida(-20, -3, -3, 0.1, 0.05);  // voices and music, clear, loud
    struct Caso {
        const char* que;
        std::vector<json> trozos;
        std::string nota;
        std::vector<std::string> empieza;  // first words of each notice, in order
    };
    // One fault lowers the grade to "regular" and two lower it to "mala", while the notice about
    // voices with music costs nothing. Bumps count by share, not by number: two of six and one of
    // three both reach a third and are reported, one of six is not.
    const std::vector<Caso> casos = {
        {"clear mix: buena with rule 3 alone", std::vector<json>(6, limpio), "buena", {"Hay voces con música"}},
        {"no music", std::vector<json>(6, medida(-20, -1, -20, 0.1, 0.05)), "regular", {"Casi no hay música"}},
        {"no voices", std::vector<json>(6, medida(-20, -20, -1, 0.1, 0.05)), "regular", {"Casi no hay voces"}},
        {"muffled voice", std::vector<json>(6, medida(-20, -3, -3, 0.1, 0.0005)), "regular",
         {"Hay voces con música", "La voz suena apagada"}},
        {"muffled and no music: mala", std::vector<json>(6, medida(-20, -1, -20, 0.1, 0.0005)), "mala",
         {"Casi no hay música", "La voz suena apagada"}},
        {"voice below -6 is never muffled", std::vector<json>(6, medida(-20, -8, -3, 0.1, 0.0)), "buena",
         {"Hay voces con música"}},
        {"quiet", std::vector<json>(6, medida(-50, -3, -3, 0.1, 0.05)), "regular", {"Hay voces con música", "Está grabada"}},
        {"two bumps of six", {medida(-20, -3, -3, 0.7, 0.05), medida(-20, -3, -3, 0.7, 0.05), limpio, limpio, limpio, limpio},
         "regular", {"Hay voces con música", "Hay muchos golpes"}},
        {"one bump of six", {medida(-20, -3, -3, 0.7, 0.05), limpio, limpio, limpio, limpio, limpio}, "buena",
         {"Hay voces con música"}},
        {"one bump of three", {medida(-20, -3, -3, 0.7, 0.05), limpio, limpio}, "regular",
         {"Hay voces con música", "Hay muchos golpes"}},
    };
    for (const auto& c : casos) {
        // The vector of objects becomes a JSON array, one element per excerpt.
        const json r = ai::juzgar_separacion(json(c.trozos));
        EXPECT_EQ(r["nota"], c.nota) << c.que;
        // Fatal, because the loop below indexes the notices by the expected count.
        ASSERT_EQ(r["avisos"].size(), c.empieza.size()) << c.que << r["avisos"].dump();
        // rfind with position 0 tests only the start of the text, so the rest of a notice can be
        // reworded without touching this table.
        for (size_t i = 0; i < c.empieza.size(); ++i)
            EXPECT_EQ(r["avisos"][i].get<std::string>().rfind(c.empieza[i], 0), 0u) << c.que;
        std::vector<std::string> claves;
        for (const auto& [k, v] : r.items()) claves.push_back(k);
        // The order of the keys is checked along with their names.
        EXPECT_EQ(claves, (std::vector<std::string>{"nota", "avisos", "trozos", "musica_pct", "voz_pct"}));
    }
    // Middle values: with six measures the fourth smallest decides "quiet"; with five, the third.
    std::vector<json> seis;
    // Sorted, the fourth of the six is -40, which is loud enough. Averaging the two middle values
    // would give -50, and the next check shows that -50 counts as quiet.
    for (double t : {-60, -60, -60, -40, -40, -40}) seis.push_back(medida(t, -3, -3, 0.1, 0.05));
    EXPECT_EQ(ai::juzgar_separacion(json(seis))["nota"], "buena");
    seis[3]["tot"] = -50;
    EXPECT_EQ(ai::juzgar_separacion(json(seis))["nota"], "regular");
    // Percentages count excerpts, halves to even.
    const json r = ai::juzgar_separacion(json{limpio, limpio, limpio, medida(-20, -3, -20, 0.1, 0.05)});
    // One of the four excerpts has its music at -20 and does not count, so 3 / 4 gives 75, while
    // all four have a voice.
    EXPECT_EQ(r["musica_pct"], 75);
    EXPECT_EQ(r["voz_pct"], 100);
    const json ocho = ai::juzgar_separacion(json{limpio, medida(-20, -3, -20, 0.1, 0.05), medida(-20, -3, -20, 0.1, 0.05),
                                                medida(-20, -3, -20, 0.1, 0.05), medida(-20, -3, -20, 0.1, 0.05),
                                                medida(-20, -3, -20, 0.1, 0.05), medida(-20, -3, -20, 0.1, 0.05),
                                                medida(-20, -3, -20, 0.1, 0.05)});
    EXPECT_EQ(ocho["musica_pct"], 12);  // 12.5 -> 12
    // With no excerpts the result is shorter: the two percentages are left out rather than set to
    // 0.
    EXPECT_EQ(ai::juzgar_separacion(json::array()),
              (json{{"nota", "mala"}, {"avisos", {"Casi todo es silencio: no hay nada que separar."}}, {"trozos", json::array()}}));
}

TEST(Veredicto, ExcerptStartsAndMeasures) {
    // The six starts are evenly spaced, 17.6 s apart, from 6 % to 94 % of the length.
    const std::vector<double> cien = {6.0, 23.6, 41.2, 58.8, 76.4, 94.0};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(ai::inicio_muestra(i, 100.0), cien[i], 1e-9) << i;
    for (int i = 0; i < 6; ++i) {
        // At 12 s or with no length, all six excerpts start at 0.
        EXPECT_EQ(ai::inicio_muestra(i, 12.0), 0.0);
        EXPECT_EQ(ai::inicio_muestra(i, 0.0), 0.0);
    }
    EXPECT_DOUBLE_EQ(ai::inicio_muestra(5, 13.0), 7.0);  // never later than 6 s before the end
    // The mean square has 1e-12 added before the logarithm, so silence gives 10 * log10(1e-12) =
    // -120 instead of minus infinity.
    EXPECT_NEAR(ai::_db(std::vector<float>(100, 0.0f)), -120.0, 1e-9);
    EXPECT_NEAR(ai::_db(std::vector<float>(100, 0.5f)), 10 * std::log10(0.25 + 1e-12), 1e-9);
    const auto grave = ai::_bandas(tonos(44100, 44100, 1, {{0, 1, 60}}), 44100);
    // The first number of the pair is the share of low frequencies: almost everything for a 60 Hz
    // tone, almost nothing for a high one.
    EXPECT_GT(grave.first, 0.99);
    const auto agudo = ai::_bandas(tonos(44100, 44100, 1, {{0, 1, 1000}, {0, 1, 6000}}), 44100);
    EXPECT_LT(agudo.first, 0.01);
}

// ---------------------------------------------------------------------------------------------
// Film thresholds.

TEST(PeliculaIA, CombinedSpeechValues) {
    // Wraps single values as one-second scans. The arguments are speech and singing in the mix,
    // then speech and singing in the separated voice.
    auto un = [](double hm, double cm, double hv, double cv) { return ai::_combinar_habla({hm}, {cm}, {hv}, {cv})[0]; };
    EXPECT_NEAR(un(0.9, 0.1, 0.5, 0.3), 0.55, 1e-12);
    // The mix sets a ceiling: a perfect 1.0 in the separated voice cannot lift a second above the
    // 0.3 heard in the mix.
    EXPECT_LE(un(0.3, 0.0, 1.0, 0.0), 0.3);
    // Strong singing would push the value below zero; it stops at 0.
    EXPECT_EQ(un(0.1, 0.9, 0.1, 0.9), 0.0);
    EXPECT_EQ(un(1.0, 0.0, 1.0, 0.0), 1.0);
    // Scans of different lengths are combined over the shorter one: three seconds against two give
    // two.
    EXPECT_EQ(ai::_combinar_habla({1, 1, 1}, {0, 0, 0}, {1, 1}, {0, 0}).size(), 2u);
}

class PeliculaE2E : public ::testing::Test {
protected:
    void TearDown() override { ai::_MODELO.vaciar(); }
    // A 10-s mono film whose mix scan answers the given speech values second by second.
    json analizar(const Carpeta& t, std::vector<std::pair<float, float>> mezcla, double umbral = 0.55) {
        // Ten seconds give ten windows in the mix scan, one for each pair in the list.
        wav_float(t / "film.wav", tonos(10 * 8000, 8000, 1, {{0, 10, 500}}), 8000, 1);
        // HablaLista uses up its pairs as it answers, so each analysis needs a new one. Once the
        // pairs are spent it answers zeros, which is what a later scan of the separated voice
        // gets.
        septest::poner_modelos(std::make_shared<septest::VozFir>(), std::make_shared<septest::HablaLista>(mezcla));
        return ai::analizar_pelicula_ia(t / "film.wav", t / "sep", nullptr, nullptr, umbral);
    }
};

TEST_F(PeliculaE2E, ThresholdsAndRecords) {
    Carpeta t;
    // Three seconds above 0.55: no dialogue, nothing separated.
    std::vector<std::pair<float, float>> tres(10, {0.2f, 0.0f});
    // Three seconds is the largest count that still means no dialogue. If the sung second below
    // counted as well there would be four, and the film would be separated.
    for (int s : {1, 2, 3}) tres[s] = {0.9f, 0.0f};
    tres[4] = {0.8f, 0.9f};  // a sung second: 0.35, does not count
    json r = analizar(t, tres);
    std::vector<std::string> claves;
    for (const auto& [k, v] : r.items()) claves.push_back(k);
    EXPECT_EQ(claves, (std::vector<std::string>{"voces", "musica", "habla", "sin_dialogos"}));
    EXPECT_TRUE(r["voces"].is_null());
    EXPECT_EQ(r["habla"].size(), 10u);
    // The scores start as floats, so 0.8 and 0.9 are not exact and the comparison needs a margin.
    EXPECT_NEAR(r["habla"][4].get<double>(), 0.35, 1e-6);
    // entradas also gives an empty list for a folder that does not exist, so this holds whether or
    // not "sep" was created.
    EXPECT_EQ(entradas(t / "sep"), std::vector<std::string>{});
    // A value exactly at the threshold does not count.
    std::vector<std::pair<float, float>> borde(10, {0.2f, 0.0f});
    for (int s : {1, 2, 3}) borde[s] = {0.9f, 0.0f};
    // 0.5625 is 9/16, exact both as float and as double, so the score really equals the threshold
    // instead of landing just beside it.
    borde[5] = {0.5625f, 0.0f};
    EXPECT_TRUE(analizar(t, borde, 0.5625)["sin_dialogos"].get<bool>());
    // Four seconds: separated, the report's keys then "habla".
    std::vector<std::pair<float, float>> cuatro(10, {0.2f, 0.0f});
    // Second 6 stands apart from the others: what counts is the total of seconds above the
    // threshold, not an unbroken run.
    for (int s : {1, 2, 3, 6}) cuatro[s] = {0.9f, 0.0f};
    r = analizar(t, cuatro);
    claves.clear();
    for (const auto& [k, v] : r.items()) claves.push_back(k);
    EXPECT_EQ(claves, (std::vector<std::string>{"origen", "voces", "musica", "nombre_voces", "nombre_musica", "segundos",
                                                "tiempo_s", "rate", "canales", "dispositivo", "habla"}));
    EXPECT_TRUE(fs::exists(r["voces"].get<std::string>()));
    EXPECT_EQ(fs::path(r["voces"].get<std::string>()).parent_path(), fs::path(t / "sep"));
    EXPECT_EQ(r["habla"].size(), 10u);
    // This key belongs only to the result without dialogue, so its presence tells the two kinds
    // apart.
    EXPECT_FALSE(r.contains("sin_dialogos"));
}

TEST_F(PeliculaE2E, CancelDuringTheMixScanLeavesNoRawFile) {
    Carpeta t;
    wav_float(t / "film.wav", tonos(40 * 8000, 8000, 1, {{0, 40, 1000}}), 8000, 1);
    septest::poner_modelos(std::make_shared<septest::VozFir>(), std::make_shared<septest::HablaTonos>());
    base::Event cancel;
    EXPECT_THROW(ai::analizar_pelicula_ia(t / "film.wav", t / "sep", [&](double, const std::string& m) {
        // The flag is raised from inside the progress callback, while the scan is under way. If
        // this exact message never came, nothing would be cancelled and the expected exception
        // would be missing.
        if (m == "Buscando dónde hablan…") cancel.set();
    }, &cancel), audio::Cancelado);
    EXPECT_EQ(entradas(t / "sep"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// The separation job in-process.

class SeparacionE2E : public ::testing::Test {
protected:
    // Besides the models, this puts back the default hooks. Otherwise the fake disk space or
    // decoder set by one test would still be in force in the next.
    void TearDown() override {
        ai::_MODELO.vaciar();
        ai::_fijar_pruebas_separacion({});
    }
};

TEST_F(SeparacionE2E, ChannelsRatesLengthsAndTheSumOfBothTracks) {
    Carpeta t;
    // With two taps each voice sample also depends on the one before it, 0.5 * x[i] + 0.3 * x[i -
    // 1], so the voice is not just a scaled copy of the mix.
    septest::poner_modelos(std::make_shared<septest::VozFir>(std::vector<float>{0.5f, 0.3f}),
                           std::make_shared<septest::HablaTonos>());
    struct Caso {
        const char* nombre;
        int sr, ch;
        int ch_out;
    };
    // Mono stays mono, stereo stays stereo and six channels come out as two. Two of the three
    // rates also have to be converted to 44100.
    for (const Caso c : {Caso{"mono.wav", 44100, 1, 1}, Caso{"estereo.wav", 48000, 2, 2}, Caso{"cinco.wav", 32000, 6, 2}}) {
        const size_t n = static_cast<size_t>(c.sr * 3.3);
        std::vector<float> x = tonos(n, c.sr, c.ch, {{0, 2, 1000}, {2, 4, 3000}});
        // Adds a ripple that runs over the interleaved samples, so neighbouring channels get
        // different values and the channels are no longer identical.
        for (size_t i = 0; i < x.size(); ++i) x[i] += 0.05f * std::sin(0.37f * static_cast<float>(i % 1013));
        const std::string src = t / c.nombre;
        wav_float(src, x, c.sr, c.ch);
        // The source's hash is taken before and after the job to show that the file is left
        // untouched.
        const std::string antes = base::sha256_hex(base::read_file(src));
        // Chunks of 1 s with 0.2 s of overlap make the 3.3 s source pass through several joins.
        // The last argument turns the speech gating off.
        const json r = ai::separar_voces(src, t / "out", {}, nullptr, nullptr, 1.0, 0.2, false);
        EXPECT_EQ(base::sha256_hex(base::read_file(src)), antes);
        // The reference mix: the same decode the job makes.
        const audio::Decodificado d = audio::decodificar(src, t / "ref.f32", 44100, c.ch_out);
        const std::vector<float> mix = audio::Raw(t / "ref.f32", c.ch_out)[audio::all_rows()].data;
        EXPECT_EQ(r["canales"], c.ch_out) << c.nombre;
        EXPECT_EQ(r["rate"], 44100);
        // The length is taken from the decoded frames at 44100 Hz, not from the source's own rate.
        EXPECT_DOUBLE_EQ(r["segundos"].get<double>(), static_cast<double>(d.frames) / 44100);
        for (const char* k : {"voces", "musica"}) {
            const std::string f = r[k].get<std::string>();
            EXPECT_EQ(ffprobe(f, "sample_rate"), "44100") << f;
            EXPECT_EQ(ffprobe(f, "channels"), std::to_string(c.ch_out)) << f;
            EXPECT_EQ(audio::leer_wav24(f, c.ch_out).size(), d.frames) << f;
        }
        const std::vector<float> v = audio::leer_wav24(r["voces"], c.ch_out)[audio::all_rows()].data;
        const std::vector<float> m = audio::leer_wav24(r["musica"], c.ch_out)[audio::all_rows()].data;
        // Fatal, because the loop below indexes the voice by the length of the mix.
        ASSERT_EQ(v.size(), mix.size());
        double peor = 0, voz = 0;
        for (size_t i = 0; i < mix.size(); ++i) {
            peor = std::max(peor, static_cast<double>(std::fabs(v[i] + m[i] - mix[i])));
            voz = std::max(voz, static_cast<double>(std::fabs(v[i])));
        }
        // The limit is two steps of a 24-bit sample, whose full scale is 8388607, which leaves
        // room for the rounding of each of the two tracks.
        EXPECT_LE(peor, 2.0 / 8388607) << c.nombre;
        // Guards the check above: a silent voice with the whole mix as music would also add up.
        EXPECT_GT(voz, 0.05) << c.nombre;
        fs::remove(t / "ref.f32");
    }
    // The exact list also proves that no working file stays beside the six tracks.
    EXPECT_EQ(entradas(t / "out"),
              (std::vector<std::string>{"cinco - música Brisvane.wav", "cinco - voces Brisvane.wav", "estereo - música Brisvane.wav",
                                        "estereo - voces Brisvane.wav", "mono - música Brisvane.wav", "mono - voces Brisvane.wav"}));
}

TEST_F(SeparacionE2E, SixtySecondJoinsEqualOneWindowAndTheReport) {
    Carpeta t;
    septest::poner_modelos(std::make_shared<septest::VozFir>(std::vector<float>{0.5f, 0.25f, -0.125f}),
                           std::make_shared<septest::HablaTonos>());
    // 62 s and 17 frames need two chunks of 60 s in the first run but fit in a single one of 100 s
    // in the second.
    const size_t n = 44100 * 62 + 17;
    std::vector<float> x(n * 2);
    for (size_t i = 0; i < n; ++i) {
        x[2 * i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 441 * i / 44100.0));
        x[2 * i + 1] = static_cast<float>(0.2 * std::sin(2 * M_PI * 882 * i / 44100.0));
    }
    const std::string src = t / "larga.wav";
    wav_float(src, x, 44100, 2);
    std::vector<std::pair<double, std::string>> prog;
    const json dos = ai::separar_voces(src, t / "a", {}, [&](double f, const std::string& m) { prog.emplace_back(f, m); },
                                       nullptr, 60.0, 2.0, false);
    const json uno = ai::separar_voces(src, t / "b", {}, nullptr, nullptr, 100.0, 2.0, false);
    const std::vector<float> va = audio::leer_wav24(dos["voces"], 2)[audio::all_rows()].data;
    const std::vector<float> vb = audio::leer_wav24(uno["voces"], 2)[audio::all_rows()].data;
    ASSERT_EQ(va.size(), vb.size());
    double peor = 0;
    for (size_t i = 0; i < va.size(); ++i) peor = std::max(peor, static_cast<double>(std::fabs(va[i] - vb[i])));
    // VozFir has no samples from before its window, so the first two outputs of the second chunk
    // are wrong. The overlap has to hide them for both runs to agree.
    EXPECT_LE(peor, 1e-5);
    // Report keys in order; the progress as written (two chunks).
    std::vector<std::string> claves;
    for (const auto& [k, v] : dos.items()) claves.push_back(k);
    EXPECT_EQ(claves, (std::vector<std::string>{"origen", "voces", "musica", "nombre_voces", "nombre_musica", "segundos",
                                                "tiempo_s", "rate", "canales", "dispositivo"}));
    EXPECT_EQ(dos["origen"], src);
    EXPECT_EQ(dos["nombre_voces"], "larga - voces Brisvane.wav");
    EXPECT_EQ(dos["nombre_musica"], "larga - música Brisvane.wav");
    EXPECT_EQ(dos["dispositivo"], "cpu");
    // Two opening messages, one for each of the two chunks, and two closing ones. Fatal, since the
    // lines below index them.
    ASSERT_EQ(prog.size(), 6u);
    EXPECT_EQ(prog[0], (std::pair<double, std::string>{0.0, "Leyendo el audio…"}));
    EXPECT_EQ(prog[1], (std::pair<double, std::string>{0.05, "Cargando el modelo de separación…"}));
    // After the first chunk 60 of about 62 s are done, 96.8 %, and the figure is cut down to 96.
    EXPECT_EQ(prog[2].second, "Separando voces y música… 96 %");
    EXPECT_NEAR(prog[3].first, 0.98, 1e-12);
    EXPECT_EQ(prog[3].second, "Separando voces y música… 100 %");
    EXPECT_EQ(prog[4], (std::pair<double, std::string>{0.97, "Guardando las pistas…"}));
    EXPECT_EQ(prog[5], (std::pair<double, std::string>{1.0, "Hecho"}));
}

TEST_F(SeparacionE2E, SpeechGatingKeepsTheSpokenToneAndMovesTheSungOne) {
    Carpeta t;
    septest::poner_modelos(std::make_shared<septest::VozFir>(), std::make_shared<septest::HablaTonos>());
    // Four seconds of the tone that HablaTonos hears as speech, then four of the one it hears as
    // singing. VozFir gives half of both as voice, so any difference between the two halves comes
    // from the gating.
    const size_t n = 44100 * 8;
    const std::string src = t / "tonos.wav";
    wav_float(src, tonos(n, 44100, 2, {{0, 4, 1000}, {4, 8, 3000}}), 44100, 2);
    std::vector<std::pair<double, std::string>> prog;
    const json r = ai::separar_voces(src, t / "out", {}, [&](double f, const std::string& m) { prog.emplace_back(f, m); });
    // Takes channel 0 alone, so the index is a frame and matches the mono reference x.
    const std::vector<float> v = audio::leer_wav24(r["voces"], 2)(audio::all_rows(), 0);
    const std::vector<float> m = audio::leer_wav24(r["musica"], 2)(audio::all_rows(), 0);
    const std::vector<float> x = tonos(n, 44100, 1, {{0, 4, 1000}, {4, 8, 3000}});
    // Stays 1 s away from the ends and from the change at 4 s, because the 2 s windows near them
    // hear silence or both tones. The stride of 997 frames lands on varied phases of the tone.
    for (size_t i = 44100; i < 3 * 44100; i += 997) EXPECT_NEAR(v[i], 0.5f * x[i], 2e-4) << i;  // speech kept
    for (size_t i = 5 * 44100; i < 7 * 44100; i += 997) {
        EXPECT_EQ(v[i], 0.0f) << i;  // singing gated out of the voice...
        // With the voice at zero the music must hold the full mix, not only the half that the
        // model left out.
        EXPECT_NEAR(m[i], x[i], 2e-6) << i;  // ...into the music
    }
    // Progress: chunks up to 0.93, then the gating band, then 0.97 and 1.0.
    double tope = 0;
    // Looks only at the separation messages and keeps the highest fraction they reach.
    for (const auto& [f, msg] : prog)
        if (msg.rfind("Separando", 0) == 0) tope = std::max(tope, f);
    // Without gating this stage goes up to 0.98; with it the chunks stop at 0.93 to leave room for
    // the second scan.
    EXPECT_NEAR(tope, 0.93, 1e-12);
    EXPECT_EQ(prog.back().first, 1.0);
    EXPECT_EQ(prog[prog.size() - 2].first, 0.97);
}

TEST_F(SeparacionE2E, NamesOneFrameChunksAndRefusals) {
    Carpeta t;
    septest::poner_modelos(std::make_shared<septest::VozFir>(), std::make_shared<septest::HablaTonos>());
    const std::string src = t / "x.wav";
    // 44101 frames are one chunk of 1 s and a single frame more.
    wav_float(src, tonos(44101, 44100, 2, {{0, 1.1, 1000}}), 44100, 2);
    // The plain voice name exists, and its numbered form is one of the originals.
    fs::create_directories(t / "out");
    base::write_file(t / "out/x - voces Brisvane.wav", "ya");
    // The third argument lists the originals. Number 2 is not on disk, but it is in that list and
    // must be skipped too, so the voice gets 3.
    const json r = ai::separar_voces(src, t / "out", {t / "out/x - voces Brisvane 2.wav"}, nullptr, nullptr, 1.0, 0.0, false);
    EXPECT_EQ(r["nombre_voces"], "x - voces Brisvane 3.wav");
    // The two names are numbered separately: nothing clashes with the music, so it stays plain.
    EXPECT_EQ(r["nombre_musica"], "x - música Brisvane.wav");
    // Without overlap a source of one chunk plus one frame ends with a one-frame chunk: no NaN, and
    // voice + music is still the mix.
    const std::vector<float> v = audio::leer_wav24(r["voces"], 2)[audio::all_rows()].data;
    const std::vector<float> m = audio::leer_wav24(r["musica"], 2)[audio::all_rows()].data;
    const std::vector<float> x = tonos(44101, 44100, 2, {{0, 1.1, 1000}});
    ASSERT_EQ(v.size(), x.size());
    // Samples 88200 and 88201 are the left and right of frame 44100, the very last. A NaN would
    // fail here, since every comparison with it is false.
    EXPECT_LE(std::fabs(v[88200] + m[88200] - x[88200]), 2.0f / 8388607);
    EXPECT_LE(std::fabs(v[88201] + m[88201] - x[88201]), 2.0f / 8388607);

    // Too little disk space: the error, no model loaded, nothing left behind.
    ai::_MODELO.vaciar();
    ai::PruebasSeparacion pr;
    // The hook replaces the query for free space and reports 1000 bytes.
    pr.espacio_libre = [](const std::string&) { return int64_t{1000}; };
    ai::_fijar_pruebas_separacion(pr);
    try {
        ai::separar_voces(src, t / "lleno");
        // Records the failure without leaving the test, so the checks after it still run.
        ADD_FAILURE() << "no error";
    } catch (const base::InvalidInput& e) {
        EXPECT_EQ(std::string(e.what()), "no hay espacio en el disco (hacen falta 0.2 GB libres)");
    }
    // The map was emptied beforehand, so an empty slot shows that the job gave up before loading
    // anything.
    EXPECT_FALSE(ai::_MODELO.m());
    EXPECT_FALSE(fs::exists(t / "lleno"));  // the results folder it made goes too, left empty
    // A result beyond the WAV size limit fails at the same check, before any model work.
    pr.espacio_libre = nullptr;
    // Stands in for the decoder and declares a huge length. 800,000,000 frames of 2 channels and 3
    // bytes exceed the 4,294,967,295 that the 32-bit size field of a WAV can hold.
    pr.decodificar = [](const std::string&, const std::string& raw, int rate, int canales, const base::Event*) {
        const size_t n = 800000000;  // about 5 h: 4.8 GB of 24-bit stereo
        audio::Raw(raw, canales, n);
        return audio::Decodificado{rate, canales, n};
    };
    // Reports 2^50 bytes free, so the refusal can only come from the size of the result and not
    // from the disk.
    pr.espacio_libre = [](const std::string&) { return int64_t{1} << 50; };
    ai::_fijar_pruebas_separacion(pr);
    EXPECT_THROW(ai::separar_voces(src, t / "enorme"), base::InvalidInput);
    EXPECT_FALSE(ai::_MODELO.m());
    EXPECT_FALSE(fs::exists(t / "enorme"));
    // A folder that was there before stays, empty as it was.
    fs::create_directories(t / "previa");
    // The decoder and disk hooks from above are still set, so this call is refused for the same
    // size.
    EXPECT_THROW(ai::separar_voces(src, t / "previa"), base::InvalidInput);
    EXPECT_EQ(entradas(t / "previa"), std::vector<std::string>{});
}

TEST_F(SeparacionE2E, CancelAtEveryStageLeavesNothing) {
    Carpeta t;
    const std::string src = t / "c.wav";
    wav_float(src, tonos(44100 * 10, 44100, 2, {{0, 10, 1000}}), 44100, 2);
    // Together these cover decoding, the first and last chunk, the gating scan and the writing of
    // the tracks. With chunks of 2 s in a 10 s source, the first one ends at 20 %.
    for (const char* etapa : {"Leyendo el audio…", "Separando voces y música… 20 %", "Separando voces y música… 100 %",
                              "Dejando en las voces sólo el habla…", "Guardando las pistas…"}) {
        septest::poner_modelos(std::make_shared<septest::VozFir>(), std::make_shared<septest::HablaTonos>());
        // Each round needs its own flag, since one already raised would stop the next job at its
        // start.
        base::Event cancel;
        bool visto = false;
        EXPECT_THROW(ai::separar_voces(src, t / "out", {}, [&](double, const std::string& m) {
            // Compares only the start of the message, because the gating stage adds a percentage
            // to it.
            if (m.rfind(etapa, 0) == 0) {
                visto = true;
                cancel.set();
            }
        }, &cancel, 2.0, 0.5, true), audio::Cancelado) << etapa;
        // The exception alone does not show where the job stopped; this proves that the stage was
        // really reached.
        EXPECT_TRUE(visto) << etapa;
        // Every round uses the same folder, so whatever one of them left behind would show up
        // here.
        EXPECT_EQ(entradas(t / "out"), std::vector<std::string>{}) << etapa;
    }
}
