// Reading a correlation curve: the run of lags two clips overlap enough at, the curve scaled to
// noise units, and its peak with a robust score (median and MAD) and a sub-sample refinement.
#pragma once
#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "engine/fingerprint.h"

namespace engine {

// The lags of clip B against clip A (B starts `lag` frames into A) from first to last, all of
// them admissible; La and Lb are the clips' lengths in frames.
struct LagRun {
    long La = 0, Lb = 0;
    long first = 0, last = -1;
    // Frames the two clips share at lag.
    long overlap(long lag) const { return std::min(La, lag + Lb) - std::max(0L, lag); }
    size_t size() const { return static_cast<size_t>(last - first + 1); }
};

// The run of lags at which the clips overlap by at least need frames (they form one run), or
// none when fewer than min_count lags qualify.
std::optional<LagRun> admissible_lags(long La, long Lb, long need, long min_count);

// The band-summed cross-correlation of fb against fa at every lag of run, each value divided
// by sqrt(NB × overlap) (noise units); raw, when given, receives the undivided sums.
std::vector<double> scaled_correlation(const FpView& fa, const FpView& fb, const LagRun& run,
                                       std::vector<double>* raw = nullptr);

// The peak of a curve: index of its first highest value, the curve's median and its robust
// spread 1.4826 × MAD + eps, by which z() scores a value.
struct PeakScore {
    size_t k = 0;
    double med = 0.0;
    double scale = 1.0;
    double z(double v) const { return (v - med) / scale; }
};
// Score of y (non-empty); eps keeps a flat curve's scale above zero.
PeakScore peak_score(const std::vector<double>& y, double eps);
// Index of the first highest value of y (non-empty).
size_t first_peak(const std::vector<double>& y);

// Sub-sample place of the peak at k from the parabola through it and its neighbours, within
// -0.5..0.5; 0 at either end of y or where the three values do not bend down.
double parabolic_offset(const std::vector<double>& y, size_t k);

}  // namespace engine
