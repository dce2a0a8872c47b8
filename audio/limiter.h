// Zero-delay peak limiter built on centred sliding windows, the loudness targets, and the
// one-call mastering of a sound held in memory.
#pragma once
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/arrays.h"
#include "audio/loudness.h"
#include "base/json.h"

namespace audio {

// Loudness targets in LUFS by name, in this order: "redes" -14, "web" -16, "tv" -23, "cine" -27.
extern const std::vector<std::pair<std::string, double>> OBJETIVOS;
// Target of a name; -14.0 for a name the table lacks.
double objetivo_lufs(const std::string& nombre);

// Centred sliding maximum over windows of w >= 1 values (positions i - w/2 ... i - w/2 + w - 1),
// computed with block prefix and suffix maxima; near the ends a window covers the whole first
// or last block of w values. Throws std::invalid_argument for w < 1.
std::vector<float> ventana_max(std::span<const float> a, size_t w);

// Every sample of x kept within +-10^(techo_db/20) with a gain found by centred windows (no
// delay, same shape, float32); the gain never exceeds 1 and is the same for all channels of a
// frame. x is in memory.
Samples limitar(const Samples& x, double sr, double techo_db = -1.0, double ataque_ms = 5.0,
                double suelta_ms = 80.0);

struct Masterizado {
    Samples y;
    Sonoridad antes, despues;
    double ganancia_db = 0.0;  // the first, clamped gain only
    double objetivo = -14.0;   // the target used, LUFS
    // {"antes", "despues", "ganancia_db", "objetivo"} in this order.
    base::json informe() const;
};

// Brings x to the target (a name of OBJETIVOS, or a number in LUFS) and limits it to techo_db:
// one clamped gain (-30 ... 30 dB), then up to three upward corrections while short of the
// target by 0.2 dB or more, each at most 6 dB.
Masterizado masterizar(const Samples& x, double sr, const std::variant<std::string, double>& objetivo = std::string("redes"),
                       double techo_db = -1.0);

}  // namespace audio
