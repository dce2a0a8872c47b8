// Film mastering's per-frame helpers: clock texts, moving averages and minima, mask cleaning,
// stretches, the voice-band level per frame, and free output names.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "audio/cancel.h"
#include "audio/master_series.h"
#include "audio/wav.h"
#include "base/paths.h"
#include "base/threads.h"
#include "helpers.h"

namespace {

using namespace audio;
using audio_test::Tmp;

std::vector<bool> mask(const std::string& s) {
    std::vector<bool> m;
    for (char c : s) m.push_back(c == 'T');
    return m;
}
std::string text(const std::vector<bool>& m) {
    std::string s;
    for (bool b : m) s += b ? 'T' : 'F';
    return s;
}

TEST(MasterSeries, ClockTexts) {
    const std::pair<double, const char*> cases[] = {
        {0, "0:00"},     {0.5, "0:00"},       {1.5, "0:02"},       {2.5, "0:02"},          {59.5, "1:00"},
        {61.4, "1:01"}, {3599.5, "1:00:00"}, {3725.4, "1:02:05"}, {36000, "10:00:00"},
    };
    for (auto [t, want] : cases) EXPECT_EQ(hhmmss(t), want) << t;
}

TEST(MasterSeries, MovingAverageAndMinimum) {
    EXPECT_EQ(suavizar({0, 0, 4, 0, 0}, 4), (std::vector<double>{0, 1, 1, 1, 1}));
    EXPECT_EQ(suavizar({0, 0, 3, 0, 0}, 3), (std::vector<double>{0, 1, 1, 1, 0}));
    auto w = suavizar({1, 2}, 5);
    EXPECT_NEAR(w[0], 1.4, 1e-12);
    EXPECT_NEAR(w[1], 1.6, 1e-12);
    for (double k : {0.0, 1.0, 1.9}) EXPECT_EQ(suavizar({3, 1, 2}, k), (std::vector<double>{3, 1, 2}));
    EXPECT_EQ(suavizar({7}, 9), (std::vector<double>{7}));

    const std::vector<double> a = {5, 3, 8, 9, 1, 7, 6, 6, 2};
    EXPECT_EQ(min_ventana(a, 4), min_ventana(a, 5));
    EXPECT_EQ(min_ventana(a, 1), a);
    auto m = min_ventana(a, 3);
    for (size_t i = 1; i + 1 < a.size(); ++i) EXPECT_EQ(m[i], std::min({a[i - 1], a[i], a[i + 1]})) << i;

    // Near the ends the window holds only the values there are: positive series never pick up
    // a 0 from past the end, nor a value from beyond the window's reach.
    const struct {
        std::vector<double> a;
        double k;
        std::vector<double> want;
    } cases[] = {
        {{5, 3, 8, 9}, 3, {3, 3, 3, 8}},
        {{5, 3, 8, 9}, 5, {3, 3, 3, 3}},
        {{2, 4, 6, 8, 10}, 3, {2, 2, 4, 6, 8}},
        {{1, 2, 3, 4, 5, 6}, 3, {1, 1, 2, 3, 4, 5}},
        {{4, 1, 7, 9, 9, 9, 3}, 3, {1, 1, 1, 7, 9, 3, 3}},
        {{3, 9, 1}, 3, {3, 1, 1}},
        {{7, 9, 8, 1, 6}, 5, {7, 1, 1, 1, 1}},
        {{9, 8, 7}, 9, {7, 7, 7}},
        {{6}, 3, {6}},
        {{-1, -5, -2}, 3, {-5, -5, -5}},
        {{0.5, 0.25, 2}, 2, {0.25, 0.25, 0.25}},
    };
    for (const auto& c : cases) {
        const auto got = min_ventana(c.a, c.k);
        EXPECT_EQ(got, c.want) << testing::PrintToString(c.a) << " k " << c.k;
        for (double v : got) EXPECT_FALSE(std::signbit(v) && v == 0.0);
    }
}

TEST(MasterSeries, MaskCleaningAndStretches) {
    EXPECT_EQ(text(limpiar_mascara(mask("FFTFFFTTFTTTTFF"), 3, 2)), "FFFFFFTTTTTTTFF");
    for (const char* s : {"TTTT", "FFFF", "", "TFFFFF", "FFFFFT"}) EXPECT_EQ(text(limpiar_mascara(mask(s), 3, 3)), s);
    EXPECT_EQ(text(limpiar_mascara(mask("TTFTFFTT"), 1, 1)), "TTFTFFTT");
    // A lone 7-frame run goes, an 8-frame one stays; a 4-frame gap is filled, a 5-frame one stays.
    EXPECT_EQ(text(limpiar_mascara(mask("FF" + std::string(7, 'T') + "FF"), 8, 5)), "FFFFFFFFFFF");
    EXPECT_EQ(text(limpiar_mascara(mask("FF" + std::string(8, 'T') + "FF"), 8, 5)), "FFTTTTTTTTFF");
    EXPECT_EQ(text(limpiar_mascara(mask("FTTTTTTTTTFFFFTTTTTTTTTF"), 8, 5)), "FTTTTTTTTTTTTTTTTTTTTTTF");
    EXPECT_EQ(text(limpiar_mascara(mask("FTTTTTTTTTFFFFFTTTTTTTTTF"), 8, 5)), "FTTTTTTTTTFFFFFTTTTTTTTTF");

    EXPECT_TRUE(tramos(mask("FFFF"), 0.1).empty());
    auto t = tramos(mask("FFFFFFTTTTTTTFF"), 0.1);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].first, 0.6000000000000001);
    EXPECT_EQ(t[0].second, 1.3);
    auto e = tramos(mask("TFTT"), 0.1);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].second, 4 * 0.1);
}

