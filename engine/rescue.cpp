/*
 * Finds the offset between two fingerprints by matching up to three chunks of the shorter one, at
 * its start, middle and end, against the whole longer one. Each good match is turned into an
 * offset for the whole clip, so chunks can be compared as votes. Two agreeing votes settle it; a
 * lone one needs support from the whole-clip curve.
 */
#include "engine/rescue.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "engine/align.h"

namespace engine {

std::optional<Match> rescate_por_trozos(const Fingerprint& fa, const Fingerprint& fb, double seg_s) {
    const bool swap = fa.n < fb.n;
    const Fingerprint& big = swap ? fb : fa;
    const Fingerprint& small = swap ? fa : fb;
    const long L = static_cast<long>(small.n);
    const long S = static_cast<long>(seg_s * ENV_RATE);
    // With chunks of 10 s the shorter clip needs about 18 s, so the three chunks may overlap but
    // still cover different parts.
    if (S <= 0 || L < static_cast<long>(1.8 * static_cast<double>(S))) return std::nullopt;

    std::vector<long> starts{0, (L - S) / 2, L - S};
    std::sort(starts.begin(), starts.end());
    // A repeated start would let one chunk agree with itself and pass as two votes.
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

    std::vector<std::pair<double, Match>> hits;
    const FpView bigv = view_of(big);
    for (long s0 : starts) {
        const std::optional<Match> r =
            compare(bigv, view_of(small, static_cast<size_t>(s0), static_cast<size_t>(S)));
        // A chunk taken 10 s into the shorter clip and found at 35 s puts that clip's start at 25
        // s.
        if (r && r->z >= Z_MIN && r->ratio >= RATIO_MIN)
            hits.emplace_back(r->off - static_cast<double>(s0) / ENV_RATE, *r);
    }
    if (hits.empty()) return std::nullopt;

    const std::optional<CorrCurve> full = corr_curve(bigv, view_of(small));
    double full_max = 0.0;
    if (full) full_max = *std::max_element(full->z.begin(), full->z.end());

    bool found = false;
    double best_off = 0.0, best_z = 0.0;
    for (const auto& [off, r] : hits) {
        int agree = 0;
        double zmax = 0.0;
        for (const auto& [o2, r2] : hits) {
            // A hit also meets itself here, so agree is at least 1 and a count of 2 means another
            // chunk lies within 0.05 s.
            if (std::abs(o2 - off) < 0.05) {
                zmax = agree == 0 ? r2.z : std::max(zmax, r2.z);
                ++agree;
            }
        }
        if (agree >= 2) {
            found = true;
            best_off = off;
            best_z = zmax;
            break;
        }
        if (full) {
            size_t k = 0;
            for (size_t i = 1; i < full->offsets.size(); ++i)
                if (std::abs(full->offsets[i] - off) < std::abs(full->offsets[k] - off)) k = i;
            // The single-chunk route does not stop the loop, so a later agreeing pair still
            // replaces its result.
            if (std::abs(full->offsets[k] - off) < 0.03 && full->z[k] >= full_max - 1.0 && r.ratio >= 2.0) {
                found = true;
                best_off = off;
                best_z = r.z;
            }
        }
    }
    if (!found) return std::nullopt;
    Match out;
    // The offset was measured against the longer clip; when the roles were swapped, its sign is
    // turned to give fb against fa.
    out.off = swap ? -best_off : best_off;
    out.z = best_z;
    out.ratio = 2.0;
    out.rho = 0.0;
    out.overlap = 0.0;
    out.trozos = true;
    return out;
}

}  // namespace engine
