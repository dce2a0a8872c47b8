#include <gtest/gtest.h>

#include <cmath>

#include "engine/align.h"
#include "engine/compare.h"
#include "engine/rescue.h"
#include "sync_signals.h"

using namespace engine;
using synctest::mem;

namespace {

// A recording of the event from t0 for dur seconds, with its own gain and noise.
std::vector<float> take(const synctest::Event& ev, double t0, double dur, double gain, double noise,
                        uint64_t seed) {
    std::vector<float> x = ev.render(t0, dur);
    synctest::degrade(x, gain, noise, seed);
    return x;
}

}  // namespace

TEST(SyncRefine, SubSampleOffsetFromCoarseGuess) {
    const synctest::Event ev(21, 50.0);
    const auto a = take(ev, 0.0, 50.0, 1.0, 0.01, 1);
    for (double truth : {12.34567, 3.21013, 20.00004}) {
        const auto b = take(ev, truth, 25.0, 0.3, 0.01, 2);
        for (double err : {0.0, 0.004, -0.03, 0.04}) {
            const auto [off, conf] = refine(mem(a), mem(b), truth + err);
            EXPECT_GE(conf, 6.0);
            EXPECT_NEAR(off, truth, 0.00005) << truth << " " << err;
        }
    }
}

TEST(SyncRefine, NegativeOffset) {
    const synctest::Event ev(22, 50.0);
    const auto a = take(ev, 10.0, 30.0, 1.0, 0.01, 1);
    const auto b = take(ev, 4.0, 40.0, 0.5, 0.01, 2);  // b starts 6 s before a
    const auto [off, conf] = refine(mem(a), mem(b), -6.01);
    EXPECT_GE(conf, 6.0);
    EXPECT_NEAR(off, -6.0, 0.00005);
}

TEST(SyncRefine, CorrectionLimitedTo50ms) {
    const synctest::Event ev(23, 40.0);
    const auto a = take(ev, 0.0, 40.0, 1.0, 0.01, 1);
    const auto b = take(ev, 10.0, 20.0, 1.0, 0.01, 2);
    // 55 ms away: the peak lies inside the +-60 ms search but beyond the allowed correction.
    const auto [off, conf] = refine(mem(a), mem(b), 10.055);
    EXPECT_EQ(off, 10.055);
    EXPECT_GE(conf, 6.0);
}

TEST(SyncRefine, NothingToMeasure) {
    const synctest::Event ev(24, 40.0);
    const auto a = take(ev, 0.0, 40.0, 1.0, 0.01, 1);
    struct Case {
        std::vector<float> b;
        double off;
    } cases[] = {
        {take(ev, 38.7, 10.0, 1.0, 0.01, 2), 38.7},    // overlap 1.3 s < 1.32 s
        {std::vector<float>(80000, 0.0f), 5.0},         // digital silence
        {std::vector<float>(80000, 0.25f), 5.0},        // constant
        {take(ev, 5.0, 10.0, 1.0, 0.01, 3), 45.0},      // no overlap at all
    };
    for (const auto& c : cases) {
        const auto [off, conf] = refine(mem(a), mem(c.b), c.off);
        EXPECT_EQ(off, c.off);
        EXPECT_EQ(conf, 0.0);
    }
}

TEST(SyncCorrCurve, NeedsFiftyOffsetsOfFiveSeconds) {
    const synctest::Event ev(25, 12.0);
    auto make = [&](size_t frames) {
        std::vector<float> x = take(ev, 0.0, 12.0, 1.0, 0.01, 1);
        x.resize((frames - 1) * HOP + WIN);
        return synctest::fp_of(x);
    };
    // 524 frames each: lags -24..24 have 500 frames in common (49); 525 frames: 51.
    const auto f524 = make(524), f525 = make(525), f499 = make(499);
    EXPECT_FALSE(corr_curve(view_of(*f524), view_of(*f524)));
    const auto c = corr_curve(view_of(*f525), view_of(*f525));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->offsets.size(), 51u);
    EXPECT_DOUBLE_EQ(c->offsets.front(), -0.25);
    EXPECT_DOUBLE_EQ(c->offsets.back(), 0.25);
    EXPECT_FALSE(corr_curve(view_of(*f499), view_of(*f525)));
}

