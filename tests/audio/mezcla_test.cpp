// The mix editor's back end: waveform windows, the mixer state and the export of the mix.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "audio/cancel.h"
#include "audio/mezcla.h"
#include "audio/wav.h"
#include "base/errors.h"
#include "base/threads.h"
#include "helpers.h"

namespace {

using audio::Samples;
using audio_test::Tmp;
using base::json;
namespace fs = std::filesystem;

// A 24-bit stem written by the audio layer's own writer.
void stem(const std::string& path, int sr, int ch, const std::vector<float>& interleaved) {
    audio::WavNuevo w(path, sr, ch);
    w.escribir(Samples::interleaved(interleaved, ch));
    w.terminar();
}

std::vector<float> picos_de(const json& r) {
    std::vector<float> v;
    for (const auto& x : r["picos"]) v.push_back(x.get<float>());
    return v;
}

// ---------------------------------------------------------------- waveforms

TEST(MezclaOnda, HeaderAndEnvelope) {
    Tmp tmp;
    // 2.5 s stereo at 48 kHz: peak k holds frames [480k, 480k + 480); a ramp of known maxima.
    const int sr = 48000;
    size_t n = 120000;
    std::vector<float> x(n * 2, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        x[2 * i] = 0.25f * std::sin(static_cast<float>(i) * 0.01f);
        x[2 * i + 1] = static_cast<float>(i % 480 == 17 ? (i / 480) / 300.0 : 0.0);
    }
    x[2 * 5000] = -1.0f;  // full scale negative: -8388607 / 8388607
    std::string p = tmp / "a.wav";
    stem(p, sr, 2, x);
    auto [rate, ch, frames] = audio::info_wav(p);
    EXPECT_EQ(rate, sr);
    EXPECT_EQ(ch, 2);
    EXPECT_EQ(frames, static_cast<int64_t>(n));

    auto rec = audio::picos_de(p);
    ASSERT_EQ(rec->picos.size(), 250u);
    EXPECT_DOUBLE_EQ(rec->dur, 2.5);
    // Independent reference: the largest |sample| over channels per 480 frames, as read back.
    audio::LectorWav24 r = audio::leer_wav24(p, 2);
    Samples all = r[audio::all_rows()];
    for (size_t k = 0; k < 250; ++k) {
        float m = 0;
        for (size_t i = k * 480; i < (k + 1) * 480; ++i) m = std::max({m, std::fabs(all.at(i, 0)), std::fabs(all.at(i, 1))});
        ASSERT_EQ(rec->picos[k], m) << k;
    }
    EXPECT_EQ(audio::picos_de(p).get(), rec.get());  // the same shared record

    json w = audio::onda(p, 0, 1e9, 250);  // exactly n peaks: unchanged, rounded
    ASSERT_EQ(w["picos"].size(), 250u);
    EXPECT_EQ(w["picos"][10].get<double>(), 1.0);  // the full-scale negative sample
    EXPECT_EQ(w.begin().key(), "dur");
}

TEST(MezclaOnda, WindowsAndCounts) {
    Tmp tmp;
    const int sr = 48000;
    size_t peaks = 3000;  // 30 s
    std::vector<float> x(peaks * 480, 0.0f);
    for (size_t k = 0; k < peaks; ++k) x[k * 480] = static_cast<float>((k % 97) / 100.0);
    std::string p = tmp / "b.wav";
    stem(p, sr, 1, x);
    auto rec = audio::picos_de(p);
    const auto& P = rec->picos;

    struct Caso { double n; size_t puntos; };
    for (Caso c : {Caso{5, 10}, Caso{10000, 4000}, Caso{800.7, 800}, Caso{NAN, 4000}, Caso{1e300, 4000}, Caso{-1e300, 10}})
        EXPECT_EQ(audio::onda(p, 0, 1e9, c.n)["picos"].size(), c.puntos) << c.n;

    // Negative start counts from 0; a start past the end answers no points but the length.
    EXPECT_EQ(audio::onda(p, -5, 1, 100), audio::onda(p, 0, 1, 100));
    json fin = audio::onda(p, 31, 40, 100);
    EXPECT_TRUE(fin["picos"].empty());
    EXPECT_DOUBLE_EQ(fin["dur"].get<double>(), 30.0);
    EXPECT_TRUE(audio::onda(p, 1e300, 1e300, 100)["picos"].empty());
    EXPECT_THROW(audio::onda(p, NAN, 1, 100), base::InvalidInput);

    // hasta at or before desde: 0.01 s, one peak (all points equal) or two (a straight line).
    std::vector<float> one = picos_de(audio::onda(p, 2.0, 1.0, 10));
    for (float v : one) EXPECT_FLOAT_EQ(v, std::nearbyint(P[200] * 1e4f) / 1e4f);
    std::vector<float> two = picos_de(audio::onda(p, 2.005, 0, 11));  // positions 200 and 201
    EXPECT_NEAR(two[0], P[200], 5e-5);
    EXPECT_NEAR(two[10], P[201], 5e-5);
    EXPECT_NEAR(two[5], (P[200] + P[201]) / 2, 1e-4);

    // 1.15 s is just under 115 envelope positions: the window starts on peak 114.
    EXPECT_NEAR(picos_de(audio::onda(p, 1.15, 1.16, 10))[0], P[114], 5e-5);

    // 2n - 1 peaks in n points: each the largest of one or two, the last ends with the last peak.
    size_t n = 100;
    json g = audio::onda(p, 0, (2 * n - 1) / 100.0, static_cast<double>(n));
    std::vector<float> gv = picos_de(g);
    ASSERT_EQ(gv.size(), n);
    size_t L = 2 * n - 1;
    for (size_t i = 0; i < n; ++i) {
        float m = 0;
        for (size_t j = i * L / n; j < (i + 1) * L / n; ++j) m = std::max(m, P[j]);
        EXPECT_NEAR(gv[i], m, 5e-5) << i;
    }
    // 3n peaks: the largest of each three.
    std::vector<float> tv = picos_de(audio::onda(p, 0, 3 * n / 100.0, static_cast<double>(n)));
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(tv[i], std::max({P[3 * i], P[3 * i + 1], P[3 * i + 2]}), 5e-5);
}

// A mono 24-bit stem of `secs` seconds of faint noise (about -60 dBFS) with 1-ms clicks of 0.8
// at the given times, written a second at a time so an hour-long stem costs little memory.
void stem_con_golpes(const std::string& path, int sr, double secs, const std::vector<double>& golpes,
                     uint32_t seed) {
    audio::WavNuevo w(path, sr, 1);
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-0.0017f, 0.0017f);
    const size_t n = static_cast<size_t>(secs * sr);
    std::vector<float> buf;
    for (size_t s = 0; s < n; s += static_cast<size_t>(sr)) {
        const size_t e = std::min(n, s + static_cast<size_t>(sr));
        buf.resize(e - s);
        for (float& v : buf) v = u(g);
        for (double t : golpes) {
            const size_t a = static_cast<size_t>(t * sr), b = a + static_cast<size_t>(sr / 1000);
            for (size_t i = std::max(a, s); i < std::min(b, e); ++i) buf[i - s] = 0.8f;
        }
        w.escribir(buf.data(), buf.size());
    }
    w.terminar();
}

