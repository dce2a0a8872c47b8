#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/fft.h"

namespace {

using cd = std::complex<double>;

std::vector<double> signal(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x(n);
    for (auto& v : x) v = u(rng);
    return x;
}

// Reference DFT computed directly in long double.
std::vector<cd> naive_rdft(const std::vector<double>& x) {
    const size_t n = x.size();
    std::vector<cd> out(n / 2 + 1);
    const long double pi = 3.141592653589793238462643383279502884L;
    std::vector<long double> c(n), s(n);
    for (size_t j = 0; j < n; ++j) {
        long double ang = -2 * pi * static_cast<long double>(j) / static_cast<long double>(n);
        c[j] = std::cos(ang);
        s[j] = std::sin(ang);
    }
    for (size_t k = 0; k <= n / 2; ++k) {
        long double re = 0, im = 0;
        for (size_t t = 0; t < n; ++t) {
            size_t j = (k * t) % n;
            re += x[t] * c[j];
            im += x[t] * s[j];
        }
        out[k] = cd(static_cast<double>(re), static_cast<double>(im));
    }
    return out;
}

const size_t kSizes[] = {1, 2, 3, 4, 5, 7, 8, 13, 17, 64, 97, 100, 101, 243, 1009, 4096};

TEST(Fft, ForwardMatchesNaiveDft) {
    for (size_t n : kSizes) {
        auto x = signal(n, static_cast<unsigned>(n));
        auto X = base::rfft(x);
        auto R = naive_rdft(x);
        ASSERT_EQ(X.size(), n / 2 + 1) << n;
        for (size_t k = 0; k < X.size(); ++k) {
            EXPECT_NEAR(X[k].real(), R[k].real(), 1e-11 * std::max<double>(1.0, n)) << n << " " << k;
            EXPECT_NEAR(X[k].imag(), R[k].imag(), 1e-11 * std::max<double>(1.0, n)) << n << " " << k;
        }
    }
}

TEST(Fft, InverseRoundTripsAndIsScaled) {
    for (size_t n : kSizes) {
        auto x = signal(n, 1000u + static_cast<unsigned>(n));
        auto y = base::irfft(base::rfft(x), n);
        ASSERT_EQ(y.size(), n);
        for (size_t i = 0; i < n; ++i) EXPECT_NEAR(y[i], x[i], 1e-13) << n << " " << i;
    }
    // A unit DC bin is a constant 1/n: the inverse divides by n.
    std::vector<cd> dc(5, cd(0, 0));
    dc[0] = cd(8, 0);
    auto y = base::irfft(dc, 8);
    for (double v : y) EXPECT_DOUBLE_EQ(v, 1.0);
}

TEST(Fft, InverseTakesBinsLikeNumpy) {
    // Fewer bins are zero-padded, more are cut; imaginary parts at DC / Nyquist are ignored.
    std::vector<cd> X{cd(4, 7), cd(0, 0), cd(2, 5)};  // n = 4: bins 0..2, bin 2 is Nyquist
    auto y = base::irfft(X, 4);
    std::vector<double> expect{1.5, 0.5, 1.5, 0.5};
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(y[i], expect[i], 1e-15);
    auto padded = base::irfft(std::vector<cd>{cd(6, 0)}, 6);
    for (double v : padded) EXPECT_NEAR(v, 1.0, 1e-15);
    auto cut = base::irfft(std::vector<cd>{cd(2, 0), cd(9, 9), cd(9, 9)}, 2);
    EXPECT_NEAR(cut[0], 1 + 4.5, 1e-15);
    EXPECT_NEAR(cut[1], 1 - 4.5, 1e-15);
    EXPECT_THROW(base::rfft(std::vector<double>{}), std::invalid_argument);
    EXPECT_THROW(base::irfft(std::vector<cd>{}, 0), std::invalid_argument);
}

// The forms that work in the caller's arrays give the very numbers of the allocating ones,
// whatever the arrays held before.
TEST(Fft, CallerArraysGiveTheSameNumbers) {
    for (size_t n : {size_t{1}, size_t{7}, size_t{64}, size_t{100}, size_t{1009}, size_t{49152}}) {
        const auto x = signal(n, 7u + static_cast<unsigned>(n));
        const auto X = base::rfft(x);
        std::vector<cd> out(n / 2 + 1, cd(5.0, 5.0));
        base::rfft_with(n, [&](double* in) { std::copy(x.begin(), x.end(), in); }, out.data());
        EXPECT_EQ(out, X) << n;
        std::vector<cd> bins = X;
        bins[0].imag(3.0);  // dropped, as irfft drops it
        const auto y = base::irfft(bins, n);
        const size_t count = std::min<size_t>(n, 33);
        std::vector<double> head(count, -1.0);
        base::irfft_head(n, [&](cd* in) { std::copy(bins.begin(), bins.end(), in); }, count, head.data());
        EXPECT_EQ(head, std::vector<double>(y.begin(), y.begin() + static_cast<long>(count))) << n;
    }
    double dummy = 0.0;
    EXPECT_THROW(base::irfft_head(4, [](cd*) {}, 5, &dummy), std::invalid_argument);
    EXPECT_THROW(base::rfft_with(0, [](double*) {}, nullptr), std::invalid_argument);
}

// Transforms inside a one-off scope (nested too) give the numbers they give outside it, and a
// length first planned inside one is planned afresh after it: its plan is gone by then, and
// another thread's plan of a length already kept is never taken away.
TEST(Fft, OneOffTransformsGiveTheSameNumbersAndLeaveNothingBehind) {
    const size_t kept = 4096, once = 3 * 4099, once_f = 2 * 4111;
    const auto xk = signal(kept, 11u), xo = signal(once, 12u);
    const std::vector<float> xf(xo.begin(), xo.begin() + static_cast<long>(once_f));
    const auto before = base::rfft(xk);
    std::vector<cd> inside, inside_nested;
    std::vector<std::complex<float>> inside_f;
    {
        const base::OneOffTransforms outer;
        EXPECT_EQ(base::rfft(xk), before);
        inside = base::rfft(xo);
        {
            const base::OneOffTransforms nested;
            inside_nested = base::rfft(xo);
            inside_f = base::rfft(xf);
        }
        // Still inside the outer scope: what the nested one made is still there.
        EXPECT_EQ(base::irfft(inside, once).size(), once);
        std::thread([&] { EXPECT_EQ(base::rfft(xk), before); }).join();
    }
    EXPECT_EQ(inside_nested, inside);
    EXPECT_EQ(base::rfft(xo), inside);
    EXPECT_EQ(base::rfft(xf), inside_f);
    EXPECT_EQ(base::rfft(xk), before);
    std::vector<double> head(5);
    base::irfft_head(once, [&](cd* in) { std::copy(inside.begin(), inside.end(), in); }, head.size(), head.data());
    for (size_t i = 0; i < head.size(); ++i) EXPECT_NEAR(head[i], xo[i], 1e-12);
}

TEST(Fft, SinglePrecision) {
    for (size_t n : {7u, 48u, 1001u}) {
        auto xd = signal(n, 7u);
        std::vector<float> x(xd.begin(), xd.end());
        auto X = base::rfft(x);
        auto R = naive_rdft(xd);
        for (size_t k = 0; k < X.size(); ++k) {
            EXPECT_NEAR(X[k].real(), R[k].real(), 2e-5 * n);
            EXPECT_NEAR(X[k].imag(), R[k].imag(), 2e-5 * n);
        }
        auto y = base::irfft(X, n);
        for (size_t i = 0; i < n; ++i) EXPECT_NEAR(y[i], x[i], 1e-5);
        auto y2 = base::irfft(X.data(), n);
        EXPECT_EQ(y, y2);
    }
}

TEST(Fft, ConcurrentUseGivesSameResults) {
    // Many threads asking for new and cached plans at once; results must be identical to a
    // single-threaded run (plans are deterministic).
    std::vector<size_t> sizes{30, 31, 32, 33, 97, 210, 211, 512, 1000, 1001};
    std::vector<std::vector<cd>> ref;
    for (size_t n : sizes) ref.push_back(base::rfft(signal(n, 5u)));
    std::vector<std::thread> ts;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            for (int rep = 0; rep < 20; ++rep)
                for (size_t i = 0; i < sizes.size(); ++i) {
                    size_t n = sizes[(i + static_cast<size_t>(t)) % sizes.size()] + 1000;
                    auto x = signal(n, 9u);
                    auto y = base::irfft(base::rfft(x), n);
                    for (size_t k = 0; k < n; ++k)
                        if (std::fabs(y[k] - x[k]) > 1e-12) ++bad[static_cast<size_t>(t)];
                    size_t j = (i + static_cast<size_t>(t)) % sizes.size();
                    if (base::rfft(signal(sizes[j], 5u)) != ref[j]) ++bad[static_cast<size_t>(t)];
                }
        });
    for (auto& th : ts) th.join();
    for (int b : bad) EXPECT_EQ(b, 0);
}

TEST(Fft, NextFastLen) {
    struct C {
        size_t n, fast;
    } cases[] = {{0, 1},     {1, 1},       {2, 2},       {7, 8},        {11, 12},
                 {13, 15},   {17, 18},     {97, 100},    {101, 108},    {1000, 1000},
                 {1009, 1024}, {1025, 1080}, {4097, 4320}, {48001, 48600}, {100003, 101250}};
    for (const auto& c : cases) EXPECT_EQ(base::next_fast_len(c.n), c.fast) << c.n;
}

}  // namespace
