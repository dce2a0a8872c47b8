// Film mastering's spectra and equalisers: the mean spectrum of a long sound, the gentle
// third-octave curve towards a reference, and the zero-phase reference and voice-clarity EQs.
#pragma once
#include <cstddef>
#include <utility>
#include <vector>

#include "audio/arrays.h"
#include "audio/master_series.h"

namespace base { class Event; }

namespace audio {

// Mean power spectrum (nfft/2 + 1 values) of frames of nfft samples every max(nfft, n /
// max_tramas) samples among the first n rows, channels averaged, Hann-windowed; frames under
// -50 dBFS RMS are skipped. Returns (spectrum, frames counted); all zeros and 0 when none
// counted. Throws Cancelado before a frame when cancel is set.
std::pair<std::vector<double>, size_t> espectro_medio(const LectorFilas& X, double sr, size_t n,
                                                      const base::Event* cancel = nullptr,
                                                      size_t nfft = 8192, size_t max_tramas = 1500);
// The third-octave centres 1000 * 2^(k/3), k = -17 ... 13, below 0.9 * sr / 2.
std::vector<double> centros_tercio(double sr);
// (centres, dB corrections) from our mean spectrum to the reference's: centred on the median of
// the 250-4000 Hz bands, smoothed 1/4-1/2-1/4, clipped to +-max_db, no boost below 30 Hz, at
// most +1 dB above 14 kHz.
std::pair<std::vector<double>, std::vector<double>> curva_referencia(const std::vector<double>& Pnuestro,
                                                                     const std::vector<double>& Pref, double sr,
                                                                     size_t nfft = 8192, double max_db = 4.0);
// The block equalised by the curve (dB interpolated over log2 frequency, ends held), through the
// STFT pair at 4096/1024; (frames, channels) float32, same length, no delay.
Samples eq_curva(const Samples& x, double sr, const std::vector<double>& centros, const std::vector<double>& db);
// The block with the voice-clarity EQ: 80-Hz second-order high-pass, -2 dB at 300 Hz, +2.5 dB at
// 3200 Hz; (frames, channels) float32, same length, no delay.
Samples eq_voz(const Samples& x, double sr);

}  // namespace audio
