/*
 * Checks the search for the lag at which two fingerprints line up best, from the transform size
 * and raw correlation up to the verdict on a match. Many cases cut or copy shifted pieces of
 * seeded random matrices, so the true offset follows from the frame indices, at 100 frames per
 * second; others render sound through synctest. compare returns a record or nothing, and acepta
 * turns either into yes or no.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/compare.h"
#include "sync_signals.h"

using namespace engine;

namespace {

// Fingerprint-like matrix of random frames (standardised values), repeatable.
Fingerprint random_fp(size_t n, uint64_t seed) {
    synctest::Rng r(seed);
    Fingerprint f;
    f.nb = NB;
    f.n = n;
    f.data.resize(static_cast<size_t>(NB) * n);
    for (float& v : f.data) v = static_cast<float>(r.normal());
    return f;
}

// Frames [first, first + n) of f as a fingerprint of its own.
Fingerprint slice(const Fingerprint& f, size_t first, size_t n) {
    Fingerprint o;
    o.nb = f.nb;
    o.n = n;
    // Values lie band after band, frame i of band b at b * n + i; the stride shrinks from f.n to
    // n, so the bands cannot be copied as one block.
    o.data.resize(static_cast<size_t>(f.nb) * n);
    for (int b = 0; b < f.nb; ++b)
        for (size_t i = 0; i < n; ++i) o.data[static_cast<size_t>(b) * n + i] = f.at(b, first + i);
    return o;
}

}  // namespace

TEST(SyncCompare, NextFast) {
    // The wanted sizes are the smallest 2^k or 3 * 2^k not below n: 100 is past 96 = 3 * 32 and
    // goes to 128, while 700 stops at 768 = 3 * 256.
    const std::pair<size_t, size_t> cases[] = {{1, 1},     {2, 2},      {3, 3},      {5, 6},
                                               {7, 8},    {9, 12},    {13, 16},    {100, 128},  {700, 768},
                                               {769, 1024}, {1000, 1024}, {1025, 1536}, {1537, 2048},
                                               {300000, 393216}};
    for (const auto& [n, want] : cases) EXPECT_EQ(next_fast(n), want) << n;
}

// Two ways to pass, both limits inclusive: z of 12 with a ratio of 1.18, or z of 8.5 with a ratio
// of 1.8. A high value in one never makes up for the other, as 40.0 with 1.0 shows.
TEST(SyncCompare, AcceptanceTable) {
    struct Case {
        double z, ratio;
        bool ok;
    } cases[] = {
        {12.0, 1.18, true},   {11.99, 1.18, false}, {12.0, 1.17, false}, {11.9, 1.79, false},
        {8.5, 1.8, true},     {8.49, 1.8, false},   {8.5, 1.79, false},  {40.0, 1.0, false},
        {9.0, 100.0, true},   {0.0, 0.0, false},
    };
    for (const auto& c : cases) {
        Match m;
        m.z = c.z;
        m.ratio = c.ratio;
        EXPECT_EQ(acepta(m), c.ok) << c.z << " " << c.ratio;
    }
    EXPECT_FALSE(acepta(std::nullopt));
}

TEST(SyncCompare, XcorrMatchesDirectSum) {
    const Fingerprint a = random_fp(37, 1), b = random_fp(23, 2);
    // At least 37 + 23 - 1 = 59, so no two lags with shared frames fall on the same index.
    const size_t n = 64;
    const std::vector<double> c = xcorr(view_of(a), view_of(b), n);
    ASSERT_EQ(c.size(), n);
    for (size_t i = 0; i < n; ++i) {
        double want = 0.0;
        for (int band = 0; band < NB; ++band)
            for (size_t t = 0; t < n; ++t) {
                // Lags wrap around: index i pairs frame t + i of a with frame t of b, so lag -1
                // sits at index 63.
                const size_t ia = (t + i) % n;
                if (ia < a.n && t < b.n) want += double(a.at(band, ia)) * b.at(band, t);
            }
        EXPECT_NEAR(c[i], want, 1e-4) << i;  // transforms in single precision
    }
}

TEST(SyncCompare, SelfComparison) {
    const synctest::Event ev(3, 9.0);
    std::vector<float> x = ev.render(0.0, 9.0);
    synctest::degrade(x, 1.0, 1e-3, 3);
    const auto fp = synctest::fp_of(x);
    ASSERT_TRUE(fp);
    const Fingerprint& a = *fp;
    // With fewer frames compare would have too few admissible lags to return a record; see
    // AdmissibleLagCounts.
    ASSERT_GE(a.n, 510u);
    const auto r = compare(a, a);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->off, 0.0, 1e-6);
    EXPECT_DOUBLE_EQ(r->overlap, static_cast<double>(a.n) / ENV_RATE);
    EXPECT_GT(r->rho, 0.85);  // below 1 only by the clipping at +-6
    EXPECT_LE(r->rho, 1.0 + 1e-9);
    EXPECT_TRUE(acepta(r));
}

TEST(SyncCompare, ExcerptPeaksAtItsStart) {
    const Fingerprint a = random_fp(3000, 4);
    const Fingerprint b = slice(a, 250, 1200);
    const auto r = compare(a, b);
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->off, 2.5, 0.005);
    EXPECT_DOUBLE_EQ(r->overlap, 12.0);
    // Swapping the arguments must only flip the sign of the offset, leaving the scores and the
    // overlap as they were.
    const auto s = compare(b, a);
    ASSERT_TRUE(s);
    EXPECT_NEAR(s->off, -r->off, 1e-9);
    EXPECT_NEAR(s->z, r->z, 1e-6 * r->z);
    EXPECT_NEAR(s->ratio, r->ratio, 1e-6 * r->ratio);
    EXPECT_NEAR(s->rho, r->rho, 1e-9);
    EXPECT_DOUBLE_EQ(s->overlap, r->overlap);
}

TEST(SyncCompare, AdmissibleLagCounts) {
    // 509 frames each: 19 lags with 500 frames of overlap, no record; 510: 21 lags.
    EXPECT_FALSE(compare(random_fp(509, 5), random_fp(509, 6)));
    // The matrices are unrelated, so a record means only that enough lags could be scored, 2 *
    // (510 - 500) + 1 = 21, not that they match.
    EXPECT_TRUE(compare(random_fp(510, 5), random_fp(510, 6)));
    // Under 500 frames nothing ever matches.
    EXPECT_FALSE(compare(random_fp(499, 5), random_fp(5000, 6)));
    EXPECT_FALSE(compare(random_fp(5000, 5), random_fp(499, 6)));
}

TEST(SyncCompare, ShortClipNeedsEightyPercentOverlap) {
    // 700 frames against 5000: the required overlap is 560 frames. B copies A's frames around
    // A's start; at lag -100 (600 frames shared) the match is found, at lag -200 (500) it is not.
    const Fingerprint a = random_fp(5000, 7);
    for (int lead : {100, 200}) {
        // The first lead frames keep this unrelated noise; the rest are overwritten with A's
        // opening frames.
        Fingerprint b = random_fp(700, 8);
        for (int band = 0; band < NB; ++band)
            for (size_t i = static_cast<size_t>(lead); i < 700; ++i)
                b.data[static_cast<size_t>(band) * 700 + i] = a.at(band, i - static_cast<size_t>(lead));
        const auto r = compare(a, b);
        ASSERT_TRUE(r);
        if (lead == 100) {
            EXPECT_NEAR(r->off, -1.0, 1e-4);
        } else {
            // The true lag is not admissible, yet compare still reports its best among those that
            // are, so the record must point elsewhere and be rejected.
            EXPECT_GT(std::abs(r->off + 2.0), 0.1);
            EXPECT_FALSE(acepta(r));
        }
    }
}

TEST(SyncCompare, ZeroFingerprintsScoreZero) {
    Fingerprint z;
    z.nb = NB;
    z.n = 800;
    z.data.assign(static_cast<size_t>(NB) * 800, 0.0f);
    // Length is no obstacle at 800 frames, but the correlation is flat; the scores must come out
    // as exact zeros, since a NaN from dividing by no spread would fail these checks.
    const auto r = compare(z, z);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->z, 0.0);
    EXPECT_EQ(r->ratio, 0.0);
    EXPECT_FALSE(acepta(r));
}

TEST(SyncCompare, NoRivalFarAwayUsesMedian) {
    // 520 frames each: the 41 admissible lags all lie within 50 frames of the peak at 0.
    const Fingerprint a = random_fp(520, 9);
    const auto r = compare(a, a);
    ASSERT_TRUE(r);
    // No lag is far enough away to act as a rival, so a huge ratio is expected here.
    EXPECT_GT(r->ratio, 1e6);
}

TEST(SyncCompare, PeakAtEdgeLagIsNotInterpolated) {
    // 520 frames: admissible lags -20..20; A starts 20 frames before B, the first lag.
    const Fingerprint base = random_fp(560, 10);
    const Fingerprint a = slice(base, 20, 520);
    const Fingerprint b = slice(base, 40, 520);
    const auto r = compare(b, a);
    ASSERT_TRUE(r);
    // Exact on purpose: lag -20 leaves just 500 frames of overlap, so -21 is not admissible and
    // the peak lacks a neighbour to interpolate with.
    EXPECT_DOUBLE_EQ(r->off, -0.2);
}

TEST(SyncCompare, RealSoundAtDifferentLevelsAndNoise) {
    const synctest::Event ev(11, 60.0);
    std::vector<float> a = ev.render(0.0, 60.0);
    std::vector<float> b = ev.render(17.3, 30.0);
    synctest::degrade(a, 1.0, 0.01, 1);
    synctest::degrade(b, 0.2, 0.02, 2);
    const auto fa = synctest::fp_of(a), fb = synctest::fp_of(b);
    const auto r = compare(*fa, *fb);
    ASSERT_TRUE(r);
    // The tolerance is one frame, 0.01 s.
    EXPECT_NEAR(r->off, 17.3, 0.01);
    EXPECT_TRUE(acepta(r));
    const synctest::Event other(12, 30.0);
    std::vector<float> c = other.render(0.0, 30.0);
    synctest::degrade(c, 1.0, 0.01, 3);
    // Unrelated sound may give a weak record or none; acepta refuses both.
    EXPECT_FALSE(acepta(compare(*fa, *synctest::fp_of(c))));
}
