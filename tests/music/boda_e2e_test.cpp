// The wedding's music: several devices hearing one song become one analysed piece with its
// beats on the timeline; chunk seams, stretch joining, the shortest stretch and grouping.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "audio/cancel.h"
#include "base/threads.h"
#include "music/boda.h"
#include "base/numbers.h"
#include "support/escenas.h"
#include "support.h"

namespace {

constexpr int kSr = 22050;
using music_test::Tmp;

// Adds src at `at` seconds into dst (growing it when needed), scaled by g.
void mezclar(std::vector<float>& dst, const std::vector<float>& src, double at, double g) {
    const size_t s = static_cast<size_t>(at * kSr);
    if (dst.size() < s + src.size()) dst.resize(s + src.size(), 0.0f);
    for (size_t i = 0; i < src.size(); ++i) dst[s + i] += static_cast<float>(g * src[i]);
}

// A device's sound: `secs` s of noise bursts at 0.3 with the song added at `at` s scaled by g,
// cut at the device's end.
std::vector<float> dispositivo(double secs, uint32_t seed, const std::vector<float>& cancion, double at, double g) {
    std::vector<float> x = music_test::rafagas(secs, kSr, seed);
    for (auto& v : x) v *= 0.3f;
    mezclar(x, cancion, at, g);
    x.resize(static_cast<size_t>(secs * kSr));
    return x;
}

engine::Clip clip(int id, const std::string& path, bool sound = true) {
    engine::Clip c;
    c.id = id;
    c.path = path;
    c.name = std::filesystem::path(path).filename().string();
    if (sound) c.info.audio = engine::AudioInfo{};
    return c;
}

TEST(TramosE2E, StretchJoiningGaps) {
    struct Case {
        double gap;
        size_t n;
    };
    for (const Case& c : {Case{1.0, 1}, Case{1.01, 2}, Case{0.0, 1}, Case{-3.0, 1}}) {
        SCOPED_TRACE(c.gap);
        std::vector<music::Tramo> l;
        music::anadir_tramo(l, {10.0, 30.0, 0.8});
        music::anadir_tramo(l, {30.0 + c.gap, 50.0, 0.9});
        ASSERT_EQ(l.size(), c.n);
        if (c.n == 1) {
            EXPECT_EQ(l[0].ini, 10.0);
            EXPECT_EQ(l[0].fin, 50.0);
            EXPECT_EQ(l[0].prob, 0.9);
        }
    }
    // A shorter stretch inside the last one keeps the larger end and probability.
    std::vector<music::Tramo> l;
    music::anadir_tramo(l, {10.0, 30.0, 0.8});
    music::anadir_tramo(l, {12.0, 20.0, 0.75});
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].fin, 30.0);
    EXPECT_EQ(l[0].prob, 0.8);
}

TEST(TramosE2E, SongAcrossChunkSeamsIsOneStretch) {
    // 200 s of noise bursts with a song from 90 s to 170 s: it crosses the 120-s seam.
    std::vector<float> x = music_test::rafagas(200, kSr, 5);
    for (auto& v : x) v *= 0.5f;
    mezclar(x, music_test::cancion(120, 80, kSr, 9, true, 9, -18.0, 0.0), 90, 1.0);
    x.resize(static_cast<size_t>(200 * kSr));
    Tmp tmp;
    music_test::write_wav16(tmp / "largo.wav", x, kSr);
    auto r = music::tramos_en_archivo(tmp / "largo.wav", tmp / "t");
    EXPECT_EQ(r.sr, kSr);
    EXPECT_EQ(r.x.size(), x.size());
    EXPECT_FALSE(std::filesystem::exists(tmp / "t.m22"));
    ASSERT_EQ(r.tramos.size(), 1u);
    EXPECT_NEAR(r.tramos[0].ini, 90.0, 8.0);
    EXPECT_NEAR(r.tramos[0].fin, 170.0, 8.0);
    // A file shorter than 8 s yields nothing.
    music_test::write_wav16(tmp / "corto.wav", music_test::cancion(120, 7.9, kSr, 9, true, 1), kSr);
    EXPECT_TRUE(music::tramos_en_archivo(tmp / "corto.wav", tmp / "t").tramos.empty());
}

