#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "engine/fingerprint.h"
#include "sync_signals.h"

using namespace engine;
using synctest::fp_of;

namespace {

std::vector<float> noise(size_t n, uint64_t seed, double amp = 0.3) {
    synctest::Rng r(seed);
    std::vector<float> x(n);
    for (float& v : x) v = static_cast<float>(amp * r.normal());
    return x;
}

}  // namespace

TEST(SyncFingerprint, BandMatrixBins) {
    // First and last bin of every band, at 31.25 Hz per bin.
    const int expect[NB][2] = {{4, 5},   {6, 6},   {7, 9},   {10, 12}, {13, 16},  {17, 21},
                               {22, 28}, {29, 38}, {39, 51}, {52, 68}, {69, 91}, {92, 121}};
    const auto& m = band_matrix();
    ASSERT_EQ(m.size(), static_cast<size_t>(129 * NB));
    for (int k = 0; k < 129; ++k) {
        int band = -1, count = 0;
        for (int b = 0; b < NB; ++b)
            if (m[static_cast<size_t>(k) * NB + b] == 1.0f) {
                band = b;
                ++count;
            }
        int want = -1;
        for (int b = 0; b < NB; ++b)
            if (k >= expect[b][0] && k <= expect[b][1]) want = b;
        EXPECT_EQ(band, want) << "bin " << k;
        EXPECT_LE(count, 1);
    }
}

TEST(SyncFingerprint, FrameCountThresholds) {
    struct Case {
        size_t samples;
        long frames;  // -1: none
    } cases[] = {{0, -1}, {255, -1}, {256, -1}, {8175, -1}, {8176, 100}, {8255, 100}, {8256, 101}};
    for (const auto& c : cases) {
        const auto fp = fp_of(noise(c.samples, 7));
        if (c.frames < 0) {
            EXPECT_EQ(fp, nullptr) << c.samples;
        } else {
            ASSERT_NE(fp, nullptr) << c.samples;
            EXPECT_EQ(fp->n, static_cast<size_t>(c.frames));
            EXPECT_EQ(fp->nb, NB);
            EXPECT_EQ(fp->data.size(), static_cast<size_t>(NB) * fp->n);
        }
    }
}

TEST(SyncFingerprint, SilenceGivesZerosNotNothing) {
    const auto fp = fp_of(std::vector<float>(16000, 0.0f));
    ASSERT_NE(fp, nullptr);
    for (float v : fp->data) EXPECT_EQ(v, 0.0f);
}

TEST(SyncFingerprint, RowsStandardisedAndClipped) {
    const synctest::Event ev(3, 30.0);
    const auto fp = fp_of(ev.render(0.0, 30.0));
    ASSERT_NE(fp, nullptr);
    for (int b = 0; b < NB; ++b) {
        double mean = 0.0, var = 0.0;
        float mx = 0.0f;
        for (size_t i = 0; i < fp->n; ++i) {
            mean += fp->at(b, i);
            mx = std::max(mx, std::abs(fp->at(b, i)));
        }
        mean /= static_cast<double>(fp->n);
        for (size_t i = 0; i < fp->n; ++i) var += (fp->at(b, i) - mean) * (fp->at(b, i) - mean);
        EXPECT_LE(mx, 6.0f);
        // Clipping at 6 can move the mean and spread a little away from 0 and 1.
        EXPECT_NEAR(mean, 0.0, 0.1) << b;
        EXPECT_NEAR(std::sqrt(var / static_cast<double>(fp->n)), 1.0, 0.1) << b;
    }
}

TEST(SyncFingerprint, LevelDoesNotMatter) {
    const synctest::Event ev(4, 20.0);
    std::vector<float> x = ev.render(0.0, 20.0);
    synctest::degrade(x, 1.0, 1e-3, 5);  // no digital silence, where the 1e-12 guard would matter
    std::vector<float> y = x;
    for (float& v : y) v *= 0.125f;
    const auto a = fp_of(x), b = fp_of(y);
    ASSERT_TRUE(a && b);
    double worst = 0.0;
    for (size_t i = 0; i < a->data.size(); ++i) worst = std::max(worst, double(std::abs(a->data[i] - b->data[i])));
    EXPECT_LT(worst, 1e-3);
}