// Where the page draws the loudest point of a 200-ms window around t: the window's peaks come
// back one a point, at 100 positions a second.
TEST(MezclaOnda, EnvelopeEqualsTheFloatReaderAcrossReadBlocks) {
    // Files long enough that the envelope's reads end inside a peak, with the extreme 24-bit
    // values a foreign writer may leave (-8388608 included) planted around those places.
    struct Caso {
        int sr, ch;
        size_t frames;
    };
    for (const Caso c : {Caso{48000, 2, 400000}, Caso{44100, 3, 300000}, Caso{22050, 1, 700000}}) {
        SCOPED_TRACE(std::to_string(c.sr) + " Hz, " + std::to_string(c.ch) + " ch");
        Tmp tmp;
        const std::string p = tmp / "x.wav";
        stem(p, c.sr, c.ch, audio_test::ruido(c.frames * static_cast<size_t>(c.ch), 0.1f, 7));
        const audio::LectorWav24 w = audio::leer_wav24(p, c.ch);
        {
            std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
            const char lo[3] = {0, 0, '\x80'}, hi[3] = {'\xff', '\xff', '\x7f'}, mid[3] = {0, '\x80', 0};
            std::mt19937 g(3);
            for (int i = 0; i < 60; ++i) {
                const size_t s = g() % (c.frames * static_cast<size_t>(c.ch));
                f.seekp(static_cast<std::streamoff>(w.offset() + 3 * s));
                f.write(i % 3 == 0 ? lo : i % 3 == 1 ? hi : mid, 3);
            }
        }
        const Samples all = audio::leer_wav24(p, c.ch)[audio::all_rows()];
        const auto rec = audio::picos_de(p);
        ASSERT_EQ(rec->picos.size(), (c.frames * 100 + static_cast<size_t>(c.sr) - 1) / static_cast<size_t>(c.sr));
        for (size_t k = 0; k < rec->picos.size(); ++k) {
            float m = 0;
            const size_t e = std::min(c.frames, (k + 1) * static_cast<size_t>(c.sr) / 100);
            for (size_t i = k * static_cast<size_t>(c.sr) / 100; i < e; ++i)
                for (int j = 0; j < c.ch; ++j) m = std::max(m, std::fabs(all.at(i, j)));
            ASSERT_EQ(rec->picos[k], m) << k;
        }
    }
}

