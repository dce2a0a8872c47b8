#include <gtest/gtest.h>

#include <cmath>

#include "base/threads.h"
#include "engine/drift.h"
#include "sync_signals.h"

using namespace engine;
using synctest::mem;

namespace {

std::vector<float> take(const synctest::Event& ev, double t0, double dur, double noise, uint64_t seed,
                        double rate = SR) {
    std::vector<float> x = ev.render(t0, dur, rate);
    synctest::degrade(x, 1.0, noise, seed);
    return x;
}

std::vector<DriftPoint> line(double slope, double b, std::vector<double> us) {
    std::vector<DriftPoint> out;
    for (double u : us) out.push_back({u, b + slope * u});
    return out;
}

}  // namespace

TEST(SyncDrift, SegOffsetFindsTheStretch) {
    const synctest::Event ev(51, 60.0);
    const auto rec = take(ev, 0.0, 60.0, 0.01, 1);
    const double truth = 12.34567;  // the clip starts here in the recording
    const auto clip = take(ev, truth, 30.0, 0.02, 2);
    for (double err : {0.0, 0.05, -0.1}) {
        const auto r = seg_offset(mem(rec), mem(clip), truth + err, 3.0, 15.0);
        ASSERT_TRUE(r) << err;
        EXPECT_NEAR(r->first, truth, 0.0005) << err;  // the 17-lag envelope blunts the peak
        EXPECT_GE(r->second, 8.0);
    }
}

TEST(SyncDrift, SegOffsetBlocks) {
    const synctest::Event ev(52, 40.0);
    const auto rec = take(ev, 0.0, 40.0, 0.01, 1);
    const auto clip = take(ev, 10.0, 20.0, 0.01, 2);
    // A stretch exactly one block long is measured; a hair shorter has no block.
    EXPECT_TRUE(seg_offset(mem(rec), mem(clip), 10.0, 2.0, 5.0));
    EXPECT_FALSE(seg_offset(mem(rec), mem(clip), 10.0, 2.0, 5.0 - 2e-9));
    // Blocks past the clip's end, or whose recording window falls outside the recording, are
    // skipped; with none left, nothing.
    EXPECT_FALSE(seg_offset(mem(rec), mem(clip), 10.0, 18.0, 24.0));
    EXPECT_FALSE(seg_offset(mem(rec), mem(clip), -2.5, 1.0, 4.0));
    EXPECT_FALSE(seg_offset(mem(rec), mem(clip), 25.0, 12.0, 15.0));
    // Digital silence in the clip is skipped.
    std::vector<float> quiet = clip;
    std::fill(quiet.begin(), quiet.begin() + 6 * SR, 0.0f);
    EXPECT_FALSE(seg_offset(mem(rec), mem(quiet), 10.0, 0.0, 6.0));
    const auto part = seg_offset(mem(rec), mem(quiet), 10.0, 0.0, 9.0);  // third block has sound
    ASSERT_TRUE(part);
    EXPECT_NEAR(part->first, 10.0, 0.0005);
}

TEST(SyncDrift, PointsCoverTheOverlapWithMargins) {
    const synctest::Event ev(53, 80.0);
    const auto rec = take(ev, 10.0, 60.0, 0.01, 1);  // recording: event 10..70
    // The clip starts 5 s before the recording (off = -5) and runs past its end.
    const auto clip = take(ev, 5.0, 70.0, 0.01, 2);
    const auto pts = drift_points_seg(mem(rec), mem(clip), -5.0);
    ASSERT_FALSE(pts.empty());
    EXPECT_DOUBLE_EQ(pts.front().u, 5.2 + 3.0);
    // Last segment ends no later than 0.2 s before the recording's end on the clip's clock.
    EXPECT_LE(pts.back().u + 3.0, 65.0 - 0.2 + 1e-9);
    for (const auto& p : pts) EXPECT_NEAR(p.offset, -5.0, 0.0005);
    // Measured on several threads, the same points in the same order.
    EXPECT_EQ(drift_points_seg(mem(rec), mem(clip), -5.0, 0.0, 6.0, 0.12, 4), pts);
    // A segment longer than the overlap gives nothing.
    EXPECT_TRUE(drift_points_seg(mem(rec), mem(clip), -5.0, 0.0, 100.0).empty());
}

