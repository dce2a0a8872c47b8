// Where people speak: speech, singing and music probabilities of the audio-tagging network per
// second and per step, and the speech gating of a separated voice track (decisions, gain curve).
#pragma once
#include <cstddef>
#include <functional>
#include <vector>

#include "ai/externo.h"
#include "audio/arrays.h"

namespace base { class Event; }

namespace ai {

// The network's rate (Hz); every window handed to it is 2 s long at this rate.
constexpr int HABLA_SR = 32000;
constexpr int HABLA_W = 2 * HABLA_SR;
// Speech gating: decision step, candidate score, shortest kept run, longest filled gap and the
// half-width of the gain curve's smoothing (seconds); points per second of the gain curve.
constexpr double HABLA_PASO = 0.25;
constexpr double HABLA_UMBRAL = 0.35;
constexpr double HABLA_MIN_S = 0.75;
constexpr double HABLA_HUECO_S = 0.5;
constexpr double HABLA_RAMPA_S = 0.12;
constexpr int GAN_HZ = 100;

// Reader of a mono signal: frames [a, b) at the signal's own rate as float32.
using LectorMono = std::function<std::vector<float>(size_t a, size_t b)>;
// A reader of frames [a, b) of a multichannel sample source as their channel mean.
template <class Fuente>
LectorMono lector_mono(const Fuente& V, int ch) {
    return [&V, ch](size_t a, size_t b) {
        const audio::Samples s = V[audio::rows(static_cast<long>(a), static_cast<long>(b))];
        std::vector<float> m(s.frames);
        for (size_t i = 0; i < s.frames; ++i) {
            float acc = 0.0f;
            for (int c = 0; c < ch; ++c) acc += s.at(i, c);
            m[i] = acc / static_cast<float>(ch);
        }
        return m;
    };
}

// Per-second speech (H), singing (C) and music (M) probabilities, one value per second.
struct ProbsSegundo {
    std::vector<double> H, C, M;
};
// Per-step speech (H) and singing (C) probabilities.
struct ProbsPaso {
    std::vector<double> H, C;
};

// One value per second of a signal of n frames at sr Hz (n / sr rounded half to even seconds),
// from 2-s windows around each second (the first spans 0-2 s). Loads the network first, even when
// no window follows. Progress once per batch of 32 windows; Cancelado when cancel is set; errors of
// the reader and of the network pass on.
ProbsSegundo _probs_por_segundo(const LectorMono& leer, size_t n, int sr, const base::Event* cancel = nullptr,
                                const Progreso& progreso = nullptr);
// One value per step of paso seconds (at least one), from a 2-s window centred on each step,
// zero-filled outside the signal. Progress once per batch of 32 windows.
ProbsPaso _probs_paso(const LectorMono& leer, size_t n, int sr, double paso, const base::Event* cancel = nullptr,
                      const Progreso& progreso = nullptr);

// The 2-s window of x at sr brought to 64000 samples at HABLA_SR by linear interpolation (the
// last sample held past the end); unchanged at HABLA_SR.
std::vector<float> remuestrear_ventana(const std::vector<float>& x, int sr);

// Per-step decisions (true: the voice track keeps that step): score H - 0.7 C against
// HABLA_UMBRAL, weak short runs dropped, then short gaps between kept steps filled.
std::vector<bool> decidir_habla(const std::vector<double>& H, const std::vector<double>& C, double paso = HABLA_PASO);

// The gain curve (float32 in 0..1, GAN_HZ points per second, ceil(n / sr * GAN_HZ) + 1 points)
// that keeps the speech of the voice track V (frames x channels, n frames at sr). Progress and
// cancel go to the step scan; its errors pass on.
std::vector<float> mascara_habla(const audio::Lazy& V, size_t n, int sr, const base::Event* cancel = nullptr,
                                 const Progreso& progreso = nullptr);
// The gain curve's step curve smoothed (exposed for tests): on as 0/1 per step, nf points.
std::vector<float> curva_ganancia(const std::vector<bool>& on, size_t nf);

// Gains of frames s ... e - 1 of a recording at sr, read off g by linear interpolation (ends held).
std::vector<float> _ganancia_muestras(const std::vector<float>& g, size_t s, size_t e, int sr);

}  // namespace ai
