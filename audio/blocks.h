// Block walks: cutting n frames into consecutive blocks, each with a read window holding a
// margin of context on both sides, so long recordings are processed in bounded memory.
#pragma once
#include <cstddef>
#include <functional>
#include <vector>

namespace audio {

constexpr double BLOQUE_S = 30.0;  // default block length of the file-level walk
constexpr double MARGEN_S = 2.0;   // default margin on each side of a block

// Block [s, e) (the frames it contributes) and its read window [a, b).
struct Bloque {
    size_t s, e, a, b;
    bool operator==(const Bloque&) const = default;
};

// The walk over n frames: B = int(bloque_s * sr), M = int(margen_s * sr); for s = 0, B, 2B, ...
// below n: e = min(n, s + B), a = max(0, s - M), b = min(n, e + M). The caller processes rows
// [a, b), keeps rows [s - a, e - a) of the result and writes them to [s, e).
// Throws base::InvalidInput when the block length truncates to 0 frames.
std::vector<Bloque> bloques(size_t n, double sr, double bloque_s = BLOQUE_S, double margen_s = MARGEN_S);

// In-memory form for one channel: fn(x) in one call when x is at most 1.5 blocks long, else fn
// applied to windows of bloque_s with 2-s margins and the cores joined. fn must return as many
// samples as it is given (else base::InvalidInput); its errors pass unchanged.
std::vector<float> por_bloques(const std::vector<float>& x,
                               const std::function<std::vector<float>(const std::vector<float>&)>& fn,
                               double sr, double bloque_s = 60.0);

}  // namespace audio
