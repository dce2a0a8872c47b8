// The mono front end and the onset envelope: rates and lengths, frame layout, and the envelope
// against an independent numpy computation of the same definition.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/stft.h"
#include "music/senal.h"
#include "support.h"

namespace {

using music_test::kPi;

std::vector<float> rampa(size_t n, float escala = 1e-4f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 1000) * escala;
    return v;
}

TEST(Mono22, RateAndLengthPerInputRate) {
    struct Case {
        double sr;
        size_t k;  // 0: no decimation
        double out_sr;
    };
    const Case cases[] = {{8000, 0, 8000},       {22050, 0, 22050},     {30000, 0, 30000},
                          {32000, 1, 32000.0},   {44100, 2, 22050.0},   {48000, 2, 24000.0},
                          {88200, 4, 22050.0},   {96000, 4, 24000.0},   {192000, 9, 192000.0 / 9.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sr);
        const size_t n = 1001;
        auto r = music::mono22(audio::Samples::mono(rampa(n)), c.sr);
        EXPECT_DOUBLE_EQ(r.sr, c.out_sr);
        EXPECT_EQ(r.m.size(), c.k == 0 ? n : n / c.k);
    }
}

TEST(Mono22, StereoIsChannelMeanThenPairMeans) {
    // 48 kHz stereo: output sample i = mean of the channel means of frames 2i and 2i+1.
    std::vector<float> v;
    for (int i = 0; i < 9; ++i) {
        v.push_back(static_cast<float>(i));
        v.push_back(static_cast<float>(10 * i));
    }
    auto r = music::mono22(audio::Samples::interleaved(v, 2), 48000);
    ASSERT_EQ(r.m.size(), 4u);  // 9 frames: the odd last one is dropped
    for (size_t i = 0; i < 4; ++i) {
        const double a = (2 * i + 20 * i) / 2.0, b = ((2 * i + 1) + 10 * (2 * i + 1)) / 2.0;
        EXPECT_FLOAT_EQ(r.m[i], static_cast<float>((a + b) / 2.0));
    }
    EXPECT_EQ(r.sr, 24000.0);
    // 44.1 kHz of odd length loses its last sample; 30 kHz keeps every sample unchanged.
    EXPECT_EQ(music::mono22(audio::Samples::mono(rampa(4411)), 44100).m.size(), 2205u);
    auto keep = music::mono22(audio::Samples::interleaved(std::vector<float>{1, 3, 5, 7, 2, 2}, 2), 30000);
    EXPECT_EQ(keep.m, (std::vector<float>{2, 6, 2}));
}

TEST(Onsets, FrameLayoutAndSpectrogram) {
    const double sr = 22050;
    for (size_t N : {0ul, 1ul, 511ul, 512ul, 22050ul}) {
        SCOPED_TRACE(N);
        auto x = music_test::clicks(120, static_cast<double>(N) / sr + 1e-9, sr, 0.0);
        x.resize(N);
        auto o = music::onsets(x, sr);
        EXPECT_EQ(o.env.size(), N / 512 + 6);
        EXPECT_EQ(o.M.frames, N / 512 + 6);
        EXPECT_EQ(o.M.bins, 1025u);
        EXPECT_DOUBLE_EQ(o.fps, 43.06640625);
        ASSERT_EQ(o.f.size(), 1025u);
        EXPECT_DOUBLE_EQ(o.f[1], sr / 2048);
        EXPECT_DOUBLE_EQ(o.f[1024], sr / 2);
        if (N == 22050) {
            auto st = audio::stft(x, 2048, 512);
            for (size_t t : {0ul, 7ul, 30ul})
                for (size_t j : {0ul, 46ul, 1024ul}) EXPECT_FLOAT_EQ(o.M.row(t)[j], std::abs(st.S.row(t)[j]));
            // Keeping only the bins below 2000 Hz cuts each row and changes nothing else.
            auto c = music::onsets(x, sr, 2048, 512, 2000.0);
            EXPECT_EQ(c.M.bins, 186u);  // 185 * 10.77 Hz < 2000 <= 186 * 10.77 Hz
            EXPECT_EQ(c.M.frames, o.M.frames);
            EXPECT_EQ(c.env, o.env);
            EXPECT_EQ(c.f, o.f);
            for (size_t t = 0; t < o.M.frames; ++t)
                for (size_t j = 0; j < c.M.bins; ++j) ASSERT_EQ(c.M.row(t)[j], o.M.row(t)[j]) << t << " " << j;
        }
    }
    EXPECT_DOUBLE_EQ(music::onsets(std::vector<float>(24000, 0.0f), 24000).fps, 46.875);
}

