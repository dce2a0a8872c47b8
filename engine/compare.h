// Pairwise comparison of two clips' fingerprints by band-summed cross-correlation over every
// offset, and the acceptance test that decides whether a match can be trusted.
#pragma once
#include <cstddef>
#include <optional>
#include <vector>

#include "engine/fingerprint.h"

namespace engine {

constexpr double MIN_OVERLAP_S = 8.0;
constexpr double Z_MIN = 12.0;
constexpr double RATIO_MIN = 1.18;
constexpr double Z_MIN_CLARO = 8.5;
constexpr double RATIO_CLARO = 1.8;

// Where clip B starts on clip A's clock (`off`, seconds, positive when B starts later), how
// clearly (`z`, `ratio`), the correlation there (`rho`) and the overlap in seconds. `trozos`
// marks a record found by the rescue by chunks. `rival_off` and `rival_z`: the best offset more
// than 0.5 s from `off` and its score (none when there is no such offset); two close scores far
// apart are what sound heard twice (the same music played twice) looks like; `repeat` marks a
// record whose place was chosen between two such offsets by the sound heard only once; `weak`
// one whose offset could not be refined on the audio, even by a second, wider search.
struct Match {
    double off = 0.0;
    double z = 0.0;
    double ratio = 0.0;
    double rho = 0.0;
    double overlap = 0.0;
    bool trozos = false;
    std::optional<double> rival_off;
    double rival_z = 0.0;
    bool repeat = false;
    bool weak = false;
};

// Smallest power of two p >= n (1 for n <= 1), or 3p/4 when that is still >= n.
size_t next_fast(size_t n);

// Band-summed circular cross-correlation of length n: c[i] = sum_b sum_t fa[b][(t+i) mod n] *
// fb[b][t], both rows zero beyond their ends. Index i is lag i, index n - m lag -m.
std::vector<double> xcorr(const FpView& fa, const FpView& fb, size_t n);

// Match record of fingerprint fb against fa, or none when fewer than 20 lags overlap enough
// (8 s, or 80 % of the shorter clip but never under 5 s).
std::optional<Match> compare(const FpView& fa, const FpView& fb);
inline std::optional<Match> compare(const Fingerprint& fa, const Fingerprint& fb) {
    return compare(view_of(fa), view_of(fb));
}

// True for a normal match (z >= Z_MIN, ratio >= RATIO_MIN) or a clear one (z >= Z_MIN_CLARO,
// ratio >= RATIO_CLARO); false for none.
bool acepta(const std::optional<Match>& r);

// Median (mean of the middle two for an even count) of v, which is reordered; v non-empty.
double median_inplace(std::vector<double>& v);

}  // namespace engine
