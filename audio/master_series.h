// Film mastering's per-frame series: clock texts, moving averages and minima, cleaning of
// frame masks, their stretches, and the voice-band level of each 0.1-s frame of a sound.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "audio/arrays.h"

namespace base { class Event; }

namespace audio {

// Reads rows [a, b) of a sound as (rows, channels) float32 (a lazy array, or a computed view).
using LectorFilas = std::function<Samples(size_t a, size_t b)>;

// Clock text of t seconds rounded half to even: "m:ss" below one hour, else "h:mm:ss".
std::string hhmmss(double t);
// Moving average over k frames (k truncated, at least 1): mean of a[i - k/2 ... i + k - 1 - k/2]
// with the end values repeated; a copy for k = 1 or fewer than 2 values.
std::vector<double> suavizar(const std::vector<double>& a, double k);
// Centred sliding minimum over the odd window made from k (k | 1, at least 1), by the block
// method of ventana_max (same ends).
std::vector<double> min_ventana(const std::vector<double>& a, double k);
// A copy of m with interior false runs shorter than min_off filled, then interior true runs
// shorter than min_on removed. Runs touching either end stay.
std::vector<bool> limpiar_mascara(const std::vector<bool>& m, long min_on, long min_off);
// (i * hop, j * hop) for every run [i, j) of true frames, in order.
std::vector<std::pair<double, double>> tramos(const std::vector<bool>& m, double hop);
// Voice-band level (dB, 300-4000 Hz exclusive) of each whole frame of H = int(hop * sr) samples
// among the first n rows read through X, 600 frames per read; the channels are averaged first.
// Throws Cancelado before a chunk when cancel is set.
std::vector<double> bandas_tramas(const LectorFilas& X, double sr, double hop, size_t n,
                                  const base::Event* cancel = nullptr);
// The band bins (first, last inclusive) of an nfft-point frame at sr: 300 < f < 4000.
std::pair<size_t, size_t> banda_voz(double sr, size_t nfft);

}  // namespace audio
