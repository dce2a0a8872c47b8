// The separation preview: a few short excerpts of a recording separated with the same model as the
// full job, and the plain-words verdict on whether separating voices and music will help.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "ai/externo.h"
#include "base/json.h"

namespace base { class Event; }

namespace ai {

// Excerpts per file and their length in seconds.
constexpr int VAL_MUESTRAS = 6;
constexpr double VAL_DUR = 6.0;

// 10 log10(mean of the squares + 1e-12), in double precision.
double _db(const float* x, size_t n);
inline double _db(const std::vector<float>& x) { return _db(x.data(), x.size()); }
// (share of the Hann-windowed spectral energy below 120 Hz, energy 4-10 kHz over energy 300 Hz-3 kHz).
std::pair<double, double> _bandas(const std::vector<float>& x, int sr);

// The start (seconds) of excerpt i of a recording of dur seconds (0 when unknown).
double inicio_muestra(int i, double dur);

// The verdict {nota, avisos, trozos, musica_pct, voz_pct} of excerpt measures {ss, tot, voz, mus,
// lf, hf}; without measures the fixed "mala" record. Reads nothing else.
json juzgar_separacion(const json& trozos);

// Rates src for separation (only reads it). Handed to the AI worker ("valorar") when the model
// runtime is not in this process and an add-on is installed. Unreadable or silent excerpts are
// retried later and skipped; a file without any gives the fixed "mala" record. Throws what the
// model throws, audio::Cancelado on cancel.
json valorar_separacion(const std::string& src, const Progreso& progreso = nullptr, const base::Event* cancel = nullptr);

}  // namespace ai
