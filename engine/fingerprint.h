// Sound fingerprint of a clip: for 12 frequency bands, every 10 ms, how strongly the sound
// rises there, standardised per band so that microphones, distance and level do not matter.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/extract.h"
#include "engine/types.h"

namespace engine {

constexpr int HOP = 80;                  // samples between frames (10 ms)
constexpr int WIN = 256;                 // samples per frame and FFT length (32 ms)
constexpr double ENV_RATE = double(SR) / HOP;  // frames per second
constexpr int NB = 12;                   // frequency bands

// Analysis audio as the sync maths see it: a length in samples and reads of contiguous
// ranges [a, b) clipped to that length. Backed by a RawAudio (one file read per call) or
// by samples in memory.
struct SampleSource {
    size_t n = 0;
    std::function<std::vector<float>(long a, long b)> read;
};
SampleSource source_of(const RawAudio& raw);
// The source keeps a shared reference to the samples.
SampleSource source_of(std::shared_ptr<const std::vector<float>> samples);
SampleSource source_of(HeldSamples samples);

// A read-only view of a fingerprint's frames [first, first + n) of every band.
struct FpView {
    const float* data = nullptr;  // frame `first` of band 0
    size_t stride = 0;            // distance between bands
    size_t n = 0;                 // frames in view
    int nb = 0;
    const float* row(int b) const { return data + static_cast<size_t>(b) * stride; }
};
FpView view_of(const Fingerprint& fp);
FpView view_of(const Fingerprint& fp, size_t first, size_t n);

// 129 x NB matrix of 0/1 (row-major, bin then band): FFT bin k belongs to band b when
// band edge b <= k * SR / WIN < edge b + 1, the 13 edges geometric from 120 to 3800 Hz.
const std::vector<float>& band_matrix();

// Fingerprint of analysis audio, or none below 100 frames (8176 samples). Reads the audio
// in blocks of 20000 frames; `check`, when given, is called between blocks and may throw
// to stop. Read errors pass through. `workers` threads share the blocks and the bands; the result
// does not depend on their number.
std::shared_ptr<Fingerprint> fingerprint(const SampleSource& x,
                                         const std::function<void()>& check = {}, size_t workers = 1);

}  // namespace engine