TEST(BodaE2E, TwoDevicesOneSongOneGroup) {
    Tmp tmp;
    // The song sounds at timeline 20-80 s (first beat 20.5 s, 120 BPM).
    const auto cancion = music_test::cancion(120, 60, kSr, 9, true, 21, -18.0, 0.5);
    // Device A starts at timeline 0 and hears it loud; device B starts at 12 s, hears it soft
    // and stops at 70 s.
    const std::vector<float> a = dispositivo(100, 1, cancion, 20.0, 1.0);
    const std::vector<float> b = dispositivo(58, 2, cancion, 20.0 - 12.0, 0.25);
    // A speech-only clip at 30 s, a clip that cannot be decoded and one without sound.
    music_test::write_wav16(tmp / "A.wav", a, kSr);
    music_test::write_wav16(tmp / "B.wav", b, kSr);
    music_test::write_wav16(tmp / "voz.wav", music_test::habla(40, kSr, 4), kSr);
    { std::ofstream(tmp / "roto.wav") << "no es audio"; }
    engine::SyncResult job;
    job.clips = {clip(0, tmp / "A.wav"), clip(1, tmp / "B.wav"), clip(2, tmp / "voz.wav"), clip(3, tmp / "roto.wav"),
                 clip(4, tmp / "mudo.mov", false)};
    job.positions = {{0, 0.0}, {1, 12.0}, {2, 30.0}, {3, 0.0}, {4, 0.0}};
    std::vector<std::pair<double, std::string>> prog;
    auto r = music::musica_de_la_boda(job, tmp.path().string(),
                                      [&](double f, const std::string& m) { prog.emplace_back(f, m); });
    ASSERT_EQ(r.size(), 1u);
    const auto& s = r[0];
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ini", "fin", "clip", "golpes_tl", "bpm", "bpm_confianza", "tonalidad",
                                              "lufs", "energia", "caracter"}));
    EXPECT_FALSE(s["tonalidad"].contains("croma"));
    EXPECT_EQ(s["clip"], "A.wav");
    EXPECT_NEAR(s["ini"].get<double>(), 20.0, 8.0);
    EXPECT_NEAR(s["fin"].get<double>(), 80.0, 8.0);
    EXPECT_NEAR(s["bpm"].get<double>(), 120.0, 2.4);
    std::vector<double> golpes;
    for (const auto& v : s["golpes_tl"]) golpes.push_back(v.get<double>());
    ASSERT_GT(golpes.size(), 50u);
    std::vector<double> verdad;
    for (double t = 20.5; t < 80.0; t += 0.5)
        if (t >= golpes.front() - 0.1 && t <= golpes.back() + 0.1) verdad.push_back(t);
    EXPECT_GE(music_test::f_measure(verdad, golpes, 0.07, 0.0), 0.95);
    // Progress: one search report per clip with sound (4), one per group, then "Hecho".
    ASSERT_EQ(prog.size(), 6u);
    EXPECT_EQ(prog[0], (std::pair<double, std::string>{0.0, "Buscando música en A.wav…"}));
    EXPECT_EQ(prog[1].first, 0.75 / 4);
    EXPECT_EQ(prog[4], (std::pair<double, std::string>{0.75, "Analizando la música 1 de 1…"}));
    EXPECT_EQ(prog[5], (std::pair<double, std::string>{1.0, "Hecho"}));
    // Nothing decoded is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 4);
}

