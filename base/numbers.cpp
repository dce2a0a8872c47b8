/*
 * Numeric helpers that reproduce Python and numpy results, rounding details included. Most of the
 * statistics pass through pairwise_sum, while sorting and searching share one ordering that puts
 * NaN last. Functions that reorder data work on a copy or on indices, so the caller's vector is
 * never changed. No state is kept between calls. Bad arguments are mostly reported by exceptions,
 * thrown before any result is computed.
 */
#include "base/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace base {

namespace {

void require_nonempty(const std::vector<double>& v, const char* what) {
    if (v.empty()) throw std::invalid_argument(std::string(what) + " of an empty sequence");
}

// Summation in numpy's order (blocks of eight, halves above 128 values), so sums and means
// match numpy's to the last bit and stay accurate over long arrays.
double pairwise_sum(const double* a, size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    // Eight running sums take every eighth value each, then are joined in a fixed tree. With n =
    // 20 they cover the first 16 values and the last 4 are added one by one. Changing this order
    // changes the last bits of the result.
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + static_cast<size_t>(j)];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    // The left part is cut to a multiple of eight: 300 values split into 144 and 156, and both are
    // split again because they exceed 128.
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// Order used for sorting and searching: numbers ascending, NaN after everything.
bool nan_last_less(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }
// Swapping the arguments of nan_last_less would put NaN first, so descending order needs its own
// test. A bare a > b would make NaN equivalent to every number, which the sort algorithms do not
// allow.
bool nan_last_greater(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a > b); }

bool any_nan(const std::vector<double>& v) {
    return std::any_of(v.begin(), v.end(), [](double x) { return std::isnan(x); });
}

// numpy's _lerp: exact at both ends, monotonic in t.
double lerp(double a, double b, double t) {
    // Each half of the range is measured from its nearer end, because a + d can miss b by a
    // rounding error.
    double d = b - a;
    return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

template <typename T>
size_t arg_best(const std::vector<T>& v, bool want_max) {
    if (v.empty()) throw std::invalid_argument("argmax/argmin of an empty sequence");
    size_t best = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        if (std::isnan(v[i])) return i;  // numpy: the first NaN wins
        // Strict comparisons keep the earliest of equal values: the maximum of {3, 5, 5} is at
        // index 1.
        if (want_max ? v[i] > v[best] : v[i] < v[best]) best = i;
    }
    return best;
}

}  // namespace

// nearbyint follows the current floating-point rounding mode; halves go to even only while the
// default mode is in force.
double round_half_even(double x) { return std::nearbyint(x); }

// Rounds by printing the wanted digits and reading them back, which avoids the extra error of
// scaling by a power of ten. 2.675 is stored slightly below its decimal form, so two decimals
// print 2.67.
double round_to(double x, int n) {
    // Zero leaves here with its sign, and log10 below never sees it.
    if (!std::isfinite(x) || x == 0) return x;
    if (n > 330) return x;  // every double is already exact to that many decimals
    // The longest fixed text has a sign, 309 integer digits, a point and 330 decimals, 641
    // characters in all.
    char buf[720];
    std::to_chars_result r;
    if (n >= 0) {
        r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, n);
    } else {
        // Negative n: keep (exponent + 1 + n) significant digits of the exact value.
        int e = static_cast<int>(std::floor(std::log10(std::fabs(x))));
        // log10 may be one off near powers of ten; correct it exactly.
        if (std::fabs(x) < std::pow(10.0, e)) --e;
        else if (std::fabs(x) >= std::pow(10.0, e + 1)) ++e;
        // With n = -2, 1234 has e = 3 and sig = 2, so it prints as 1.2e+03 and gives 1200. 70 has
        // sig = 0 and goes to 100, being above 50. 7 has sig = -1 and goes to 0.
        int sig = e + 1 + n;
        double unit = std::pow(10.0, -n);
        if (sig < 0) return std::copysign(0.0, x);
        if (sig == 0) {
            // Only the neighbours 0 and 10^-n remain; halves go to 0 (the even one).
            double half = 0.5 * unit;
            return std::fabs(x) > half ? std::copysign(unit, x) : std::copysign(0.0, x);
        }
        r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, sig - 1);
    }
    if (r.ec != std::errc()) return x;
    // from_chars leaves out untouched when the rounded value is too large for a double, so x
    // itself is returned then.
    double out = x;
    std::from_chars(buf, r.ptr, out);
    return out;
}

