// Voice equalisation: the curve's values and the filter's shape, length and gain.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/voice.h"
#include "helpers.h"

using namespace audio;

TEST(RealzarVoz, DefaultCurveAtKnownFrequencies) {
    struct Case {
        double f, db;
    } cases[] = {{0, 0.00},     {100, -0.57},  {200, -1.68},  {300, -1.97},  {400, -1.76},   {1000, 0.52},
                 {2000, 2.44},  {3200, 2.99},  {5000, 2.54},  {8000, 1.48},  {16000, 0.34}};
    std::vector<double> f;
    for (const auto& c : cases) f.push_back(c.f);
    std::vector<double> a = campana(f, 3200, 0.9, 3.0), b = campana(f, 300, 1.0, -2.0);
    // Multiplying the two bells adds their decibels: at 300 Hz the -2 dB cut and about 0.03 dB
    // from the presence bell give -1.97.
    for (size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(20 * std::log10(a[i] * b[i]), cases[i].db, 0.005) << cases[i].f;
    std::vector<double> h = curva_voz(48000);
    // 2049 values mean a transform of 4096 at 48 kHz, with h[0] at 0 Hz.
    ASSERT_EQ(h.size(), 2049u);
    EXPECT_NEAR(20 * std::log10(h[0]), 0.0, 0.005);
}

TEST(RealzarVoz, ShapesLengthsAndFlatCurve) {
    std::vector<float> v = audio_test::ruido(30001, 0.2f, 5);
    // With both gains at 0 dB the curve is flat, so what remains is the transform's rounding
    // error. The odd length checks that padding is trimmed exactly.
    Samples m = realzar_voz(Samples::mono(v), 48000, 0.0, 0.0);
    EXPECT_EQ(m.ndim(), 1);
    ASSERT_EQ(m.frames, v.size());
    EXPECT_LT(audio_test::max_abs_diff(m.data, v), 1e-6);

    std::vector<float> st = audio_test::ruido(2 * 9000, 0.2f, 6);
    Samples s = realzar_voz(Samples::interleaved(st, 2), 22050);
    EXPECT_EQ(s.ndim(), 2);
    EXPECT_EQ(s.channels, 2);
    EXPECT_EQ(s.frames, 9000u);
    // Channels are filtered separately: channel 1 alone gives the same result.
    Samples one = realzar_voz(Samples::mono(Samples::interleaved(st, 2).channel(1)), 22050);
    EXPECT_LT(audio_test::max_abs_diff(one.data, s.channel(1)), 1e-7);
}

TEST(RealzarVoz, PresenceToneComesOutLouderAndUnclipped) {
    const double sr = 48000;
    std::vector<float> t = audio_test::seno(static_cast<size_t>(sr), 3200.0, sr, 1.0);
    Samples y = realzar_voz(Samples::mono(t), sr);
    float peak = 0.0f;
    for (size_t i = 10000; i < 38000; ++i) peak = std::max(peak, std::fabs(y.data[i]));
    // 2.99 dB lifts the peak of 1.0 to 1.411. At 15 samples per cycle the sample nearest a crest
    // of either sign is within 6 degrees of it, so at least 1.403 is seen, inside the 0.01
    // allowed.
    EXPECT_NEAR(peak, std::pow(10.0, 2.99 / 20.0), 0.01);
    EXPECT_GT(peak, 1.0f);
}
