// The STFT pair every zero-phase filter of the audio layer is built on: square-root periodic
// Hann window, n zeros in front and n + hop behind, real FFT per frame; the inverse gives the
// input back exactly at hop = n/4, so a real gain on the spectrum filters without delay.
#pragma once
#include <complex>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "audio/arrays.h"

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

// Gain step of the filter form: called for frames in time order with frame i's bins, which it
// may change in place.
using GananciaStft = std::function<void(size_t i, std::complex<float>* bins, size_t nbins)>;

// The filter form of the pair, without holding the spectrum: the result equals
// istft(S', w, n, hop, n, x.size()) for the spectrum S' that gain leaves, while memory stays at
// one frame and the output.
std::vector<float> filtrar_stft(std::span<const float> x, size_t n, size_t hop, const GananciaStft& gain);
// The same over strided data: input x[i * x_stride] and output y[i * y_stride] for i < N (one
// channel of interleaved frames in and out); y must not overlap x.
void filtrar_stft(const float* x, size_t N, size_t x_stride, float* y, size_t y_stride, size_t n, size_t hop,
                  const GananciaStft& gain);

// Every channel of x through the filter form, as por_bloques would run it per channel (one call
// for up to 1.5 blocks of 60 s, else 60-s windows with 2-s margins); nueva() gives the gain step
// of one call, so state such as a recursion over frames starts afresh in each window. Channels
// run in parallel; the result has x's shape (float32).
Samples filtrar_canales(const Samples& x, double sr, size_t n, size_t hop,
                        const std::function<GananciaStft()>& nueva);

}  // namespace audio