// The beats of golpes_tl between t0 and t1 against a beat grid from `primero` every 60/bpm s.
double f_tramo(const base::json& golpes_tl, double primero, double bpm, double t0, double t1) {
    std::vector<double> est, ref;
    for (const auto& v : golpes_tl)
        if (v.get<double>() >= t0 && v.get<double>() <= t1) est.push_back(v.get<double>());
    for (double t = primero; t <= t1; t += 60.0 / bpm)
        if (t >= t0) ref.push_back(t);
    return music_test::f_measure(ref, est, 0.07, 0.0);
}

TEST(BodaE2E, PieceKeptWhenBestDeviceFails) {
    // Device A hears the song loud and whole, device B soft and in part; A's file cannot be
    // read again for the analysis, so the piece comes from B, its beats still on the timeline.
    Tmp tmp;
    const auto cancion = music_test::cancion(120, 50, kSr, 9, true, 31, -18.0, 0.5);
    const std::vector<float> a = dispositivo(70, 1, cancion, 10.0, 1.0);
    // B starts at timeline 15 s, 5 s into the song, and stops at 55 s.
    const std::vector<float> b = dispositivo(40, 2, std::vector<float>(cancion.begin() + 5 * kSr, cancion.end()), 0.0, 0.3);
    music_test::write_wav16(tmp / "A.wav", a, kSr);
    music_test::write_wav16(tmp / "B.wav", b, kSr);
    engine::SyncResult job;
    job.clips = {clip(0, tmp / "A.wav"), clip(1, tmp / "B.wav")};
    job.positions = {{0, 0.0}, {1, 15.0}};
    auto sano = music::musica_de_la_boda(job, tmp.path().string());
    ASSERT_EQ(sano.size(), 1u);
    EXPECT_EQ(sano[0]["clip"], "A.wav");
    auto r = music::musica_de_la_boda(job, tmp.path().string(), [&](double, const std::string& m) {
        if (m.rfind("Analizando", 0) == 0) std::ofstream(tmp / "A.wav") << "ya no es audio";
    });
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]["clip"], "B.wav");
    EXPECT_NEAR(r[0]["ini"].get<double>(), 10.0, 8.0);
    EXPECT_NEAR(r[0]["bpm"].get<double>(), 120.0, 2.4);
    EXPECT_GE(f_tramo(r[0]["golpes_tl"], 10.5, 120, 20.0, 55.0), 0.9);
    // With every device failing the piece goes.
    std::ofstream(tmp / "B.wav") << "tampoco";
    music_test::write_wav16(tmp / "A.wav", a, kSr);
    job.clips = {clip(0, tmp / "A.wav")};
    auto nada = music::musica_de_la_boda(job, tmp.path().string(), [&](double, const std::string& m) {
        if (m.rfind("Analizando", 0) == 0) std::ofstream(tmp / "A.wav") << "ya no es audio";
    });
    EXPECT_TRUE(nada.empty());
}