TEST(MasterSeries, VoiceBandBinsAtThreeRates) {
    EXPECT_EQ(banda_voz(48000, 8192), (std::pair<size_t, size_t>(52, 682)));
    EXPECT_EQ(banda_voz(44100, 8192), (std::pair<size_t, size_t>(56, 743)));
    EXPECT_EQ(banda_voz(32000, 4096), (std::pair<size_t, size_t>(39, 511)));
}

TEST(MasterSeries, VoiceBandLevelPerFrame) {
    const double sr = 48000;
    const size_t H = 4800;
    // Frame 0 silence, frame 1 a 1-kHz sine, frame 2 a 100-Hz sine (outside the band), and a
    // partial frame that is not analysed.
    Samples x = Samples::zeros(3 * H + 100, 1);
    auto s1 = audio_test::seno(H, 1000, sr, 0.5);
    auto s2 = audio_test::seno(H, 100, sr, 0.5);
    for (size_t i = 0; i < H; ++i) {
        x.data[H + i] = s1[i];
        x.data[2 * H + i] = s2[i];
    }
    auto rd = [&x](size_t a, size_t b) { return x.slice(rows(static_cast<long>(a), static_cast<long>(b))); };
    auto e = bandas_tramas(rd, sr, 0.1, x.frames);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0], -120.0);
    // Parseval over the positive bins of the zero-padded frame: nfft/2 * A^2/2 * 3H/8, over H^2.
    EXPECT_NEAR(e[1], 10 * std::log10(8192 * 3 * 0.25 / (32 * 4800.0)), 0.1);
    EXPECT_LT(e[2], e[1] - 30);
    EXPECT_TRUE(bandas_tramas(rd, sr, 0.1, H - 1).empty());

    // Channels in opposite phase cancel before analysis.
    Samples st = Samples::zeros(H, 2);
    for (size_t i = 0; i < H; ++i) {
        st.at(i, 0) = s1[i];
        st.at(i, 1) = -s1[i];
    }
    auto rs = [&st](size_t a, size_t b) { return st.slice(rows(static_cast<long>(a), static_cast<long>(b))); };
    EXPECT_EQ(bandas_tramas(rs, sr, 0.1, H)[0], -120.0);

    base::Event cancel;
    cancel.set();
    int reads = 0;
    auto counted = [&](size_t a, size_t b) {
        ++reads;
        return rd(a, b);
    };
    EXPECT_THROW(bandas_tramas(counted, sr, 0.1, x.frames, &cancel), Cancelado);
    EXPECT_EQ(reads, 0);
}

TEST(MasterSeries, FreeOutputNames) {
    Tmp t;
    const std::string d = t.path().string();
    const std::string src = "/media/Boda.final.mp4";
    EXPECT_EQ(nombre_salida(d, src, "masterizada Brisvane", ".mp4", {}), d + "/Boda.final - masterizada Brisvane.mp4");
    // Protected first candidate: the numbered one.
    EXPECT_EQ(nombre_salida(d, src, "x", ".wav", {d + "/Boda.final - x.wav"}), d + "/Boda.final - x 2.wav");
    audio_test::escribir_bytes(d + "/Boda.final - x.wav", "");
    audio_test::escribir_bytes(d + "/Boda.final - x 2.wav", "");
    audio_test::escribir_bytes(d + "/Boda.final - x 5.wav", "");
    EXPECT_EQ(nombre_salida(d, src, "x", ".wav", {}), d + "/Boda.final - x 3.wav");
    EXPECT_EQ(nombre_salida(d, src, "y", ".wav", {}), d + "/Boda.final - y.wav");
}

}  // namespace