double dibujado_en(const std::string& ruta, double t) {
    const double desde = t - 0.1;
    const std::vector<float> v = picos_de(audio::onda(ruta, desde, t + 0.1, 20));
    const size_t i = static_cast<size_t>(std::max_element(v.begin(), v.end()) - v.begin());
    return (std::floor(desde * audio::RES) + static_cast<double>(i)) / audio::RES;
}

TEST(MezclaOnda, PeaksKeepTimeAtEveryRate) {
    // At rates that are no multiple of 100 a whole number of frames per peak drifts from the
    // 100-a-second positions: 0.23 % at 22050 Hz, 0.23 % at 11025 Hz (8 s after an hour).
    Tmp tmp;
    const std::vector<double> golpes = {0.505, 17.3, 59.004, 111.95};
    for (int sr : {8000, 11025, 22050, 44100, 48000, 96000}) {
        SCOPED_TRACE(sr);
        const std::string p = tmp / ("g" + std::to_string(sr) + ".wav");
        stem_con_golpes(p, sr, 120.0, golpes, 5);
        EXPECT_EQ(audio::picos_de(p)->picos.size(), 12000u);
        for (double t : golpes) EXPECT_NEAR(dibujado_en(p, t), t, 0.01) << t;
    }
}

TEST(MezclaExportE2E, HourLongStemGainPointLandsOnItsPeak) {
    // A one-hour voice stem at 22050 Hz with a click at 3599 s: the waveform draws it within
    // 10 ms of its time, and a dip of the voice's curve placed where it is drawn silences it in
    // the export.
    Tmp tmp;
    const int sr = 22050;
    const double t = 3599.0;
    const std::string v = tmp / "Boda - voces Brisvane.wav", m = tmp / "Boda - música Brisvane.wav";
    stem_con_golpes(v, sr, 3600.0, {t}, 1);
    stem_con_golpes(m, sr, 3600.0, {}, 2);
    const double d = dibujado_en(v, t);
    EXPECT_NEAR(d, t, 0.01);

    auto pico_en = [&](const std::string& f) {
        const size_t a = static_cast<size_t>((t - 0.02) * sr), b = static_cast<size_t>((t + 0.02) * sr);
        Samples y = audio::leer_wav24(f, 1)[audio::rows(a, b)];
        float mx = 0.0f;
        for (float x : y.data) mx = std::max(mx, std::fabs(x));
        return mx;
    };
    const json estado = {{"v", {{"pts", {{d - 0.05, 0.0}, {d, -60.0}, {d + 0.05, 0.0}}}}}};
    json r = audio::exportar_mezcla(v, m, estado, "mezcla", (tmp.path() / "out").string());
    EXPECT_GT(pico_en(v), 0.79f);
    EXPECT_LT(pico_en(r["archivos"][0].get<std::string>()), 0.01f);
}

