// Music signal front end: one mono signal at about 22 kHz and its onset-strength envelope with
// the magnitude spectrogram, on the music time base (STFT of 2048 points every 512 samples).
#pragma once
#include <cstddef>
#include <functional>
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

// Reads cuenta samples of a signal from sample inicio on into out (never past the signal's end).
using LeerMuestras = std::function<void(size_t inicio, size_t cuenta, float* out)>;
// What one STFT frame gives: its number t and its n/2 + 1 magnitudes.
// Reads samples held in memory (m must outlive the reader).
LeerMuestras de_memoria(std::span<const float> m);
using PorMarco = std::function<void(size_t t, const float* mag)>;

// Frames are taken MARCOS_POR_BLOQUE at a time: only one block's samples are ever held.
inline constexpr size_t MARCOS_POR_BLOQUE = 1024;

// The STFT frames (as onsets() frames them) of a signal of N samples that leer reads block by
// block: marco(t, mag) for every frame (on several threads, each frame once), then, on the
// calling thread and in order, fin_de_bloque(t0, t1) once frames t0 ... t1 - 1 (a block of
// MARCOS_POR_BLOQUE, the last one shorter) are all done. Returns the number of frames.
size_t recorrer_marcos(const LeerMuestras& leer, size_t N, size_t n, size_t hop, const PorMarco& marco,
                       const std::function<void(size_t, size_t)>& fin_de_bloque);

// The onset envelope as onsets() gives it (env, fps and f; no spectrogram) of the signal leer
// reads, in one pass over blocks of frames: neither the signal nor its spectrogram is held.
// por_marco, when given, sees every frame's magnitudes too (as recorrer_marcos() calls marco).
Onsets envolvente(const LeerMuestras& leer, size_t N, double sr, size_t n = 2048, size_t hop = 512,
                  const PorMarco& por_marco = nullptr);

// Onset envelope of m (rate sr): spectral flux of 24 log-compressed bands from 40 Hz to
// min(8000, sr/2 - 1) Hz, less its one-second moving average on signals of more than three
// seconds of frames, half-wave rectified and scaled. (N + n + hop) / hop + 1 frames for N
// samples. Throws std::invalid_argument for an odd or too small n, or hop 0. With hasta_hz > 0 the
// spectrogram keeps only the bins below that frequency (f still lists every bin).
Onsets onsets(std::span<const float> m, double sr, size_t n = 2048, size_t hop = 512, double hasta_hz = 0);

}  // namespace music