TEST(SyncDrift, KeptBlockSpectraChangeNoPoint) {
    // The measuring passes of a clip, each measured afresh, then with the clip's block spectra
    // kept from the passes before (found on the second round), then with a budget too small to
    // keep any: the same points, bit for bit.
    const synctest::Event ev(54, 90.0);
    const auto rec = take(ev, 0.0, 90.0, 0.01, 1);
    const auto clip = take(ev, 7.5, 60.0, 0.02, 2);
    struct Pass {
        double slope, seg, search;
    };
    const Pass passes[] = {{0.0, 12.0, 0.4}, {0.0, 6.0, 0.03}, {1e-5, 6.0, 0.015}, {-2e-5, 6.0, 0.03}};
    std::vector<std::vector<DriftPoint>> fresh;
    for (const Pass& p : passes) {
        fresh.push_back(drift_points_seg(mem(rec), mem(clip), 7.5, p.slope, p.seg, p.search, 3));
        EXPECT_GE(fresh.back().size(), 4u);
    }
    const int64_t big = int64_t{64} << 20;
    auto budget = std::make_shared<std::atomic<int64_t>>(big);
    BlockSpectra kept(budget);
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < std::size(passes); ++i) {
            const Pass& p = passes[i];
            EXPECT_EQ(drift_points_seg(mem(rec), mem(clip), 7.5, p.slope, p.seg, p.search, 3, &kept), fresh[i])
                << round << " " << i;
        }
    EXPECT_LT(budget->load(), big);  // something was kept
    auto none = std::make_shared<std::atomic<int64_t>>(1);
    BlockSpectra nothing(none);
    for (size_t i = 0; i < std::size(passes); ++i) {
        const Pass& p = passes[i];
        EXPECT_EQ(drift_points_seg(mem(rec), mem(clip), 7.5, p.slope, p.seg, p.search, 1, &nothing), fresh[i]) << i;
    }
    EXPECT_EQ(none->load(), 1);
}

TEST(SyncDrift, SeveralClipsMeasuredTogetherAsEachAlone) {
    // Clips of different lengths and offsets (one starting before the recording, one too short
    // for a segment) measured in one batch on shared threads, with and without kept spectra: each
    // clip's points are those it gets measured on its own.
    const synctest::Event ev(55, 100.0);
    const auto rec = take(ev, 10.0, 80.0, 0.01, 1);
    const auto a = take(ev, 20.25, 40.0, 0.02, 2);
    const auto b = take(ev, 4.0, 30.0, 0.02, 3);
    const auto c = take(ev, 50.0, 5.0, 0.02, 4);
    const std::vector<float>* clips[] = {&a, &b, &c};
    const double offs[] = {10.25, -6.0, 40.0};
    const auto sa = mem(a), sb = mem(b), sc = mem(c);
    const SampleSource* sources[] = {&sa, &sb, &sc};
    auto budget = std::make_shared<std::atomic<int64_t>>(int64_t{64} << 20);
    BlockSpectra ka(budget), kb(budget), kc(budget);
    BlockSpectra* kept[] = {&ka, &kb, &kc};
    for (const double search : {0.4, 0.03}) {
        std::vector<DriftClip> batch, batch_kept;
        std::vector<std::vector<DriftPoint>> alone;
        for (size_t i = 0; i < std::size(clips); ++i) {
            alone.push_back(drift_points_seg(mem(rec), mem(*clips[i]), offs[i], 2e-5, 6.0, search));
            batch.push_back({sources[i], offs[i], nullptr});
            batch_kept.push_back({sources[i], offs[i], kept[i]});
        }
        EXPECT_GE(alone[0].size(), 4u);
        EXPECT_GE(alone[1].size(), 2u);
        EXPECT_TRUE(alone[2].empty());
        EXPECT_EQ(drift_points_many(mem(rec), batch, 2e-5, 6.0, search, 5), alone) << search;
        for (int round = 0; round < 2; ++round)
            EXPECT_EQ(drift_points_many(mem(rec), batch_kept, 2e-5, 6.0, search, 3), alone) << search << " " << round;
    }
    EXPECT_TRUE(drift_points_many(mem(rec), {}, 0.0, 6.0, 0.03, 4).empty());
}

