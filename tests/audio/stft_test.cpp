// The STFT pair: layout, exact reconstruction at hop n/4, gains as zero-phase filters.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/stft.h"
#include "helpers.h"

using namespace audio;

TEST(Stft, LayoutAndWindow) {
    Stft s = stft(std::vector<float>(48000, 0.25f), 2048, 512);
    // 48000 / 512 rounds down to 93, and the padding brings 6 more frames.
    EXPECT_EQ(s.S.frames, 99u);
    EXPECT_EQ(s.S.bins, 1025u);
    EXPECT_EQ(s.pad, 2048u);
    ASSERT_EQ(s.w.size(), 2048u);
    EXPECT_EQ(s.w[0], 0.0f);
    EXPECT_EQ(s.w[1024], 1.0f);
    // The three points fit w[i] = sin(pi * i / n), whose squares at hop n/4 add up to a constant
    // 2. That sum is what lets a window applied on both sides be undone.
    EXPECT_FLOAT_EQ(s.w[512], std::sqrt(0.5f));

    Stft e = stft(std::vector<float>{}, 2048, 512);
    // Padding alone still yields 6 frames for an empty input; the length of 0 given to istft then
    // trims everything away.
    EXPECT_EQ(e.S.frames, 6u);
    for (auto v : e.S.data) EXPECT_EQ(v, std::complex<float>(0.0f, 0.0f));
    EXPECT_TRUE(istft(e.S, e.w, 2048, 512, e.pad, 0).empty());
    EXPECT_THROW(stft(std::vector<float>(10), 2047, 512), std::invalid_argument);
}

TEST(Stft, InverseGivesTheInputBackForAwkwardLengths) {
    for (size_t n : {2048ul, 4096ul}) {
        // The lengths sit around the hop, half the window and the whole window, down to a single
        // sample.
        for (size_t N : {1ul, 2ul, 511ul, 1023ul, 1024ul, 1025ul, 2047ul, 4097ul, 12345ul, 48001ul, 100003ul}) {
            std::vector<float> x = audio_test::ruido(N, 0.3f, static_cast<uint32_t>(N + n));
            // The end is set before the start, so with N = 1 the only sample is 0.9 and the check
            // of the last one is skipped.
            x.back() = -0.8f;
            x.front() = 0.9f;
            Stft s = stft(x, n, n / 4);
            std::vector<float> y = istft(s.S, s.w, n, n / 4, s.pad, N);
            ASSERT_EQ(y.size(), N);
            double err = 0.0;
            for (size_t i = 0; i < N; ++i) err = std::max(err, std::fabs(static_cast<double>(y[i]) - x[i]));
            EXPECT_LT(err, 1e-6) << "n=" << n << " N=" << N;
            EXPECT_NEAR(y.front(), 0.9f, 1e-6);
            if (N > 1) {
                EXPECT_NEAR(y.back(), -0.8f, 1e-6);
            }
        }
    }
}

TEST(Stft, RealGainsActAsZeroPhaseFilters) {
    const size_t N = 20000, n = 2048, hop = 512;
    std::vector<float> x = audio_test::ruido(N, 0.5f, 3);
    for (float g : {0.0f, 0.5f}) {
        Stft s = stft(x, n, hop);
        for (auto& v : s.S.data) v *= g;
        std::vector<float> y = istft(s.S, s.w, n, hop, s.pad, N);
        double err = 0.0;
        for (size_t i = 0; i < N; ++i) err = std::max(err, std::fabs(y[i] - static_cast<double>(g) * x[i]));
        EXPECT_LT(err, 1e-6) << g;
    }
    // A band gain leaves a tone in the pass band where it was: no delay.
    std::vector<float> t = audio_test::seno(N, 1000.0, 48000.0, 0.5);
    Stft s = stft(t, n, hop);
    // Bins are 48000 / 2048 = 23.4 Hz apart, so 30 to 60 keep about 703 to 1406 Hz. The tone lies
    // between bins 42 and 43.
    for (size_t i = 0; i < s.S.frames; ++i)
        for (size_t k = 0; k < s.S.bins; ++k)
            if (k < 30 || k > 60) s.S.row(i)[k] = 0.0f;
    std::vector<float> y = istft(s.S, s.w, n, hop, s.pad, N);
    double err = 0.0;
    // Two windows are left out at both ends, where the tone's abrupt start and stop spread energy
    // outside the band.
    for (size_t i = 4096; i < N - 4096; ++i) err = std::max(err, std::fabs(static_cast<double>(y[i]) - t[i]));
    EXPECT_LT(err, 1e-4);
}
