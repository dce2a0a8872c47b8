// Music signal front end: one mono signal at about 22 kHz and its onset-strength envelope with
// the magnitude spectrogram, on the music time base (STFT of 2048 points every 512 samples).
#pragma once
#include <cstddef>
#include <span>
#include <vector>

#include "audio/arrays.h"

namespace music {

struct Mono {
    std::vector<float> m;  // mono samples
    double sr = 0;         // their rate
};

// Mean of x's channels, then (only above 30000 Hz) plain means of k = round-half-even(sr / 22050)
// consecutive samples, a tail shorter than k dropped; the rate becomes sr / k. Throws nothing of
// its own.
Mono mono22(const audio::Samples& x, double sr);

// Magnitude spectrogram: frames rows of bins = n/2 + 1 float32 columns, row-major.
struct Magnitudes {
    size_t frames = 0;
    size_t bins = 0;
    std::vector<float> data;
    const float* row(size_t t) const { return data.data() + t * bins; }
};

struct Onsets {
    std::vector<double> env;  // onset strength per frame, scaled to a standard deviation just under 1
    double fps = 0;           // frames a second: sr / hop
    Magnitudes M;             // |STFT|, frame t stands for t * hop / sr seconds
    std::vector<double> f;    // frequency of each bin in Hz
};

// Onset envelope of m (rate sr): spectral flux of 24 log-compressed bands from 40 Hz to
// min(8000, sr/2 - 1) Hz, less its one-second moving average on signals of more than three
// seconds of frames, half-wave rectified and scaled. (N + n + hop) / hop + 1 frames for N
// samples. Throws std::invalid_argument for an odd or too small n, or hop 0. With hasta_hz > 0 the
// spectrogram keeps only the bins below that frequency (f still lists every bin).
Onsets onsets(std::span<const float> m, double sr, size_t n = 2048, size_t hop = 512, double hasta_hz = 0);

}  // namespace music