int64_t trunc_int(double x) {
    if (std::isnan(x)) return 0;
    // Casting a double outside the int64 range is undefined, so both limits are tested first. The
    // upper test includes 2^63, which does not fit; the lower one lets -2^63 through, which does.
    if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(x);
}

int64_t floor_div(int64_t a, int64_t b) {
    if (b == 0) throw std::domain_error("integer division by zero");
    // The smallest int64 divided by -1 does not fit, and the division itself would be undefined,
    // so -1 never reaches it.
    if (b == -1) {
        if (a == std::numeric_limits<int64_t>::min()) throw std::overflow_error("integer overflow");
        return -a;
    }
    int64_t q = a / b;
    // C++ truncates toward zero: -7 / 2 gives -3 with remainder -1, and the differing signs lower
    // it to -4.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

int64_t py_mod(int64_t a, int64_t b) {
    if (b == 0) throw std::domain_error("integer modulo by zero");
    // The answer is 0 for every a, and % would be undefined for the smallest int64.
    if (b == -1) return 0;
    int64_t m = a % b;
    // 7 % -3 is 1 in C++; its sign differs from the divisor's, so adding -3 gives -2.
    if (m != 0 && ((m < 0) != (b < 0))) m += b;
    return m;
}

double py_fmod(double a, double b) {
    if (b == 0) throw std::domain_error("float modulo by zero");
    double m = std::fmod(a, b);
    if (m != 0) {
        if ((b < 0) != (m < 0)) m += b;
    } else {
        // A zero remainder takes the divisor's sign too: fmod(-6.0, 3.0) is -0.0 and becomes 0.0.
        m = std::copysign(0.0, b);
    }
    return m;
}

// The upper bound is applied last, so hi wins if lo is greater than hi.
double clip(double x, double lo, double hi) {
    if (x < lo) x = lo;
    if (x > hi) x = hi;
    return x;
}

double mean(const std::vector<double>& v) {
    require_nonempty(v, "mean");
    return pairwise_sum(v.data(), v.size()) / static_cast<double>(v.size());
}

double median(const std::vector<double>& v) {
    require_nonempty(v, "median");
    // NaN has no place in the plain < order that nth_element uses, so it must be ruled out first.
    if (any_nan(v)) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> w(v);
    size_t n = w.size(), h = n / 2;
    std::nth_element(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(h), w.end());
    double hi = w[h];
    if (n % 2) return hi;
    // nth_element leaves nothing larger than hi before position h, so the lower middle is the
    // maximum of that part. For {4, 1, 3, 2} hi is 3 and lo is 2, giving 2.5.
    double lo = *std::max_element(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(h));
    return (lo + hi) / 2.0;
}

double quantile(const std::vector<double>& v, double q) {
    require_nonempty(v, "quantile");
    // Written as a negation so that a NaN q is refused as well.
    if (!(q >= 0.0 && q <= 1.0)) throw std::invalid_argument("quantile outside [0, 1]");
    if (any_nan(v)) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> w(v);
    std::sort(w.begin(), w.end());
    const size_t n = w.size();
    double idx = static_cast<double>(n - 1) * q;
    double lo_f = std::floor(idx);
    size_t lo = static_cast<size_t>(lo_f);
    // At q = 1 lo is already the last index, so hi is held there. For {10, 20, 30, 40} and q =
    // 0.25 the position is 0.75, between 10 and 20, giving 17.5.
    size_t hi = std::min(lo + 1, n - 1);
    return lerp(w[lo], w[hi], idx - lo_f);
}

double percentile(const std::vector<double>& v, double p) {
    if (!(p >= 0.0 && p <= 100.0)) throw std::invalid_argument("percentile outside [0, 100]");
    return quantile(v, p / 100.0);
}

double pstdev(const std::vector<double>& v) {
    // mean also refuses empty input, so the division below never has a zero count.
    double m = mean(v);
    std::vector<double> d(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        double x = v[i] - m;
        d[i] = x * x;
    }
    return std::sqrt(pairwise_sum(d.data(), d.size()) / static_cast<double>(v.size()));
}

double corrcoef(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) throw std::invalid_argument("corrcoef of sequences of different length");
    require_nonempty(a, "corrcoef");
    double ma = mean(a), mb = mean(b);
    std::vector<double> xy(a.size()), xx(a.size()), yy(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        double x = a[i] - ma, y = b[i] - mb;
        xy[i] = x * y;
        xx[i] = x * x;
        yy[i] = y * y;
    }
    // The products are stored first so that all three totals use pairwise_sum. Dividing by the two
    // roots in turn avoids the product sxx * syy, which could overflow.
    double sxy = pairwise_sum(xy.data(), xy.size());
    double sxx = pairwise_sum(xx.data(), xx.size());
    double syy = pairwise_sum(yy.data(), yy.size());
    // Constant input has no correlation: NaN, as numpy gives.
    double r = sxy / std::sqrt(sxx) / std::sqrt(syy);
    if (std::isnan(r)) return r;
    // Rounding can carry a perfect correlation slightly beyond 1.
    return clip(r, -1.0, 1.0);
}

