// Rescue by chunks: when the whole-clip comparison of a pair gives no clear peak, three
// 10-second chunks of the shorter clip are matched against the longer one.
#pragma once
#include <optional>

#include "engine/compare.h"

namespace engine {

// Match record {off, z, ratio 2.0, rho 0.0, overlap 0.0, trozos true} of fb against fa when
// two chunks agree, or one chunk matches clearly where the whole-clip curve also peaks; none
// otherwise (also for a shorter clip under 1.8 chunks).
std::optional<Match> rescate_por_trozos(const Fingerprint& fa, const Fingerprint& fb,
                                        double seg_s = 10.0);

}  // namespace engine
