// Stationary noise reduction: a decision-directed Wiener gain per time-frequency bin against a
// noise power profile from the recording's quietest frames, plus a zero-phase bass high-pass.
#pragma once
#include <cstddef>
#include <vector>

#include "audio/arrays.h"

namespace audio {

constexpr double NOISE_BETA = 1.4;  // the profile is raised by this before comparing
constexpr double DD_ALPHA = 0.95;   // weight of the previous frame in the a-priori SNR

// Frame size of the noise reduction at a rate: 2048 up to 50000 Hz, 4096 above.
size_t nfft_ruido(double sr);

// High-pass gain per bin frequency: 1 / sqrt(1 + (graves_hz / max(f, 1))^8), a fourth-order
// Butterworth magnitude; 1.0 everywhere when graves_hz is 0.
std::vector<float> paso_alto(const std::vector<double>& f, double graves_hz);

// Noise power profile (n/2 + 1 values): per-bin mean power of the quietest 12 % of the STFT
// frames (at least 8) of the channels' mean, plus 1e-12. x is in memory, 1-D or 2-D. Pure.
std::vector<float> perfil_ruido(const Samples& x, double sr, size_t n = 2048);

// Noise-reduced copy of x (same shape, float32, no delay). reduccion_db bounds the reduction,
// graves_hz is the high-pass corner (0: none); perfil, when given, must have nfft_ruido(sr)/2 + 1
// values (else base::InvalidInput); without it the profile is measured on x itself.
Samples limpiar(const Samples& x, double sr, double reduccion_db = 12.0, double graves_hz = 80.0,
                const std::vector<float>* perfil = nullptr);

}  // namespace audio
