// Tempo and beats: accuracy on generated click tracks and songs (beat F-measure as mir_eval
// defines it), octave tolerance over the whole range, and the edge cases of the lag search.
#include <gtest/gtest.h>

#include <cmath>

#include "music/pulso.h"
#include "music/senal.h"
#include "support.h"

namespace {

constexpr double kSr = 22050;
constexpr double kFps = 22050.0 / 512.0;

struct Analisis {
    music::Tempo t;
    std::vector<double> golpes;
};

Analisis analizar(const std::vector<float>& x, double sr = kSr) {
    auto m = music::mono22(audio::Samples::mono(x), sr);
    auto o = music::onsets(m.m, m.sr);
    Analisis a;
    a.t = music::tempo(o.env, o.fps);
    a.golpes = music::beats(o.env, o.fps, a.t.bpm);
    return a;
}

void expect_whole_frames(const std::vector<double>& b) {
    for (size_t i = 0; i < b.size(); ++i) {
        const double fr = b[i] * kFps;
        EXPECT_NEAR(fr, std::nearbyint(fr), 1e-6);
        if (i) {
            EXPECT_GT(b[i], b[i - 1]);
        }
    }
}

TEST(Tempo, ClickTracksAndSongs) {
    struct Case {
        const char* kind;
        double bpm;
        double min_f;
    };
    const Case cases[] = {{"clicks", 70, 0.95},  {"clicks", 90, 0.95}, {"clicks", 110, 0.95},
                          {"clicks", 128, 0.95}, {"song", 100, 0.9},   {"song", 120, 0.9},
                          {"song", 140, 0.9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.bpm));
        const double secs = 30;
        auto x = std::string(c.kind) == "clicks" ? music_test::clicks(c.bpm, secs, kSr)
                                                 : music_test::song(c.bpm, secs, kSr);
        auto a = analizar(x);
        EXPECT_NEAR(a.t.bpm, c.bpm, 0.02 * c.bpm);
        EXPECT_GT(a.t.confianza, 1.0);
        EXPECT_GE(music_test::f_measure(music_test::beat_times(c.bpm, secs), a.golpes), c.min_f);
        expect_whole_frames(a.golpes);
    }
}

TEST(Tempo, OctaveTolerantFrom60To190) {
    for (double bpm = 60; bpm <= 190; bpm += 10) {
        for (const char* kind : {"clicks", "song"}) {
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(bpm));
            auto x = std::string(kind) == "clicks" ? music_test::clicks(bpm, 20, kSr)
                                                   : music_test::song(bpm, 20, kSr, 11);
            const double got = analizar(x).t.bpm;
            bool ok = false;
            for (double k : {0.5, 1.0, 2.0}) ok = ok || std::abs(got - k * bpm) <= 0.04 * k * bpm;
            EXPECT_TRUE(ok) << got;
        }
    }
}

TEST(Tempo, SilenceTakesTheShortestLagWithZeroConfidence) {
    auto o = music::onsets(std::vector<float>(static_cast<size_t>(10 * kSr), 0.0f), kSr);
    auto t = music::tempo(o.env, o.fps);
    EXPECT_NEAR(t.bpm, 60.0 * kFps / 14.0, 1e-9);
    EXPECT_NEAR(t.bpm, 184.57, 0.005);
    EXPECT_EQ(t.confianza, 0.0);
}

// An envelope whose autocorrelation has its best scored lag at `lag` and, when `half` is set,
// a strong second peak near lag / 2: pulses every lag frames with weaker ones half-way.
std::vector<double> pulsos(size_t lag, double mitad, size_t n = 1500) {
    std::vector<double> e(n, 0.0);
    for (size_t i = 0; i < n; i += lag) {
        e[i] = 1.0;
        if (i + lag / 2 < n) e[i + lag / 2] = mitad;
    }
    return e;
}

TEST(Tempo, OctaveCorrectionBounds) {
    // Lag 34 (76 BPM) with strong half-beats moves to about lag 17 (near 152 BPM); lag 33 would
    // give lag 16 (161.5 BPM, above 160) and stays; lag 20 (129 BPM) can never be doubled.
    struct Case {
        size_t lag;
        double mitad;
        double lo, hi;
    };
    const Case cases[] = {{34, 0.9, 148, 156}, {33, 0.9, 77.5, 79.5}, {20, 0.9, 128, 130.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lag);
        auto e = pulsos(c.lag, c.mitad);
        // Half-beats must not win the first search by themselves: weaken them against the
        // preference for 110 BPM by checking the starting lag through a run without them.
        auto t0 = music::tempo(pulsos(c.lag, 0.0), kFps);
        EXPECT_NEAR(t0.bpm, 60.0 * kFps / static_cast<double>(c.lag), 1.5);
        auto t = music::tempo(e, kFps);
        EXPECT_GE(t.bpm, c.lo);
        EXPECT_LE(t.bpm, c.hi);
    }
}

TEST(Tempo, AdmissibleLagsAndErrors) {
    // Lags 14 ... 43 only at 22050 Hz: 14 frames of envelope have no admissible lag.
    std::vector<double> e14(14, 1.0), e15(15, 0.0);
    EXPECT_THROW(music::tempo(e14, kFps), std::invalid_argument);
    EXPECT_THROW(music::tempo({}, kFps), std::invalid_argument);
    auto t = music::tempo(e15, kFps);
    EXPECT_NEAR(t.bpm, 60.0 * kFps / 14.0, 1e-9);
    EXPECT_EQ(t.confianza, 0.0);  // one admissible lag: no z-score
    // Pulses every 44 frames (58.7 BPM) cannot be reported as such.
    auto slow = music::tempo(pulsos(44, 0.0), kFps);
    EXPECT_GE(slow.bpm, 60.0);
}