TEST(SyncDrift, FitSlopeTables) {
    struct Case {
        std::vector<std::vector<DriftPoint>> series;
        bool fit;
        int npts;
    } cases[] = {
        {{line(1e-4, 2.0, {0, 6, 12, 18, 24})}, false, 0},        // spread 360 s^2
        {{line(1e-4, 2.0, {0, 6, 12, 18, 24, 30})}, true, 6},     // 630 s^2
        {{line(1e-4, 2.0, {0, 4.99}), line(1e-4, 1.0, {0, 4.99})}, false, 0},  // no pair 5 s apart
        {{}, false, 0},
        {{line(0.0, 0.0, {0, 10, 20}), line(0.0, 0.0, {0})}, false, 0},  // 3 points only
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto f = fit_slope(cases[i].series);
        ASSERT_EQ(f.has_value(), cases[i].fit) << i;
        if (f) {
            EXPECT_EQ(f->npts, cases[i].npts) << i;
            EXPECT_NEAR(f->slope, 1e-4, 1e-12) << i;
        }
    }
}

TEST(SyncDrift, FitSlopeSharedSlopeOwnIntercepts) {
    const double slope = 25e-6;
    const auto f = fit_slope({line(slope, 3.0, {10, 16, 22, 28, 34}), {}, line(slope, -1.5, {100, 110, 120}),
                              {{50.0, 7.0}}});
    ASSERT_TRUE(f);
    EXPECT_NEAR(f->slope, slope, 1e-12);
    EXPECT_NEAR(f->err, 0.0, 1e-9);
    EXPECT_EQ(f->npts, 8);  // the single point takes no part in the slope
    ASSERT_EQ(f->inter.size(), 4u);
    EXPECT_NEAR(*f->inter[0], 3.0, 1e-9);
    EXPECT_FALSE(f->inter[1]);
    EXPECT_NEAR(*f->inter[2], -1.5, 1e-9);
    ASSERT_TRUE(f->inter[3]);  // gets an intercept and a zero residual all the same
    EXPECT_NEAR(*f->inter[3], 7.0 - slope * 50.0, 1e-12);
}

TEST(SyncDrift, FitSlopeDropsPointsAtTheTolerance) {
    // Seven points on a flat line, the last 0.004 s off it: removed (residual not below tol);
    // 0.0039 off: kept.
    for (double dev : {0.004, 0.0039}) {
        auto s = line(0.0, 0.0, {0, 6, 12, 18, 24, 30, 36});
        s.back().offset = dev;
        const auto f = fit_slope({s});
        ASSERT_TRUE(f) << dev;
        EXPECT_EQ(f->npts, dev == 0.004 ? 6 : 7) << dev;
    }
}

TEST(SyncDrift, MeasuresARecorderRunningFast) {
    // The recorder's clock runs 40 ppm slow: its file holds the event slightly compressed.
    const synctest::Event ev(54, 200.0);
    const double ppm = 40.0;
    const auto rec = take(ev, 0.0, 180.0, 0.01, 1, SR / (1.0 + ppm * 1e-6));
    const auto cam = take(ev, 30.0, 120.0, 0.02, 2);
    // Clip time u lands in the recording at (30 + u) / (1 + d) - 0 seconds.
    const double d = ppm * 1e-6;
    const double off0 = 30.0 / (1.0 + d);
    // The measurement's three passes: coarse, then narrower around the fitted line.
    double slope = 0.0, off = off0;
    std::optional<SlopeFit> f;
    for (const auto& [seg, search] : {std::pair{12.0, 0.4}, std::pair{6.0, 0.03}, std::pair{6.0, 0.015}}) {
        const auto pts = drift_points_seg(mem(rec), mem(cam), off, slope, seg, search);
        ASSERT_GE(pts.size(), 8u) << "segments of " << seg << " s";
        f = fit_slope({pts});
        ASSERT_TRUE(f);
        slope = f->slope;
        off = *f->inter[0];
    }
    // offset(u) = (30 + u) / (1 + d) - u: slope -d / (1 + d).
    EXPECT_NEAR(slope, -d / (1.0 + d), 3e-6);
    EXPECT_NEAR(off, off0, 0.001);
    EXPECT_LT(f->err, 3e-6);
}