// Adds left to right, not pairwise, so the last bits may differ from a pairwise total.
double norm(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

std::vector<size_t> argsort(const std::vector<double>& v, bool descending) {
    std::vector<size_t> idx(v.size());
    std::iota(idx.begin(), idx.end(), size_t{0});
    // Reversing an ascending result would flip ties and bring NaN to the front, so each direction
    // sorts by itself. {3, NaN, 1} gives 2, 0, 1 ascending and 0, 2, 1 descending.
    if (descending)
        std::stable_sort(idx.begin(), idx.end(),
                         [&](size_t i, size_t j) { return nan_last_greater(v[i], v[j]); });
    else
        std::stable_sort(idx.begin(), idx.end(),
                         [&](size_t i, size_t j) { return nan_last_less(v[i], v[j]); });
    return idx;
}

size_t argmax(const std::vector<double>& v) { return arg_best(v, true); }
size_t argmin(const std::vector<double>& v) { return arg_best(v, false); }
size_t argmax(const std::vector<float>& v) { return arg_best(v, true); }
size_t argmin(const std::vector<float>& v) { return arg_best(v, false); }

double interp(double x, const std::vector<double>& xp, const std::vector<double>& fp) {
    if (xp.empty() || xp.size() != fp.size())
        throw std::invalid_argument("interp needs xp and fp of the same non-zero length");
    if (std::isnan(x)) return x;
    const size_t n = xp.size();
    // Beyond holding the end value, this guarantees that upper_bound finds at least one point at
    // or below x; otherwise j would wrap below zero.
    if (x < xp[0]) return fp[0];
    if (x > xp[n - 1]) return fp[n - 1];
    // Last j with xp[j] <= x.
    size_t j = static_cast<size_t>(std::upper_bound(xp.begin(), xp.end(), x) - xp.begin()) - 1;
    if (j == n - 1 || xp[j] == x) return fp[j];
    // xp[j] < x < xp[j + 1] holds here, so the gap is not zero even when xp has repeated values.
    double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
    double r = slope * (x - xp[j]) + fp[j];
    // Infinite end values can give inf - inf. Starting from the right end solves some cases, and
    // two equal infinities simply give that infinity.
    if (std::isnan(r)) {
        r = slope * (x - xp[j + 1]) + fp[j + 1];
        if (std::isnan(r) && fp[j] == fp[j + 1]) r = fp[j];
    }
    return r;
}

std::vector<double> interp(const std::vector<double>& x, const std::vector<double>& xp,
                           const std::vector<double>& fp) {
    std::vector<double> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = interp(x[i], xp, fp);
    // With no x the loop never calls the scalar version, so a bad table is caught here.
    if (x.empty() && (xp.empty() || xp.size() != fp.size()))
        throw std::invalid_argument("interp needs xp and fp of the same non-zero length");
    return out;
}

// v must be in nan_last_less order. For {1, 2, 2, 3} and x = 2, left gives 1 and right gives 3.
size_t searchsorted(const std::vector<double>& v, double x, bool right) {
    auto it = right ? std::upper_bound(v.begin(), v.end(), x, nan_last_less)
                    : std::lower_bound(v.begin(), v.end(), x, nan_last_less);
    return static_cast<size_t>(it - v.begin());
}

std::vector<double> linspace(double a, double b, size_t n, bool endpoint) {
    std::vector<double> out(n);
    if (n == 0) return out;
    // div is the number of steps: five points from 0 to 1 are 0.25 apart with the endpoint and 0.2
    // without. A single point with the endpoint has no step and returns just a.
    size_t div = endpoint ? n - 1 : n;
    double delta = b - a;
    if (div == 0) {
        out[0] = a;
        return out;
    }
    double step = delta / static_cast<double>(div);
    for (size_t i = 0; i < n; ++i) {
        double fi = static_cast<double>(i);
        // A tiny delta can underflow to a zero step; dividing the index first keeps the points
        // distinct where possible.
        out[i] = (step == 0 ? fi / static_cast<double>(div) * delta : fi * step) + a;
    }
    // Set outright, because the computed last point can miss b by rounding.
    if (endpoint && n > 1) out[n - 1] = b;
    return out;
}

std::vector<double> geomspace(double a, double b, size_t n, bool endpoint) {
    if (a == 0 || b == 0) throw std::invalid_argument("geomspace bounds cannot be zero");
    if ((a < 0) != (b < 0)) throw std::invalid_argument("geomspace bounds of different sign");
    double sign = a < 0 ? -1.0 : 1.0;
    double sa = a * sign, sb = b * sign;
    // Equal steps in log10 give equal ratios: 1 to 1000 in four points is 1, 10, 100, 1000. Signs
    // are removed first and restored at the end, since a negative bound has no logarithm.
    std::vector<double> e = linspace(std::log10(sa), std::log10(sb), n, endpoint);
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = std::pow(10.0, e[i]);
    // Going through log10 and pow may not return the bounds exactly, so they are written back.
    if (n > 0) out[0] = sa;
    if (n > 1 && endpoint) out[n - 1] = sb;
    for (double& x : out) x *= sign;
    return out;
}

std::vector<double> cumsum(const std::vector<double>& v) {
    std::vector<double> out(v.size());
    double s = 0.0;
    for (size_t i = 0; i < v.size(); ++i) {
        s += v[i];
        out[i] = s;
    }
    return out;
}

std::vector<double> diff(const std::vector<double>& v) {
    std::vector<double> out;
    // Returning early also keeps size() - 1 from wrapping on empty input.
    if (v.size() < 2) return out;
    out.resize(v.size() - 1);
    for (size_t i = 0; i + 1 < v.size(); ++i) out[i] = v[i + 1] - v[i];
    return out;
}

std::vector<double> hanning(size_t n) {
    if (n == 0) return {};
    // One point would divide by m - 1 = 0 below.
    if (n == 1) return {1.0};
    std::vector<double> out(n);
    const double m = static_cast<double>(n);
    const double pi = 3.141592653589793;
    for (size_t k = 0; k < n; ++k) {
        // x runs from 1 - m to m - 1 in steps of 2, symmetric about zero. For n = 5 it is -4, -2,
        // 0, 2, 4, giving 0, 0.5, 1, 0.5, 0.
        double x = (1.0 - m) + 2.0 * static_cast<double>(k);
        out[k] = 0.5 + 0.5 * std::cos(pi * x / (m - 1.0));
    }
    return out;
}

std::vector<double> convolve(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.empty() || b.empty()) throw std::invalid_argument("convolve of an empty sequence");
    std::vector<double> out(a.size() + b.size() - 1, 0.0);
    for (size_t k = 0; k < out.size(); ++k) {
        // i0 and i1 keep both a[i] and b[k - i] in range; the comparison comes before the
        // subtraction because size_t would wrap. {1, 2, 3} with {1, 1} gives {1, 3, 5, 3}, the
        // last from i = 2 alone.
        size_t i0 = k >= b.size() - 1 ? k - (b.size() - 1) : 0;
        size_t i1 = std::min(k, a.size() - 1);
        double s = 0.0;
        for (size_t i = i0; i <= i1; ++i) s += a[i] * b[k - i];
        out[k] = s;
    }
    return out;
}

}  // namespace base