TEST(MezclaOnda, CacheRatesAndEmptyFiles) {
    Tmp tmp;
    std::string p = tmp / "c.wav";
    stem(p, 22050, 1, audio_test::seno(22050, 440, 22050, 0.5));
    uint64_t before = audio::filas_leidas_picos();
    auto rec = audio::picos_de(p);
    EXPECT_EQ(rec->picos.size(), 100u);  // 10 ms a peak at every rate: 220 or 221 frames at 22050 Hz
    uint64_t after = audio::filas_leidas_picos();
    EXPECT_EQ(after - before, 22050u);
    audio::onda(p, 0, 1e9, 1000);
    audio::onda(p, 0.5, 0.7, 50);
    EXPECT_EQ(audio::filas_leidas_picos(), after);  // answered from the cached envelope

    stem(p, 22050, 1, audio_test::seno(44100, 440, 22050, 0.5));  // another size: a new envelope
    EXPECT_DOUBLE_EQ(audio::onda(p, 0, 1e9, 10)["dur"].get<double>(), 2.0);
    EXPECT_GT(audio::filas_leidas_picos(), after);

    std::string z = tmp / "z.wav";
    stem(z, 48000, 2, {});
    json e = audio::onda(z, 0, 1e9, 100);
    EXPECT_EQ(e["dur"].get<double>(), 0.0);
    EXPECT_TRUE(e["picos"].empty());

    std::string bad = tmp / "bad.wav";
    audio_test::escribir_bytes(bad, "RIFF\x04\0\0\0WAVEjunk");
    EXPECT_THROW(audio::onda(bad, 0, 1, 10), base::InvalidInput);
    EXPECT_THROW(audio::onda(tmp / "none.wav", 0, 1, 10), std::system_error);

    // Concurrent first requests of one new file agree.
    std::string q = tmp / "q.wav";
    stem(q, 48000, 2, audio_test::ruido(96000 * 2, 0.2f, 3));
    std::vector<json> got(6);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = audio::onda(q, 0, 1e9, 777); });
    for (auto& t : ts) t.join();
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
}

// ---------------------------------------------------------------- mixer state

TEST(MezclaEstado, Cleaning) {
    json vacio = audio::limpiar_estado(json(nullptr));
    EXPECT_EQ(vacio.dump(), R"({"v":{"db":0.0,"mute":false,"solo":false,"pts":[]},"m":{"db":0.0,"mute":false,"solo":false,"pts":[]}})");
    EXPECT_EQ(audio::limpiar_estado(json::object()), vacio);

    struct Db { json in; double out; };
    for (const Db& c : {Db{20, 12.0}, Db{-100, -60.0}, Db{"3.5", 3.5}, Db{"x", 0.0}, Db{nullptr, 0.0}, Db{"nan", 0.0},
                        Db{"inf", 0.0}, Db{"1e999", 0.0}, Db{json::array({1}), 0.0}, Db{true, 0.0}}) {
        json e = {{"v", {{"db", c.in}}}};
        EXPECT_EQ(audio::limpiar_estado(e)["v"]["db"].get<double>(), c.out) << c.in.dump();
    }
    json pts = json::array({json::array({10, 30}), json::array({"2.5", "-6"}), json::array({10}), json::array({"a", 3}),
                            json::array({nullptr, 3}), 7, "12", json::array({"nan", 1}), json::array({1, 2, 3})});
    json c = audio::limpiar_estado({{"m", {{"pts", pts}, {"mute", 1}, {"solo", "sí"}}}, {"otra", 1}});
    EXPECT_EQ(c["m"]["pts"].dump(), "[[10.0,12.0],[2.5,-6.0],[1.0,2.0],[1.0,2.0]]");
    EXPECT_TRUE(c["m"]["mute"].get<bool>());
    EXPECT_TRUE(c["m"]["solo"].get<bool>());
    EXPECT_EQ(c.size(), 2u);

    json many = json::array();
    for (int i = 0; i < 6000; ++i) many.push_back(json::array({i, 0}));
    many[0] = json::array({"x"});  // dropped, and the 5001st is still never read
    EXPECT_EQ(audio::limpiar_estado({{"v", {{"pts", many}}}})["v"]["pts"].size(), 4999u);
    EXPECT_TRUE(audio::limpiar_estado({{"v", {{"pts", "abc"}}}})["v"]["pts"].empty());

    for (const json& bad : {json::array({1}), json("x"), json(3), json(true), json({{"v", json::array({1})}}),
                            json({{"v", {{"pts", 5}}}}), json({{"v", {{"pts", {{"a", 1}}}}}}),
                            json({{"v", {{"pts", json::array({json::object({{"t", 1}})})}}}})})
        EXPECT_THROW(audio::limpiar_estado(bad), base::InvalidInput) << bad.dump();
    json e = {{"v", {{"db", "3"}}}};
    json copia = e;
    audio::limpiar_estado(e);
    EXPECT_EQ(e, copia);
}