TEST(SyncLocalPeak, WindowRules) {
    const synctest::Event ev(26, 60.0);
    const auto fa = synctest::fp_of(take(ev, 0.0, 60.0, 1.0, 0.01, 1));
    const auto fb = synctest::fp_of(take(ev, 21.0, 20.0, 0.5, 0.02, 2));
    ASSERT_TRUE(fa && fb);
    // Found near the prediction.
    const auto p = local_peak(view_of(*fa), view_of(*fb), 22.3, 2.0);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->off, 21.0, 0.01);
    EXPECT_GT(p->ratio, 1.4);
    // A window holding two offsets (21.00 and 21.01) is too small.
    EXPECT_FALSE(local_peak(view_of(*fa), view_of(*fb), 21.005, 0.006));
    // Three offsets, all within 0.5 s of the best: no competitor, ratio = z / 1e-06.
    const auto q = local_peak(view_of(*fa), view_of(*fb), 21.0, 0.0100001);
    ASSERT_TRUE(q);
    EXPECT_NEAR(q->ratio, q->z / 1e-06, 1e-6 * q->ratio);
    // Far from the truth the best offset in the window is just noise.
    const auto far = local_peak(view_of(*fa), view_of(*fb), 30.0, 2.0);
    ASSERT_TRUE(far);
    EXPECT_LT(far->z, p->z / 3);
}

TEST(SyncRescue, ShortestClipAndSigns) {
    const synctest::Event ev(27, 80.0);
    const auto fa = synctest::fp_of(take(ev, 0.0, 80.0, 1.0, 0.01, 1));
    auto excerpt = [&](double t0, size_t frames) {
        std::vector<float> x = take(ev, t0, 30.0, 0.4, 0.02, 2);
        x.resize((frames - 1) * HOP + WIN);
        return synctest::fp_of(x);
    };
    EXPECT_FALSE(rescate_por_trozos(*fa, *excerpt(30.0, 1799)));
    const auto fb = excerpt(30.0, 1800);
    const auto r = rescate_por_trozos(*fa, *fb);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->off, 30.0, 0.01);
    EXPECT_TRUE(r->trozos);
    EXPECT_EQ(r->ratio, 2.0);
    EXPECT_EQ(r->rho, 0.0);
    EXPECT_EQ(r->overlap, 0.0);
    EXPECT_GE(r->z, Z_MIN);
    // The shorter clip first: chunks are cut from it and the sign turns.
    const auto s = rescate_por_trozos(*fb, *fa);
    ASSERT_TRUE(s);
    EXPECT_NEAR(s->off, -30.0, 0.01);
    // Unrelated sound: nothing.
    const synctest::Event other(28, 40.0);
    EXPECT_FALSE(rescate_por_trozos(*fa, *synctest::fp_of(take(other, 0.0, 40.0, 1.0, 0.01, 3))));
}

TEST(SyncRescue, RepetitiveMusicDefeatsWholeClipButNotChunks) {
    // B: 3 s of speech, 74 s of one bar of music looped, 3 s of speech. The loop lines up at
    // every bar, so the whole-clip peak barely stands out; the first and last chunks agree on
    // the true place.
    const synctest::Event ev(29, 300.0);
    std::vector<float> a = ev.render(0.0, 300.0);
    const double t0 = 110.0;
    std::vector<float> b = ev.render(t0, 80.0);
    const std::vector<float> bar = synctest::Event(30, 2.0).render(0.0, 2.0);
    auto loop_into = [&](std::vector<float>& x, double from_s, double to_s) {
        const size_t from = static_cast<size_t>(from_s * SR), to = static_cast<size_t>(to_s * SR);
        for (size_t i = from; i < to && i < x.size(); ++i) x[i] = 1.5f * bar[(i - from) % bar.size()];
    };
    loop_into(a, t0 + 3.0, t0 + 77.0);
    loop_into(b, 3.0, 77.0);
    synctest::degrade(a, 1.0, 0.01, 1);
    synctest::degrade(b, 0.5, 0.01, 2);
    const auto fa = synctest::fp_of(a), fb = synctest::fp_of(b);
    const auto w = compare(*fa, *fb);
    EXPECT_FALSE(acepta(w));
    const auto r = rescate_por_trozos(*fa, *fb);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->off, t0, 0.01);
}