TEST(Beats, SpacingFirstAndLastBeat) {
    // At 120 BPM: period 21.53 frames, lo 11, hi 43; first beat among frames 0 ... 10, last among
    // the final 21 frames.
    std::vector<double> env(600, 0.0);
    for (size_t i = 5; i < env.size(); i += 22) env[i] = 3.0;
    auto b = music::beats(env, kFps, 120.0);
    ASSERT_GT(b.size(), 10u);
    expect_whole_frames(b);
    EXPECT_LT(b.front() * kFps, 11.0 - 1e-9);
    EXPECT_GE(std::nearbyint(b.back() * kFps), 600.0 - 21.0);
    for (size_t i = 1; i < b.size(); ++i) {
        const double d = std::nearbyint((b[i] - b[i - 1]) * kFps);
        EXPECT_GE(d, 11.0);
        EXPECT_LE(d, 43.0);
    }
    // The pulses are found where they are.
    for (size_t i = 0; i + 1 < b.size(); ++i) EXPECT_EQ(static_cast<long>(std::nearbyint(b[i] * kFps)) % 22, 5);
    EXPECT_THROW(music::beats({}, kFps, 120.0), std::invalid_argument);
    EXPECT_THROW(music::beats(env, kFps, 0.0), std::invalid_argument);
}

}  // namespace

namespace {

// Tempo and beats written with numpy from the same definition, run on the envelopes of a few
// songs: the tempo, its confidence and every beat must agree.
const char* kNumpyPulso = R"PY(
import sys, numpy as np
env = np.fromfile(sys.argv[1], dtype=np.float64); fps = float(sys.argv[2]); out = sys.argv[3]
e = env - env.mean(); n = len(e)
N = 1
while N < 2 * n: N *= 2
ac = np.fft.irfft(np.abs(np.fft.rfft(e, N)) ** 2, N)[:n]
ac = ac / (ac[0] + 1e-9)
lags = np.arange(n)
tl = 60.0 * fps / np.maximum(lags, 1)
ok = (tl >= 60.0) & (tl <= 190.0) & (lags > 0)
w = np.exp(-0.5 * (np.log2(tl / 110.0) / 0.9) ** 2)
sc = np.zeros(n)
for m, wt in ((1, 1.0), (2, 0.5), (4, 0.25)):
    idx = lags * m
    v = np.where(idx < n, ac[np.minimum(idx, n - 1)], 0.0)
    sc += wt * v
sc = np.where(ok, sc * w, -np.inf)
k = int(np.argmax(sc))
while True:
    h = int(round(k / 2))
    if h < 2 or 60.0 * fps / h > min(190.0, 160.0): break
    seg = ac[max(1, h - 1):h + 2]
    if seg.max() > 0.5 * ac[k] and seg.max() > 0.1:
        k = max(1, h - 1) + int(np.argmax(seg))
    else:
        break
kf = float(k)
if 0 < k < n - 1 and np.isfinite(sc[k - 1]) and np.isfinite(sc[k + 1]):
    y0, y1, y2 = ac[k - 1], ac[k], ac[k + 1]
    den = y0 - 2 * y1 + y2
    if den < 0: kf = k + 0.5 * (y0 - y2) / den
vals = sc[np.isfinite(sc)]
conf = (sc[k] - np.median(vals)) / (vals.std() + 1e-9) if len(vals) > 5 else 0.0
bpm = 60.0 * fps / kf
period = 60.0 * fps / bpm
score = env.astype(np.float64).copy(); back = -np.ones(n, dtype=int)
lo = int(round(period / 2)); hi = int(round(period * 2))
for i in range(lo, n):
    ps = np.arange(max(0, i - hi), i - lo + 1)
    if len(ps) == 0: continue
    c = score[ps] - 100.0 * np.log((i - ps) / period) ** 2
    j = int(np.argmax(c)); score[i] = env[i] + c[j]; back[i] = ps[j]
tail = max(1, int(period))
i = int(np.argmax(score[-tail:])) + n - tail
b = []
while i >= 0:
    b.append(i); i = back[i]
np.array([bpm, conf] + [x / fps for x in b[::-1]], dtype=np.float64).tofile(out)
)PY";

TEST(TempoE2E, TempoAndBeatsMatchNumpy) {
    const std::string py = music_test::numpy_python();
    if (py.empty()) GTEST_SKIP() << "no python3 with numpy";
    music_test::Tmp tmp;
    for (double bpm : {72.0, 118.0, 150.0, 176.0}) {
        SCOPED_TRACE(bpm);
        auto o = music::onsets(music_test::song(bpm, 15, kSr, 5), kSr);
        {
            std::ofstream f(tmp / "env.f64", std::ios::binary);
            f.write(reinterpret_cast<const char*>(o.env.data()), static_cast<std::streamsize>(o.env.size() * 8));
        }
        base::RunOptions opt;
        opt.timeout_s = 120;
        auto r = base::run({py, "-c", kNumpyPulso, tmp / "env.f64", "43.06640625", tmp / "out.f64"}, opt);
        ASSERT_TRUE(r.ok()) << r.err;
        auto want = music_test::read_f64(tmp / "out.f64");
        auto t = music::tempo(o.env, o.fps);
        EXPECT_NEAR(t.bpm, want[0], 1e-9 * want[0]);
        EXPECT_NEAR(t.confianza, want[1], 1e-7);
        auto b = music::beats(o.env, o.fps, t.bpm);
        std::vector<double> wb(want.begin() + 2, want.end());
        EXPECT_EQ(b, wb);
    }
}

}  // namespace