TEST(MezclaEstado, CurvesAndGains) {
    std::vector<double> t = {-1, 0, 5, 10, 11};
    auto c = audio::curva_db(json::array({json::array({10.0, -20.0}), json::array({0.0, 0.0})}), t);
    EXPECT_EQ(c, (std::vector<double>{0, 0, -10, -20, -20}));
    auto step = audio::curva_db(json::array({json::array({2.0, 0.0}), json::array({2.0, -10.0})}), {1.0, 1.999, 2.0, 3.0});
    EXPECT_EQ(step, (std::vector<double>{-10, -10, 0, 0}));
    auto line = audio::curva_db(json::array({json::array({0.0, -10.0}), json::array({2.0, 0.0}), json::array({2.0, -10.0})}),
                                {1.0});
    EXPECT_DOUBLE_EQ(line[0], -10.0);  // toward the lowest of the shared time
    EXPECT_EQ(audio::curva_db(json::array({json::array({4.0, 3.0})}), {0.0, 9.0}), (std::vector<double>{3, 3}));
    EXPECT_THROW(audio::curva_db(json::array({json::array({1.0})}), {0.0}), std::invalid_argument);

    auto pista = [](double db, json pts = json::array(), bool mute = false, bool solo = false) {
        return json{{"db", db}, {"mute", mute}, {"solo", solo}, {"pts", pts}};
    };
    std::vector<double> t1 = {5.0};
    EXPECT_DOUBLE_EQ(audio::ganancia(pista(0), t1, false)[0], 1.0);
    EXPECT_NEAR(audio::ganancia(pista(-6), t1, false)[0], 0.50119, 1e-5);
    EXPECT_NEAR(audio::ganancia(pista(12, json::array({json::array({0, 12})})), t1, false)[0], 15.84893, 1e-5);
    EXPECT_NEAR(audio::ganancia(pista(-59.89), t1, false)[0], 0.0010127, 1e-7);
    EXPECT_EQ(audio::ganancia(pista(-59.9), t1, false)[0], 0.0);
    EXPECT_EQ(audio::ganancia(pista(-60), t1, false)[0], 0.0);
    EXPECT_EQ(audio::ganancia(pista(-59, json::array({json::array({0, -1})})), t1, false)[0], 0.0);
    EXPECT_NEAR(audio::ganancia(pista(0, json::array({json::array({0, 0}), json::array({10, -20})})), t1, false)[0],
                0.31623, 1e-5);
    // Solo and mute: a muted track is silent even when soloed.
    EXPECT_EQ(audio::ganancia(pista(0), t1, true)[0], 0.0);
    EXPECT_EQ(audio::ganancia(pista(0, json::array(), false, true), t1, true)[0], 1.0);
    EXPECT_EQ(audio::ganancia(pista(0, json::array(), true, true), t1, true)[0], 0.0);
}

// ---------------------------------------------------------------- export