TEST(BodaE2E, TwoSongsAcrossApplauseAreTwoPiecesWithTheirOwnBeats) {
    // One device at timeline 5 s: a song at 120 BPM in C major, 4 s of applause, a song at 96
    // BPM in D major, over room tone and a quiet crowd. Two pieces, each with its tempo, key and
    // beats (the music markers fall on every fourth of them).
    Tmp tmp;
    using namespace music_test;
    const double a0 = 4.0, a1 = a0 + 30.0, b0 = a1 + 4.0, b1 = b0 + 30.0, L = b1 + 4.0;
    auto x = tono_sala(L, kSr, -55, 21);
    poner(x, charla(L, kSr, -32, 22), 0, kSr);
    poner(x, cancion(120, 30, kSr, 0, true, 23, -18, 0.5), a0, kSr);
    poner(x, aplausos(4.0, kSr, -20, 24), a1, kSr);
    poner(x, cancion(96, 30, kSr, 2, true, 25, -18, 0.5), b0, kSr);
    write_wav16(tmp / "C.wav", x, kSr);
    engine::SyncResult job;
    job.clips = {clip(0, tmp / "C.wav")};
    job.positions = {{0, 5.0}};
    auto r = music::musica_de_la_boda(job, tmp.path().string());
    ASSERT_EQ(r.size(), 2u);
    EXPECT_LE(r[0]["fin"].get<double>(), r[1]["ini"].get<double>());
    EXPECT_NEAR(r[0]["fin"].get<double>(), 5.0 + a1, 4.1);
    EXPECT_NEAR(r[1]["ini"].get<double>(), 5.0 + b0, 4.1);
    EXPECT_NEAR(r[0]["bpm"].get<double>(), 120.0, 2.4);
    EXPECT_NEAR(r[1]["bpm"].get<double>(), 96.0, 1.9);
    EXPECT_NE(r[0]["tonalidad"]["nombre"], r[1]["tonalidad"]["nombre"]);
    EXPECT_GE(f_tramo(r[0]["golpes_tl"], 5.0 + a0 + 0.5, 120, 5.0 + a0 + 2.0, 5.0 + a1), 0.9);
    EXPECT_GE(f_tramo(r[1]["golpes_tl"], 5.0 + b0 + 0.5, 96, 5.0 + b0 + 2.0, 5.0 + b1), 0.9);
}

TEST(BodaE2E, ShortestStretchGroupingAndCancel) {
    Tmp tmp;
    // A file that starts with a 30-s song: its stretch starts at 0.0 exactly.
    std::vector<float> x = music_test::cancion(120, 30, kSr, 9, true, 3, -18.0, 0.0);
    mezclar(x, music_test::rafagas(15, kSr, 8), 30.0, 0.3);
    music_test::write_wav16(tmp / "s.wav", x, kSr);
    auto tr = music::tramos_en_archivo(tmp / "s.wav", tmp / "t").tramos;
    ASSERT_EQ(tr.size(), 1u);
    ASSERT_EQ(tr[0].ini, 0.0);
    const double L = tr[0].fin;

    engine::SyncResult uno;
    uno.clips = {clip(0, tmp / "s.wav")};
    uno.positions = {{0, 0.0}};
    EXPECT_EQ(music::musica_de_la_boda(uno, tmp.path().string(), nullptr, nullptr, L).size(), 1u);
    EXPECT_EQ(music::musica_de_la_boda(uno, tmp.path().string(), nullptr, nullptr, L + 0.01).size(), 0u);

    // The same file on two devices: a sighting starting exactly 5 s before the group's end
    // opens a new group; a little earlier it joins.
    engine::SyncResult dos;
    dos.clips = {clip(0, tmp / "s.wav"), clip(1, tmp / "s.wav")};
    dos.positions = {{0, 0.0}, {1, L - 5.0}};
    auto r2 = music::musica_de_la_boda(dos, tmp.path().string(), nullptr, nullptr, 20.0);
    ASSERT_EQ(r2.size(), 2u);
    EXPECT_EQ(r2[1]["ini"], base::round_to(L - 5.0, 2));
    dos.positions[1] = L - 5.01;
    auto r1 = music::musica_de_la_boda(dos, tmp.path().string(), nullptr, nullptr, 20.0);
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_EQ(r1[0]["fin"], base::round_to(2 * L - 5.01, 2));
    // Equal scores: the earliest sighting is analysed, so beats start near the group start.
    EXPECT_LT(r1[0]["golpes_tl"][0].get<double>(), 1.0);

    // A clip searched without a position ends the operation; a set cancel passes as Cancelado.
    engine::SyncResult sin;
    sin.clips = {clip(7, tmp / "s.wav")};
    EXPECT_THROW(music::musica_de_la_boda(sin, tmp.path().string()), std::out_of_range);
    base::Event ev;
    ev.set();
    EXPECT_THROW(music::musica_de_la_boda(uno, tmp.path().string(), nullptr, &ev), audio::Cancelado);
}

}  // namespace
