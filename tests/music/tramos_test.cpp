// Music-presence stretches: music between noise found within one window of its ends, crowd
// sound and room tone that are no music, two songs parted by a short gap, the joining rules,
// short clips and a window too short to step.
#include <gtest/gtest.h>

#include "music/tramos.h"
#include "support/escenas.h"
#include "support.h"

namespace {

constexpr double kSr = 22050;

std::vector<float> ruido(double secs, uint32_t seed) { return music_test::rafagas(secs, kSr, seed); }

TEST(TramosMusica, SongBetweenNoise) {
    // 30 s of noise bursts, 60 s of a song, 30 s of noise bursts: one stretch within a window of 30-90 s.
    auto x = ruido(30, 1);
    auto s = music_test::cancion(120, 60, kSr, 9, true, 4, -18.0, 0.0);
    x.insert(x.end(), s.begin(), s.end());
    auto n2 = ruido(30, 2);
    x.insert(x.end(), n2.begin(), n2.end());
    auto t = music::tramos_musica(audio::Samples::mono(x), kSr);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_NEAR(t[0].ini, 30.0, 8.0);
    EXPECT_NEAR(t[0].fin, 90.0, 8.0);
    EXPECT_GE(t[0].prob, 0.7);
    EXPECT_LE(t[0].prob, 1.0);
    // Noise alone, or speech, is no music.
    EXPECT_TRUE(music::tramos_musica(audio::Samples::mono(ruido(40, 3)), kSr).empty());
    EXPECT_TRUE(music::tramos_musica(audio::Samples::mono(music_test::habla(40, kSr, 3)), kSr).empty());
}

TEST(TramosMusica, CrowdAndRoomAreNoMusic) {
    // Each of these rates as music on frame-to-frame steadiness and a chance pulse alone (0.7 to
    // 0.88 on some windows); none holds notes.
    using namespace music_test;
    auto con_aplausos = charla(60, kSr, -26, 2);
    poner(con_aplausos, aplausos(20, kSr, -20, 3), 20, kSr);
    auto fiesta = tono_sala(40, kSr, -55, 6);
    poner(fiesta, charla(40, kSr, -24, 7, 30), 0, kSr);
    const struct {
        const char* name;
        std::vector<float> x;
    } cases[] = {
        {"chatter", charla(60, kSr, -26, 1)},
        {"chatter and applause", con_aplausos},
        {"a crowded room", fiesta},
        {"applause", aplausos(20, kSr, -18, 4)},
        {"room tone at -60 dBFS", tono_sala(60, kSr, -60, 4)},
        {"room tone at -50 dBFS", tono_sala(30, kSr, -50, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t = music::tramos_musica(audio::Samples::mono(c.x), kSr);
        EXPECT_TRUE(t.empty()) << t.size() << " stretches, first " << t.at(0).ini << "-" << t.at(0).fin;
    }
}

TEST(TramosMusica, QuietRoomWithHumAfterTheSongIsNoMusic) {
    // Mains buzz (50 Hz and its harmonics) over room tone holds steady spectral peaks like
    // notes, but far below the song, or at the clip's floor, it is the room, not music; alone,
    // under -55 dBFS, too.
    using namespace music_test;
    auto zumbido = [](double secs, double dbfs) {
        std::vector<double> y(static_cast<size_t>(secs * kSr));
        for (size_t i = 0; i < y.size(); ++i)
            for (int h = 1; h <= 12; ++h) y[i] += std::sin(2 * kPi * 50.0 * h * static_cast<double>(i) / kSr);
        double e = 0;
        for (double v : y) e += v * v;
        const double g = std::pow(10.0, dbfs / 20.0) / std::sqrt(e / static_cast<double>(y.size()));
        std::vector<float> x(y.size());
        for (size_t i = 0; i < y.size(); ++i) x[i] = static_cast<float>(g * y[i]);
        return x;
    };
    // 28 dB below the song; then 16 dB below, where the room is the clip's floor.
    for (double zumbido_db : {-46.0, -34.0}) {
        SCOPED_TRACE(zumbido_db);
        auto x = tono_sala(56, kSr, zumbido_db - 12, 3);
        poner(x, zumbido(56, zumbido_db), 0, kSr);
        poner(x, cancion(120, 20, kSr, 5, true, 4, -18), 2, kSr);
        const auto t = music::tramos_musica(audio::Samples::mono(x), kSr);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_NEAR(t[0].ini, 2.0, 8.0);
        EXPECT_NEAR(t[0].fin, 22.0, 8.0);
    }
    auto sola = tono_sala(30, kSr, -66, 3);
    poner(sola, zumbido(30, -58), 0, kSr);
    EXPECT_TRUE(music::tramos_musica(audio::Samples::mono(sola), kSr).empty());
}

TEST(TramosMusica, TwoSongsPartedByAShortGap) {
    // A song at 120 BPM in C major, then chatter or applause of 4, 8 or 12 s, then a song at 96
    // BPM in D major, over room tone and a quieter crowd: two stretches, the first ending and the
    // second starting within a window step of the gap, whatever the gap. (A split on the window
    // ratings alone needs two low windows in a row, about 12 s of non-music.)
    using namespace music_test;
    for (bool aplauso : {false, true})
        for (double gap : {4.0, 8.0, 12.0}) {
            SCOPED_TRACE(std::string(aplauso ? "applause " : "chatter ") + std::to_string(gap));
            const double a0 = 6.0, a1 = a0 + 22.0, b0 = a1 + gap, b1 = b0 + 22.0, L = b1 + 6.0;
            auto x = tono_sala(L, kSr, -55, 11);
            poner(x, charla(L, kSr, -32, 5), 0, kSr);
            poner(x, cancion(120, 22, kSr, 0, true, 6, -18), a0, kSr);
            poner(x, aplauso ? aplausos(gap, kSr, -20, 8) : charla(gap, kSr, -22, 9), a1, kSr);
            poner(x, cancion(96, 22, kSr, 2, true, 7, -18), b0, kSr);
            const auto t = music::tramos_musica(audio::Samples::mono(x), kSr);
            ASSERT_EQ(t.size(), 2u);
            EXPECT_NEAR(t[0].ini, a0, 8.0);
            EXPECT_GE(t[0].fin, a1 - 4.1);
            EXPECT_LE(t[0].fin, b0 + 0.1);
            EXPECT_GE(t[1].ini, a1 - 0.1);
            EXPECT_LE(t[1].ini, b0 + 4.1);
            EXPECT_NEAR(t[1].fin, b1, 8.0);
            EXPECT_LE(t[0].fin, t[1].ini);
            for (const auto& r : t) EXPECT_GE(r.prob, 0.7);
        }
    // One song through a dip of chatter stays one stretch: the sides share tempo and key.
    auto y = tono_sala(82, kSr, -55, 12);
    poner(y, charla(82, kSr, -32, 13), 0, kSr);
    poner(y, cancion(110, 70, kSr, 7, true, 14, -18), 6, kSr);
    poner(y, charla(4, kSr, -20, 15), 40, kSr);
    const auto una = music::tramos_musica(audio::Samples::mono(y), kSr);
    ASSERT_EQ(una.size(), 1u);
    EXPECT_NEAR(una[0].ini, 6.0, 8.0);
    EXPECT_NEAR(una[0].fin, 76.0, 8.0);
}

TEST(TramosMusica, JoiningRules) {
    // Windows of 8 s every 4 s; probabilities per window, and the stretches expected.
    struct Case {
        const char* name;
        std::vector<double> probs;
        std::vector<music::Tramo> want;
    };
    const Case cases[] = {
        {"one low window between kept ones", {0.8, 0.5, 0.9}, {{0, 16, 0.9}}},
        {"two low windows split", {0.8, 0.5, 0.5, 0.75}, {{0, 8, 0.8}, {12, 20, 0.75}}},
        {"exactly the threshold counts", {0.7}, {{0, 8, 0.7}}},
        {"just below does not", {0.69}, {}},
        {"largest probability kept", {0.72, 0.95, 0.8}, {{0, 16, 0.95}}},
        {"nothing", {}, {}},
        {"late start", {0.1, 0.1, 0.9, 0.9}, {{8, 20, 0.9}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<music::Ventana> v;
        for (size_t i = 0; i < c.probs.size(); ++i) v.push_back({4.0 * i, 4.0 * i + 8.0, c.probs[i]});
        auto got = music::unir_ventanas(v, 0.7);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].ini, c.want[i].ini);
            EXPECT_EQ(got[i].fin, c.want[i].fin);
            EXPECT_EQ(got[i].prob, c.want[i].prob);
        }
    }
}

TEST(TramosMusica, ShortClipsAndWindowErrors) {
    const double fps = kSr / 512.0;
    const double W = std::trunc(8.0 * fps);  // 344 frames
    // Fewer than W // 2 envelope frames: no window at all.
    auto corto = music_test::song(120, 3.5, kSr);
    EXPECT_TRUE(music::tramos_musica(audio::Samples::mono(corto), kSr).empty());
    // Between half a window and one window: one window from 0 to W / fps, rated on what there is.
    auto medio = music_test::cancion(120, 6.0, kSr, 9, true, 7);
    auto t = music::tramos_musica(audio::Samples::mono(medio), kSr, 8.0, 0.0);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].ini, 0.0);
    EXPECT_DOUBLE_EQ(t[0].fin, W / fps);
    // A window of under two envelope frames cannot step.
    EXPECT_THROW(music::tramos_musica(audio::Samples::mono(medio), kSr, 0.04), std::invalid_argument);
}

}  // namespace
