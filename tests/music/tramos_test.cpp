// Music-presence stretches: music between noise found within one window of its ends, the
// joining rules, short clips and a window too short to step.
#include <gtest/gtest.h>

#include "music/tramos.h"
#include "support.h"

namespace {

constexpr double kSr = 22050;

std::vector<float> ruido(double secs, uint32_t seed) { return music_test::rafagas(secs, kSr, seed); }

TEST(TramosMusica, SongBetweenNoise) {
    // 30 s of noise bursts, 60 s of a song, 30 s of noise bursts: one stretch within a window of 30-90 s.
    auto x = ruido(30, 1);
    auto s = music_test::song(120, 60, kSr, 4, 0.0);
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
    auto medio = music_test::song(120, 6.0, kSr);
    auto t = music::tramos_musica(audio::Samples::mono(medio), kSr, 8.0, 0.0);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].ini, 0.0);
    EXPECT_DOUBLE_EQ(t[0].fin, W / fps);
    // A window of under two envelope frames cannot step.
    EXPECT_THROW(music::tramos_musica(audio::Samples::mono(medio), kSr, 0.04), std::invalid_argument);
}

}  // namespace