struct Stems {
    std::string v, m;
};

Stems stems(const Tmp& tmp, double sv, double sm, float av, float am, int sr = 48000, int ch = 2,
            const std::string& vname = "Boda - voces Brisvane.wav") {
    Stems s{tmp / vname, tmp / "Boda - música Brisvane.wav"};
    size_t nv = static_cast<size_t>(sv * sr), nm = static_cast<size_t>(sm * sr);
    std::vector<float> v = audio_test::ruido(nv * ch, av, 1), m = audio_test::ruido(nm * ch, am, 2);
    for (auto& x : v) x = std::clamp(x, -0.99f, 0.99f);
    for (auto& x : m) x = std::clamp(x, -0.99f, 0.99f);
    stem(s.v, sr, ch, v);
    stem(s.m, sr, ch, m);
    return s;
}

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(MezclaExportE2E, MixLengthProgressAndContent) {
    Tmp tmp;
    Stems s = stems(tmp, 90, 95, 0.1f, 0.1f);
    std::string bv = audio_test::leer_bytes(s.v), bm = audio_test::leer_bytes(s.m);
    std::vector<std::pair<double, std::string>> prog;
    json r = audio::exportar_mezcla(s.v, s.m, json::object(), "mezcla", (tmp.path() / "out").string(), {},
                                    [&](double f, const std::string& m) { prog.emplace_back(f, m); });
    EXPECT_EQ(r.dump(), json({{"archivos", {(tmp.path() / "out" / "Boda - mezcla Brisvane.wav").string()}},
                              {"nombres", {"Boda - mezcla Brisvane.wav"}},
                              {"modo", "mezcla"},
                              {"segundos", 90.0}})
                            .dump());
    ASSERT_EQ(prog.size(), 3u);
    EXPECT_DOUBLE_EQ(prog[0].first, 1.0 / 3);
    EXPECT_EQ(prog[0].second, "Guardando la mezcla… 33 %");
    EXPECT_EQ(prog[1].second, "Guardando la mezcla… 66 %");
    EXPECT_EQ(prog[2].second, "Guardando la mezcla… 100 %");
    EXPECT_EQ(prog[2].first, 1.0);

    // The default state and a quiet mix: voice + music, quantised.
    std::string out = r["archivos"][0];
    auto [rate, ch, frames] = audio::info_wav(out);
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(ch, 2);
    EXPECT_EQ(frames, 90 * 48000);
    Samples y = audio::leer_wav24(out, 2)[audio::all_rows()];
    Samples v = audio::leer_wav24(s.v, 2)[audio::rows(0, 90 * 48000)];
    Samples m = audio::leer_wav24(s.m, 2)[audio::rows(0, 90 * 48000)];
    double worst = 0;
    for (size_t i = 0; i < y.data.size(); ++i) worst = std::max(worst, std::fabs(double(y.data[i]) - (double(v.data[i]) + m.data[i])));
    EXPECT_LE(worst, 1.01 / 8388607.0 + 1e-7);
    EXPECT_EQ(audio_test::leer_bytes(s.v), bv);
    EXPECT_EQ(audio_test::leer_bytes(s.m), bm);
}