TEST(SyncFingerprint, LocalMeanOnlyAbove400Frames) {
    // Clicks in the first half, digital silence after: without the local mean the silent frames
    // all get one value; with it (401 frames and more) the frames near the clicks differ.
    for (size_t frames : {400u, 401u}) {
        std::vector<float> x(static_cast<size_t>(frames - 1) * HOP + WIN, 0.0f);
        for (size_t i = 0; i < 200 * HOP; i += 1600)
            for (int k = 0; k < 60; ++k) x[i + k] = static_cast<float>(std::sin(k * 0.9));
        const auto fp = fp_of(x);
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(fp->n, frames);
        bool all_equal = true;
        for (int b = 0; b < NB; ++b)
            for (size_t i = 300; i < 399; ++i)
                if (fp->at(b, i) != fp->at(b, 300)) all_equal = false;
        EXPECT_EQ(all_equal, frames == 400) << frames;
    }
}

TEST(SyncFingerprint, BlocksJoinSeamlessly) {
    // A click every 0.5 s, exactly on frame starts: away from the ends the fingerprint repeats
    // every 50 frames, also across the 20000-frame block border.
    const size_t frames = 26000;
    std::vector<float> x(static_cast<size_t>(frames - 1) * HOP + WIN, 0.0f);
    synctest::Rng r(9);
    for (float& v : x) v = static_cast<float>(0.001 * r.normal());
    for (size_t i = 0; i + 40 < x.size(); i += 4000)
        for (int k = 0; k < 40; ++k) x[i + k] += static_cast<float>(std::sin(k * 1.3) * 0.8);
    // Noise breaks the exact periodicity, so use a periodic noise too.
    for (size_t i = 4000; i < x.size(); ++i) x[i] = x[i - 4000];
    size_t max_read = 0;
    auto shared = std::make_shared<const std::vector<float>>(x);
    SampleSource src = source_of(shared);
    SampleSource spy{src.n, [&](long a, long b) {
                         max_read = std::max(max_read, static_cast<size_t>(b - a));
                         return src.read(a, b);
                     }};
    const auto fp = fingerprint(spy);
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fp->n, frames);
    EXPECT_LE(max_read, static_cast<size_t>(19999 * HOP + WIN));
    double worst = 0.0;
    for (int b = 0; b < NB; ++b)
        for (size_t i = 19900; i < 20100; ++i)
            worst = std::max(worst, double(std::abs(fp->at(b, i) - fp->at(b, i - 1000))));
    EXPECT_LT(worst, 1e-3);
}

TEST(SyncFingerprint, CheckStopsBetweenBlocks) {
    const std::vector<float> x(static_cast<size_t>(45000) * HOP, 0.1f);
    int calls = 0;
    struct Stop {};
    EXPECT_THROW(fingerprint(synctest::mem(x),
                             [&] {
                                 if (++calls == 2) throw Stop{};
                             }),
                 Stop);
    EXPECT_EQ(calls, 2);
}

TEST(SyncFingerprint, SameResultOnAnyNumberOfThreads) {
    // Several blocks of 20000 frames plus a partial one, with a quiet stretch and loud bursts so
    // every band's floor and normalisation have something to do.
    std::vector<float> x = noise(static_cast<size_t>(47000) * HOP + 300, 21, 0.05);
    synctest::Rng r(5);
    for (size_t i = 0; i < x.size(); i += 9000)
        for (size_t j = i; j < std::min(x.size(), i + 1200); ++j) x[j] += static_cast<float>(0.6 * r.normal());
    const auto one = fingerprint(synctest::mem(x), {}, 1);
    ASSERT_TRUE(one);
    for (size_t workers : {2u, 3u, 8u}) {
        const auto many = fingerprint(synctest::mem(x), {}, workers);
        ASSERT_TRUE(many);
        EXPECT_EQ(many->n, one->n);
        EXPECT_TRUE(many->data == one->data) << workers << " threads";
    }
    // A stop asked for by the check ends the work on every thread.
    int calls = 0;
    std::mutex m;
    struct Stop {};
    EXPECT_THROW(fingerprint(
                     synctest::mem(x),
                     [&] {
                         std::lock_guard<std::mutex> g(m);
                         if (++calls == 1) throw Stop{};
                     },
                     4),
                 Stop);
}