TEST(Onsets, SilenceGivesZeroEnvelope) {
    auto o = music::onsets(std::vector<float>(22050 * 5, 0.0f), 22050);
    for (double v : o.env) EXPECT_EQ(v, 0.0);
}

TEST(Onsets, ClickPeaksAtTheFrameWhoseWindowEndsAfterIt) {
    // One click at 1.0 s: frame t ends its window at t * 512 / sr, so the flux peaks within the
    // frames whose windows first reach the click.
    const double sr = 22050;
    std::vector<float> x(static_cast<size_t>(3 * sr), 0.0f);
    auto c = music_test::clicks(60, 3.0, sr, 1.0);
    auto o = music::onsets(c, sr);
    size_t best = 0;
    for (size_t t = 0; t < o.env.size(); ++t)
        if (o.env[t] > o.env[best]) best = t;
    const double click_frame = 1.0 * sr / 512.0;  // 43.07
    EXPECT_GE(static_cast<double>(best), click_frame);
    EXPECT_LE(static_cast<double>(best), click_frame + 4.0);
    for (double v : o.env) EXPECT_GE(v, 0.0);
}

// The same definition written with numpy: frames, 24 geometric bands, log flux, the centred
// moving average of numpy.convolve(mode="same") and the scaling.
const char* kNumpyOnsets = R"PY(
import sys, numpy as np
x = np.fromfile(sys.argv[1], dtype=np.float32); sr = float(sys.argv[2]); out = sys.argv[3]
n, hop = 2048, 512
w = np.sqrt(0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n))
xp = np.concatenate([np.zeros(n), x.astype(np.float64), np.zeros(n + hop)])
T = (len(x) + n + hop) // hop + 1
fr = np.stack([xp[t * hop:t * hop + n] for t in range(T)]) * w
M = np.abs(np.fft.rfft(fr, axis=1))
f = np.arange(n // 2 + 1) * sr / n
top = min(8000.0, sr / 2 - 1)
e = np.geomspace(40.0, top, 25)
B = np.stack([M[:, (f >= e[k]) & (f < e[k + 1])].sum(axis=1) for k in range(24)], axis=1)
L = np.log(1 + 100 * B)
d = np.concatenate([[0.0], np.maximum(0, np.diff(L, axis=0)).sum(axis=1)])
k = int(sr / hop)
if len(d) > 3 * k:
    d = d - np.convolve(d, np.ones(k) / k, mode="same")
d = np.maximum(d, 0)
(d / (d.std() + 1e-9)).astype(np.float64).tofile(out)
)PY";

TEST(OnsetsE2E, EnvelopeMatchesNumpy) {
    const std::string py = music_test::numpy_python();
    if (py.empty()) GTEST_SKIP() << "no python3 with numpy";
    music_test::Tmp tmp;
    struct Case {
        double sr;
        double secs;
    };
    // 8 kHz (top edge 3999 Hz), 16002 Hz (top edge 8000 Hz), 22050 and 24000 Hz (odd and even
    // averaging spans), and a signal short enough to skip the moving average.
    const Case cases[] = {{8000, 4.0}, {16002, 4.0}, {22050, 6.0}, {24000, 6.0}, {22050, 2.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sr);
        SCOPED_TRACE(c.secs);
        auto x = music_test::song(118, c.secs, c.sr, 3);
        music_test::write_f32(tmp / "x.f32", x);
        base::RunOptions o;
        o.timeout_s = 120;
        auto r = base::run({py, "-c", kNumpyOnsets, tmp / "x.f32", std::to_string(c.sr), tmp / "env.f64"}, o);
        ASSERT_TRUE(r.ok()) << r.err;
        auto want = music_test::read_f64(tmp / "env.f64");
        auto got = music::onsets(x, c.sr).env;
        ASSERT_EQ(got.size(), want.size());
        double worst = 0;
        for (size_t t = 0; t < got.size(); ++t) worst = std::max(worst, std::abs(got[t] - want[t]));
        EXPECT_LT(worst, 2e-4);
    }
}

}  // namespace
