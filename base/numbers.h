// Numbers with the exact semantics results depend on: half-even rounding, floor division,
// statistics with linear interpolation, stable ordering, interpolation and spacing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace base {

// Nearest integer value, exact halves to the even neighbour (2.5 -> 2, 3.5 -> 4).
double round_half_even(double x);
// x rounded to n decimals (half to even on the exact binary value, as Python's round(x, n)).
double round_to(double x, int n);
// Real to integer, truncating toward zero (int(x)); saturates outside the int64 range, NaN gives 0.
int64_t trunc_int(double x);
// Integer division toward minus infinity; throws std::domain_error on b == 0 and
// std::overflow_error for INT64_MIN // -1.
int64_t floor_div(int64_t a, int64_t b);
// Remainder with the divisor's sign ((0 - 3) mod 12 == 9); throws std::domain_error on b == 0.
int64_t py_mod(int64_t a, int64_t b);
// Real remainder with the divisor's sign (Python's %); throws std::domain_error on b == 0.
double py_fmod(double a, double b);
double clip(double x, double lo, double hi);  // NaN stays NaN

// Statistics over non-empty data (empty input throws std::invalid_argument unless said).
// Sums are pairwise as numpy's; a NaN in the data gives NaN from median and quantiles; q or p
// outside its range throws std::invalid_argument.
double mean(const std::vector<double>& v);
double median(const std::vector<double>& v);              // even count: mean of the middle two
double quantile(const std::vector<double>& v, double q);  // q in [0, 1], linear at q*(n-1)
double percentile(const std::vector<double>& v, double p);  // p in [0, 100]
double pstdev(const std::vector<double>& v);               // population standard deviation
// Pearson r clipped to [-1, 1]; NaN when either input is constant; different lengths throw.
double corrcoef(const std::vector<double>& a, const std::vector<double>& b);
double norm(const std::vector<double>& v);                 // Euclidean norm; 0 for empty

// Indices that sort v ascending (or descending), stable: equal values keep their order; NaN last.
std::vector<size_t> argsort(const std::vector<double>& v, bool descending = false);
// Index of the first largest / smallest element (a NaN wins, as in numpy); throws
// std::invalid_argument on empty.
size_t argmax(const std::vector<double>& v);
size_t argmin(const std::vector<double>& v);
size_t argmax(const std::vector<float>& v);
size_t argmin(const std::vector<float>& v);

// Piecewise-linear interpolation of (xp, fp) at x, holding the end values outside; xp ascending
// (numpy.interp). Empty xp or sizes that differ throw std::invalid_argument.
double interp(double x, const std::vector<double>& xp, const std::vector<double>& fp);
std::vector<double> interp(const std::vector<double>& x, const std::vector<double>& xp,
                           const std::vector<double>& fp);
// Insertion point in sorted v: left = first i with v[i] >= x, right = first i with v[i] > x.
size_t searchsorted(const std::vector<double>& v, double x, bool right = false);
// numpy.linspace / numpy.geomspace; geomspace throws std::invalid_argument for a zero bound or
// bounds of different sign.
std::vector<double> linspace(double a, double b, size_t n, bool endpoint = true);
std::vector<double> geomspace(double a, double b, size_t n, bool endpoint = true);
std::vector<double> cumsum(const std::vector<double>& v);
std::vector<double> diff(const std::vector<double>& v);
// Symmetric Hann window of n points (numpy.hanning).
std::vector<double> hanning(size_t n);
// Linear convolution, full length a.size() + b.size() - 1 (direct sum); empty input throws.
std::vector<double> convolve(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace base