TEST(MezclaExportE2E, TracksSoloMuteCeilingAndNames) {
    Tmp tmp;
    Stems s = stems(tmp, 3, 3, 0.6f, 0.6f);
    // A hot mix never passes the ceiling.
    json hot = audio::exportar_mezcla(s.v, s.m, {{"v", {{"db", 12}}}, {"m", {{"db", 6}}}}, "mezcla", tmp.path().string());
    Samples y = audio::leer_wav24(hot["archivos"][0], 2)[audio::all_rows()];
    const double techo = std::pow(10.0, -0.3 / 20.0);  // 0.9660509
    for (float x : y.data) ASSERT_LE(std::fabs(x), techo + 1.0 / 8388607.0);

    // Names: " 2", then " 3"; a folder of the candidate's name counts as taken.
    fs::create_directory(tmp.path() / "Boda - mezcla Brisvane 2.wav");
    json r3 = audio::exportar_mezcla(s.v, s.m, json::object(), "mezcla", tmp.path().string());
    EXPECT_EQ(r3["nombres"][0], "Boda - mezcla Brisvane 3.wav");

    // Any mode but "mezcla" writes the two tracks; a muted voice gives an all-zero file.
    json t = audio::exportar_mezcla(s.v, s.m, {{"v", {{"mute", true}}}}, "otra", tmp.path().string());
    EXPECT_EQ(t["nombres"], json({"Boda - voces ajustadas Brisvane.wav", "Boda - música ajustada Brisvane.wav"}));
    EXPECT_EQ(t["modo"], "otra");
    for (float x : audio::leer_wav24(t["archivos"][0], 2)[audio::all_rows()].data) ASSERT_EQ(x, 0.0f);

    // Voice solo alone: the mix is the voice only.
    Stems q = stems(tmp, 2, 2, 0.05f, 0.05f, 44100, 1, "entrevista.wav");
    json solo = audio::exportar_mezcla(q.v, q.m, {{"v", {{"solo", true}}}}, "mezcla", tmp.path().string());
    EXPECT_EQ(solo["nombres"][0], "entrevista - mezcla Brisvane.wav");
    Samples sv = audio::leer_wav24(solo["archivos"][0], 1)[audio::all_rows()];
    Samples vv = audio::leer_wav24(q.v, 1)[audio::all_rows()];
    for (size_t i = 0; i < sv.data.size(); ++i) ASSERT_NEAR(sv.data[i], vv.data[i], 1.01 / 8388607.0);

    // Empty stems: header-only outputs, no progress.
    Tmp t2;
    Stems e = stems(t2, 0, 0, 0.1f, 0.1f);
    int calls = 0;
    json er = audio::exportar_mezcla(e.v, e.m, json::object(), "mezcla", t2.path().string(), {},
                                     [&](double, const std::string&) { ++calls; });
    EXPECT_EQ(er["segundos"].get<double>(), 0.0);
    EXPECT_EQ(fs::file_size(er["archivos"][0].get<std::string>()), 44u);
    EXPECT_EQ(calls, 0);
}

TEST(MezclaExportE2E, FailuresLeaveNothing) {
    Tmp tmp;
    Stems s = stems(tmp, 65, 65, 0.1f, 0.1f);
    std::vector<std::string> before = files_in(tmp.path());

    Tmp other;
    Stems r44 = stems(other, 1, 1, 0.1f, 0.1f, 44100, 2);
    Stems mono = stems(other, 1, 1, 0.1f, 0.1f, 48000, 1, "mono.wav");
    for (auto [v, m] : {std::pair{s.v, r44.m}, std::pair{mono.v, s.m}}) {
        try {
            audio::exportar_mezcla(v, m, json::object(), "mezcla", tmp.path().string());
            FAIL();
        } catch (const base::InvalidInput& e) {
            EXPECT_STREQ(e.what(), "las dos pistas no son compatibles");
        }
    }
    EXPECT_THROW(audio::exportar_mezcla(s.v, s.m, json::array({1}), "mezcla", tmp.path().string()), base::InvalidInput);

    // Cancel during the second block.
    base::Event cancel;
    int blocks = 0;
    EXPECT_THROW(audio::exportar_mezcla(s.v, s.m, json::object(), "pistas", tmp.path().string(), {},
                                        [&](double, const std::string&) {
                                            if (++blocks == 1) cancel.set();
                                        },
                                        &cancel),
                 audio::Cancelado);
    EXPECT_EQ(files_in(tmp.path()), before);

    // A music writer that cannot be opened: the voice writer's partial file goes too.
    fs::create_directory(tmp.path() / "Boda - música ajustada Brisvane.wav.parcial");
    EXPECT_THROW(audio::exportar_mezcla(s.v, s.m, json::object(), "pistas", tmp.path().string()), std::exception);
    fs::remove(tmp.path() / "Boda - música ajustada Brisvane.wav.parcial");
    EXPECT_EQ(files_in(tmp.path()), before);
}

}  // namespace
