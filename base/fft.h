// Real FFT of any length over FFTW: forward unscaled, inverse scaled by 1/n. Plans are made
// under one lock and cached per size; executing them is thread-safe.
#pragma once
#include <complex>
#include <cstddef>
#include <functional>
#include <vector>

namespace base {

// n real samples -> n/2 + 1 bins.
std::vector<std::complex<double>> rfft(const double* x, size_t n);
std::vector<std::complex<double>> rfft(const std::vector<double>& x);
// n/2 + 1 bins -> n real samples, scaled by 1/n.
// The vector forms take bins as numpy.fft.irfft does: fewer than n/2 + 1 are zero-padded,
// more are cut. The imaginary parts of bin 0 (and of bin n/2 for even n) are ignored.
// Every form throws std::invalid_argument for n == 0.
std::vector<double> irfft(const std::complex<double>* X, size_t n);
std::vector<double> irfft(const std::vector<std::complex<double>>& X, size_t n);

// The double transforms into the caller's arrays, without allocating: `fill` writes the n input
// values (or the n/2 + 1 input bins) into the array it is given, and the results are the same
// numbers the forms above give. irfft_head keeps only the first `count` values (count <= n).
void rfft_with(size_t n, const std::function<void(double* in)>& fill, std::complex<double>* out);
void irfft_head(size_t n, const std::function<void(std::complex<double>* in)>& fill, size_t count, double* out);

// Every form above works in arrays its thread keeps for the next transform (fresh ones cost more in
// page faults than the transform) with plans the process keeps for every later transform of the
// same length. Transforms made on a thread while one of these lives are one-offs instead: when the
// outermost one ends, the thread lets go of its arrays and of the plans first made inside it. For a
// transform whose length follows the input (a whole song), that nothing later reuses.
class OneOffTransforms {
public:
    OneOffTransforms();
    ~OneOffTransforms();
    OneOffTransforms(const OneOffTransforms&) = delete;
    OneOffTransforms& operator=(const OneOffTransforms&) = delete;
};

// Single precision, for sample data.
std::vector<std::complex<float>> rfft(const float* x, size_t n);
std::vector<std::complex<float>> rfft(const std::vector<float>& x);
std::vector<float> irfft(const std::complex<float>* X, size_t n);
std::vector<float> irfft(const std::vector<std::complex<float>>& X, size_t n);

// Smallest size >= n whose only prime factors are 2, 3 and 5 (fast FFT lengths); 1 for n <= 1.
size_t next_fast_len(size_t n);

}  // namespace base
