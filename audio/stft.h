// The STFT pair every zero-phase filter of the audio layer is built on: square-root periodic
// Hann window, n zeros in front and n + hop behind, real FFT per frame; the inverse gives the
// input back exactly at hop = n/4, so a real gain on the spectrum filters without delay.
#pragma once
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace audio {

// Spectrum: frames rows (time order) of bins = n/2 + 1 columns, row-major.
struct Espectro {
    size_t frames = 0;
    size_t bins = 0;
    std::vector<std::complex<float>> data;
    std::complex<float>* row(size_t i) { return data.data() + i * bins; }
    const std::complex<float>* row(size_t i) const { return data.data() + i * bins; }
};

struct Stft {
    Espectro S;
    std::vector<float> w;  // the analysis (and synthesis) window
    size_t pad = 0;        // zeros put in front of the signal (n)
};

// w[k] = sqrt(0.5 - 0.5 cos(2 pi k / n)), computed in double, stored as float32.
std::vector<float> ventana_stft(size_t n);

// Spectrum of one channel x: frames = 1 + (N + n + hop) / hop. n must be even and >= 2 and
// hop >= 1 (else std::invalid_argument). Pure.
Stft stft(std::span<const float> x, size_t n, size_t hop);

// Inverse: overlap-adds the windowed inverse frames, divides by the summed squared window
// (sums below 1e-6 taken as 1.0) and returns the `length` samples from pad on (zeros past
// the end of the transformed range).
std::vector<float> istft(const Espectro& S, const std::vector<float>& w, size_t n, size_t hop, size_t pad,
                         size_t length);

}  // namespace audio
