// Fine alignment: an offset re-measured on the analysis audio by phase-transform
// cross-correlation, fingerprint score curves over every offset, and local peaks near a guess.
#pragma once
#include <optional>
#include <utility>
#include <vector>

#include "engine/fingerprint.h"

namespace engine {

// Offset of B on A's clock measured again in the middle of the overlap (window up to 24 s,
// search +-60 ms around `off`). Returns (offset, confidence): `off` moved by at most 0.05 s
// when the confidence is at least 6, else `off` unchanged; confidence 0 when nothing could be
// measured. Read errors of the audio pass through.
std::pair<double, double> refine(const SampleSource& a_raw, const SampleSource& b_raw, double off);

// For a refinement that was weak or peaked at the edge of its search (a far, reverberant source
// whose coarse offset is tens of milliseconds off): the highest peak within +-0.25 s of `off`
// over up to 48 s of the overlap, then `refine` centred on it. Returns (offset, confidence) of
// that second refinement, or (`off`, its confidence) when it is weak too.
std::pair<double, double> refine_wide(const SampleSource& a_raw, const SampleSource& b_raw, double off);

// Which of two places o1, o2 (offsets of B on A's clock) B's own sound is heard at, told window
// by window (1 s of B each): `first` windows found at o1 and missing at o2, `second` the other
// way round, `both` found at both (sound heard twice, which tells nothing). Windows that do not
// fit in A at both places, silent ones and unclear ones are not counted.
struct RepeatVotes {
    int first = 0;
    int second = 0;
    int both = 0;
};
RepeatVotes repeat_votes(const SampleSource& a_raw, const SampleSource& b_raw, double o1, double o2);

// How many of B's one-second windows that fit in A at offset `off` (B on A's clock) are heard
// there (`found`, with the confidence of a refinement) out of those measured (`tried`; silent
// windows are not measured). Windows this short keep their peak under any clock drift a device
// may have.
struct HeardWindows {
    int found = 0;
    int tried = 0;
};
HeardWindows heard_windows(const SampleSource& a_raw, const SampleSource& b_raw, double off);

// Offsets in seconds (ascending, only those with at least 5 s of overlap) of fb against fa,
// with the robust z score of each; none when fewer than 50 offsets qualify.
struct CorrCurve {
    std::vector<double> offsets;
    std::vector<double> z;
};
std::optional<CorrCurve> corr_curve(const FpView& fa, const FpView& fb);

// Best offset of fb against fa within +-win seconds of pred: (offset, z, z over the best
// score more than 0.5 s away); none when the curve is missing or the window holds < 3 offsets.
struct LocalPeak {
    double off = 0.0;
    double z = 0.0;
    double ratio = 0.0;
};
std::optional<LocalPeak> local_peak(const FpView& fa, const FpView& fb, double pred, double win);

}  // namespace engine
