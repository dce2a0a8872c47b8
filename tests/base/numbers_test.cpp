/*
 * Pins the numeric helpers to the results of Python and numpy, mostly by exact comparison of
 * doubles, so a change in the order of operations can fail a test even when the mathematics is the
 * same. Tolerances appear where the last bits are left open. Besides ordinary values, the tables
 * cover ties, signed zeros, NaN, infinities, empty input and the ends of the 64-bit range. Invalid
 * arguments must throw a specific standard exception.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/numbers.h"

namespace {

using V = std::vector<double>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(Numbers, RoundHalfEven) {
    struct C {
        // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4, and negative values mirror
        // this.
        double x, r;
    } cases[] = {{2.5, 2},   {3.5, 4},   {-2.5, -2}, {-3.5, -4}, {0.5, 0},
                 {1.5, 2},   {2.4, 2},   {2.6, 3},   {-0.4, -0.0}, {1e300, 1e300}};
    for (const auto& c : cases) EXPECT_EQ(base::round_half_even(c.x), c.r) << c.x;
    // The sign needs its own check because -0.0 compares equal to 0.0, so the table above cannot
    // tell them apart.
    EXPECT_TRUE(std::signbit(base::round_half_even(-0.4)));
}

TEST(Numbers, RoundToMatchesPythonRound) {
    struct C {
        double x;
        int n;
        double r;
    } cases[] = {
        {2.675, 2, 2.67},   {0.125, 2, 0.12},    {0.375, 2, 0.38},   {2.5, 0, 2.0},
        {3.5, 0, 4.0},      {-2.5, 0, -2.0},     {1.005, 2, 1.0},    {0.285, 2, 0.28},
        {123.456, 1, 123.5}, {1250.0, -2, 1200.0}, {1350.0, -2, 1400.0}, {50.0, -2, 0.0},
        {51.0, -2, 100.0},  {150.0, -2, 200.0},  {-150.0, -2, -200.0}, {4.0, -2, 0.0},
        {949.99, -3, 1000.0}, {999.9, -1, 1000.0}, {12345.6789, -5, 0.0}, {55555.0, -4, 60000.0},
        {1e300, 2, 1e300},  {5e-324, 400, 5e-324}, {1.0000000000000002, 15, 1.0},
    };
    for (const auto& c : cases) EXPECT_EQ(base::round_to(c.x, c.n), c.r) << c.x << " " << c.n;
    EXPECT_TRUE(std::signbit(base::round_to(-0.5, 0)));
    EXPECT_TRUE(std::signbit(base::round_to(-0.04, 1)));
    EXPECT_TRUE(std::isnan(base::round_to(kNaN, 2)));
    EXPECT_EQ(base::round_to(-kInf, 2), -kInf);
}

TEST(Numbers, TruncAndIntegerDivision) {
    EXPECT_EQ(base::trunc_int(2.9), 2);
    EXPECT_EQ(base::trunc_int(-2.9), -2);
    // A plain cast of NaN or of a value beyond the range is undefined in C++, so NaN becomes 0 and
    // large values stop at the nearest limit.
    EXPECT_EQ(base::trunc_int(kNaN), 0);
    EXPECT_EQ(base::trunc_int(1e30), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(base::trunc_int(-1e30), std::numeric_limits<int64_t>::min());

    // The columns are dividend, divisor, quotient and remainder. The quotient rounds down and the
    // remainder takes the divisor's sign: -7 by 2 gives -4 and 1, since -4 * 2 + 1 = -7. C++'s own
    // operators would give -3 and -1.
    struct C {
        int64_t a, b, q, m;
    } cases[] = {
        {7, 2, 3, 1},   {-7, 2, -4, 1},  {7, -2, -4, -1}, {-7, -2, 3, -1},
        {0, -3, 0, 0},  {-3, 12, -1, 9}, {6, 3, 2, 0},    {-6, 3, -2, 0},
        {std::numeric_limits<int64_t>::min(), 1, std::numeric_limits<int64_t>::min(), 0},
        {5, -1, -5, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::floor_div(c.a, c.b), c.q) << c.a << " // " << c.b;
        EXPECT_EQ(base::py_mod(c.a, c.b), c.m) << c.a << " % " << c.b;
        EXPECT_EQ(base::floor_div(c.a, c.b) * c.b + base::py_mod(c.a, c.b), c.a);
    }
    // The remainder is mathematically 0, but the built-in operator is undefined for this pair, so
    // it needs separate treatment. The quotient would be 2^63, which does not fit, and floor_div
    // throws for it below.
    EXPECT_EQ(base::py_mod(std::numeric_limits<int64_t>::min(), -1), 0);
    EXPECT_THROW(base::floor_div(1, 0), std::domain_error);
    EXPECT_THROW(base::py_mod(1, 0), std::domain_error);
    EXPECT_THROW(base::floor_div(std::numeric_limits<int64_t>::min(), -1), std::overflow_error);
}

TEST(Numbers, FloatModuloTakesDivisorSign) {
    // std::fmod would give -0.5; adding the divisor moves the result to 0.5, on the divisor's
    // side. A zero result carries the divisor's sign too, which the signbit checks confirm.
    EXPECT_EQ(base::py_fmod(-1.5, 1.0), 0.5);
    EXPECT_EQ(base::py_fmod(1.5, -1.0), -0.5);
    EXPECT_EQ(base::py_fmod(7.5, 2.0), 1.5);
    EXPECT_EQ(base::py_fmod(-3.0, 3.0), 0.0);
    EXPECT_FALSE(std::signbit(base::py_fmod(-3.0, 3.0)));
    EXPECT_TRUE(std::signbit(base::py_fmod(3.0, -3.0)));
    EXPECT_THROW(base::py_fmod(1.0, 0.0), std::domain_error);
}

TEST(Numbers, Clip) {
    EXPECT_EQ(base::clip(5, 0, 1), 1);
    EXPECT_EQ(base::clip(-5, 0, 1), 0);
    EXPECT_EQ(base::clip(0.5, 0, 1), 0.5);
    // NaN passes through and is not forced to a bound.
    EXPECT_TRUE(std::isnan(base::clip(kNaN, 0, 1)));
}

TEST(Numbers, StatisticsLikeNumpy) {
    EXPECT_EQ(base::mean(V{1, 2, 3, 4}), 2.5);
    EXPECT_EQ(base::median(V{3, 1, 2}), 2.0);
    EXPECT_EQ(base::median(V{4, 1, 3, 2}), 2.5);
    EXPECT_EQ(base::median(V{7}), 7.0);
    // NaN has no place in a sorted order, so its presence must make the whole median NaN.
    EXPECT_TRUE(std::isnan(base::median(V{1, kNaN, 3})));

    // The position is q * (n - 1) in sorted order, with linear interpolation between neighbours.
    // For four values and q = 0.25 it is 0.75, giving 1 + 0.75 = 1.75. The input need not be
    // sorted.
    struct Q {
        V v;
        double q, r;
    } qs[] = {
        {{1, 2, 3, 4}, 0.25, 1.75},
        {{10, 20, 30, 40, 50}, 0.9, 46.0},
        {{0.1, 0.2, 0.7}, 0.33, 0.166},
        {{0.3, 0.1, 0.7, 0.9, 0.5, 0.2}, 0.4, 0.3},
        {{1.0, 2.0, 4.0}, 0.999, 3.996},
        {{5}, 0.37, 5},
        {{3, 1, 2}, 0.0, 1},
        {{3, 1, 2}, 1.0, 3},
    };
    for (const auto& c : qs) EXPECT_EQ(base::quantile(c.v, c.q), c.r) << c.q;
    EXPECT_EQ(base::percentile(V{1, 2, 3, 4}, 25), 1.75);
    EXPECT_EQ(base::percentile(V{10, 20, 30, 40, 50}, 90), 46.0);
    EXPECT_EQ(base::percentile(V{1, 2}, 50), 1.5);
    // The same data gave 3.996 for q = 0.999 above. Dividing 99.9 by 100 lands on a neighbouring
    // double, which shows in the last digits.
    EXPECT_EQ(base::percentile(V{1.0, 2.0, 4.0}, 99.9), 3.9960000000000004);  // p / 100 first
    EXPECT_THROW(base::percentile(V{1}, 101), std::invalid_argument);
    EXPECT_THROW(base::quantile(V{1}, -0.1), std::invalid_argument);
    EXPECT_THROW(base::quantile(V{1}, kNaN), std::invalid_argument);

    // The divisor is n and not n - 1: the mean is 5, the squared deviations add up to 32, and 32 /
    // 8 = 4 has the root 2.
    EXPECT_EQ(base::pstdev(V{2, 4, 4, 4, 5, 5, 7, 9}), 2.0);
    EXPECT_EQ(base::pstdev(V{0.1, 0.2, 0.3, 0.4}), 0.11180339887498948);
    EXPECT_EQ(base::pstdev(V{3}), 0.0);

    for (auto f : {base::mean, base::median, base::pstdev})
        EXPECT_THROW(f(V{}), std::invalid_argument);
    EXPECT_THROW(base::quantile(V{}, 0.5), std::invalid_argument);
}

TEST(Numbers, MeanUsesPairwiseSummation) {
    // 1e6 copies of 0.1: a running sum drifts visibly, numpy's pairwise sum does not.
    V v(1000000, 0.1);
    EXPECT_NEAR(base::mean(v), 0.1, 1e-15);
}

TEST(Numbers, Corrcoef) {
    EXPECT_DOUBLE_EQ(base::corrcoef(V{1, 2, 3}, V{2, 4, 6}), 1.0);
    EXPECT_DOUBLE_EQ(base::corrcoef(V{1, 2, 3}, V{3, 2, 1}), -1.0);
    // Rounding can push the quotient just above 1, which would break callers that rely on the
    // range, so the bound is checked exactly.
    EXPECT_LE(base::corrcoef(V{1e-3, 2e-3, 3e-3}, V{1e9, 2e9, 3e9}), 1.0);
    EXPECT_NEAR(base::corrcoef(V{1, 2, 3, 4}, V{1, 3, 2, 4}), 0.8, 1e-15);
    // A constant series has zero variance, so the correlation is undefined and comes back as NaN
    // instead of an exception.
    EXPECT_TRUE(std::isnan(base::corrcoef(V{1, 1, 1}, V{1, 2, 3})));
    EXPECT_THROW(base::corrcoef(V{1, 2}, V{1}), std::invalid_argument);
    EXPECT_EQ(base::norm(V{3, 4}), 5.0);
    EXPECT_EQ(base::norm(V{}), 0.0);
}

TEST(Numbers, StableArgsortAndFirstWinsArgmax) {
    V v{3, 1, 2, 1, 3};
    EXPECT_EQ(base::argsort(v), (std::vector<size_t>{1, 3, 2, 0, 4}));
    // Equal values keep their original order in descending mode too: the two 3s come out as 0, 4.
    // Reversing the ascending result would give 4, 0.
    EXPECT_EQ(base::argsort(v, true), (std::vector<size_t>{0, 4, 2, 1, 3}));
    // NaN goes to the end, so the finite values are still ordered correctly.
    EXPECT_EQ(base::argsort(V{2, kNaN, 1}), (std::vector<size_t>{2, 0, 1}));
    EXPECT_EQ(base::argsort(V{}), std::vector<size_t>{});
    EXPECT_EQ(base::argmax(v), 0u);
    EXPECT_EQ(base::argmin(v), 1u);
    EXPECT_EQ(base::argmax(std::vector<float>{1, 5, 5}), 1u);
    EXPECT_EQ(base::argmin(std::vector<float>{2, 0, 0}), 1u);
    EXPECT_EQ(base::argmax(V{1, kNaN, 9}), 1u);  // numpy: NaN wins
    EXPECT_THROW(base::argmax(V{}), std::invalid_argument);
    EXPECT_THROW(base::argmin(std::vector<float>{}), std::invalid_argument);
}

TEST(Numbers, InterpHoldsEnds) {
    V xp{1, 2, 3}, fp{3, 2, 0};
    V x{0, 1, 1.5, 2.72, 3.14, 2.5, 3};
    // Outside the abscissae the end values are held: 0 gives 3 and 3.14 gives 0. Between them the
    // line is followed, so 2.72 gives 2 - 0.72 * 2, about 0.56, with the rounding error of that
    // order of operations.
    V expect{3, 3, 2.5, 0.5599999999999996, 0, 1.0, 0};
    EXPECT_EQ(base::interp(x, xp, fp), expect);
    EXPECT_TRUE(std::isnan(base::interp(kNaN, xp, fp)));
    EXPECT_EQ(base::interp(5, V{2}, V{7}), 7);
    // Repeated abscissa: the value at the last equal point.
    EXPECT_EQ(base::interp(1, V{0, 1, 1, 2}, V{0, 10, 20, 30}), 20);
    // Infinite slope pieces fall back to the other end, as numpy does.
    EXPECT_EQ(base::interp(0.5, V{0, 1}, V{kInf, kInf}), kInf);
    EXPECT_THROW(base::interp(1, V{}, V{}), std::invalid_argument);
    EXPECT_THROW(base::interp(1, V{1, 2}, V{1}), std::invalid_argument);
}

TEST(Numbers, SearchsortedSpacingAndDifferences) {
    V s{1, 2, 2, 3};
    // The default returns the place before the equal values and the flag the place after them, so
    // the two 2s lie in the half-open range from 1 to 3.
    EXPECT_EQ(base::searchsorted(s, 2), 1u);
    EXPECT_EQ(base::searchsorted(s, 2, true), 3u);
    EXPECT_EQ(base::searchsorted(s, 0), 0u);
    EXPECT_EQ(base::searchsorted(s, 9), 4u);

    EXPECT_EQ(base::linspace(0, 1, 5), (V{0, 0.25, 0.5, 0.75, 1}));
    // Leaving out the end changes the step from 1/4 to 1/5. The fourth value shows that points are
    // computed by multiplication, since 3 * 0.2 is 0.6000000000000001.
    EXPECT_EQ(base::linspace(0, 1, 5, false), (V{0, 0.2, 0.4, 0.6000000000000001, 0.8}));
    // The last point must be the given end itself; 3 * 0.1 would overshoot it slightly.
    EXPECT_EQ(base::linspace(0, 0.3, 4).back(), 0.3);
    EXPECT_EQ(base::linspace(2, 3, 1), (V{2}));
    EXPECT_EQ(base::linspace(2, 3, 0), V{});
    EXPECT_EQ(base::linspace(1, 1, 3), (V{1, 1, 1}));

    EXPECT_EQ(base::geomspace(1, 1000, 4), (V{1, 10, 100, 1000}));
    EXPECT_EQ(base::geomspace(-1, -1000, 4), (V{-1, -10, -100, -1000}));
    V g = base::geomspace(1, 256, 9);
    for (size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], std::ldexp(1.0, int(i)), 1e-12);
    // Without the end point the ratio is the fourth root of 16, which is 2, so the values are 1,
    // 2, 4 and 8.
    V ge = base::geomspace(1, 16, 4, false);
    EXPECT_EQ(ge.front(), 1);
    EXPECT_NEAR(ge[3], 8, 1e-12);
    // No constant ratio leads from zero to another number or across a change of sign.
    EXPECT_THROW(base::geomspace(0, 1, 3), std::invalid_argument);
    EXPECT_THROW(base::geomspace(-1, 1, 3), std::invalid_argument);

    EXPECT_EQ(base::cumsum(V{1, 2, 3}), (V{1, 3, 6}));
    EXPECT_EQ(base::diff(V{1, 4, 9, 16}), (V{3, 5, 7}));
    EXPECT_EQ(base::diff(V{1}), V{});
    EXPECT_EQ(base::cumsum(V{}), V{});
}

TEST(Numbers, HanningIsNumpys) {
    EXPECT_EQ(base::hanning(0), V{});
    // The window formula divides by n - 1, so a length of 1 has to be handled apart.
    EXPECT_EQ(base::hanning(1), V{1});
    EXPECT_EQ(base::hanning(5), (V{0, 0.5, 1, 0.5, 0}));
    V h = base::hanning(12);
    V ref{0.0, 0.07937323358440945, 0.29229249349905684, 0.5711574191366425,
          0.8274303669726426, 0.9797464868072487, 0.9797464868072487, 0.8274303669726426,
          0.5711574191366425, 0.29229249349905684, 0.07937323358440945, 0.0};
    ASSERT_EQ(h.size(), ref.size());
    for (size_t i = 0; i < h.size(); ++i) EXPECT_NEAR(h[i], ref[i], 1e-16) << i;
    V h2 = base::hanning(1001);
    for (size_t i = 0; i < h2.size(); ++i) ASSERT_EQ(h2[i], h2[h2.size() - 1 - i]);  // symmetric
}

TEST(Numbers, ConvolveFull) {
    // The result has 3 + 3 - 1 = 5 values. The middle one is 1 * 0.5 + 2 * 1 + 3 * 0 = 2.5.
    EXPECT_EQ(base::convolve(V{1, 2, 3}, V{0, 1, 0.5}), (V{0, 1, 2.5, 4, 1.5}));
    EXPECT_EQ(base::convolve(V{2}, V{1, 2, 3}), (V{2, 4, 6}));
    EXPECT_EQ(base::convolve(V{1, 2, 3}, V{2}), (V{2, 4, 6}));
    EXPECT_THROW(base::convolve(V{}, V{1}), std::invalid_argument);
}

}  // namespace