TEST(SyncDrift, WarpAudio) {
    std::vector<float> x(8000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.001 * static_cast<double>(i * i)));
    EXPECT_EQ(warp_audio(x, 1.0), x);
    EXPECT_EQ(warp_audio(x, 1.0001).size(), 7999u);
    EXPECT_EQ(warp_audio(x, 0.5).size(), 16000u);
    // Past the last input sample (k < 1) the last two samples extrapolate.
    const auto y = warp_audio(x, 0.5);
    const float w = static_cast<float>(15999 * 0.5 - 7998);
    EXPECT_EQ(y.back(), x[7998] * (1.0f - w) + x[7999] * w);
    EXPECT_EQ(warp_audio({0.25f}, 0.5), (std::vector<float>{0.25f, 0.25f}));
    EXPECT_TRUE(warp_audio({}, 1.0).empty());
    // Far into a long input the positions are still computed exactly.
    std::vector<float> big(2100000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(i % 1000) / 1000.0f;
    const double k = 1.0003;
    const auto z = warp_audio(big, k);
    const double t = 2000000 * k;
    const size_t i = static_cast<size_t>(std::floor(t));
    const float ww = static_cast<float>(t - static_cast<double>(i));
    EXPECT_EQ(z[2000000], big[i] * (1.0f - ww) + big[i + 1] * ww);
    // Chunks spread over threads give the very same samples.
    EXPECT_EQ(warp_audio(big, k, 3), z);
    EXPECT_EQ(warp_audio(big, 0.9997, 3), warp_audio(big, 0.9997));
}

// Reads of a warped source are the whole warp's samples, wherever they start and end.
TEST(SyncDrift, WarpedSourceReadsMatchTheWholeWarp) {
    std::vector<float> x(30000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(std::sin(0.0007 * static_cast<double>(i * i % 9973)));
    const engine::HeldSamples held = engine::hold(x);
    for (double k : {1.0, 1.0004, 0.99994, 0.5, 2.0}) {
        const std::vector<float> whole = warp_audio(x, k);
        // Warped on every read, and in kept pieces (reads across pieces, the same ones again).
        for (const size_t piece : {size_t{0}, size_t{1000}, size_t{1} << 16}) {
            const engine::SampleSource src = engine::warped_source(held, k, piece);
            ASSERT_EQ(src.n, whole.size()) << k;
            const long n = static_cast<long>(whole.size());
            const std::pair<long, long> ranges[] = {{17, 4113}, {0, n},  {0, 1},   {n - 5, n}, {n - 5, n + 100},
                                                    {-20, 3},   {50, 50}, {60, 40}, {17, 4113}, {999, 1001}};
            for (const auto& [a, b] : ranges) {
                const long lo = std::clamp(a, 0L, n), hi = std::clamp(b, 0L, n);
                const std::vector<float> want = hi > lo ? std::vector<float>(whole.begin() + lo, whole.begin() + hi)
                                                        : std::vector<float>{};
                EXPECT_EQ(src.read(a, b), want) << k << " " << piece << " " << a << ":" << b;
            }
        }
    }
    // Read from several threads at once, each piece warped once for all of them.
    const std::vector<float> whole = warp_audio(x, 1.0004);
    const engine::SampleSource shared = engine::warped_source(held, 1.0004, 777);
    std::vector<std::vector<float>> got(8);
    base::parallel_for(got.size(), got.size(), [&](size_t i) { got[i] = shared.read(static_cast<long>(i) * 7, 29000); });
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], std::vector<float>(whole.begin() + static_cast<long>(i) * 7, whole.begin() + 29000)) << i;
    const engine::SampleSource one = engine::warped_source(engine::hold({0.25f}), 0.5);
    EXPECT_EQ(one.read(0, 2), (std::vector<float>{0.25f, 0.25f}));
    EXPECT_EQ(engine::warped_source(engine::hold({}), 1.0).n, 0u);
}
