// Clock-drift mathematics: offsets of a clip's stretches inside a long recording measured by
// summed phase-transform correlation, a common slope fitted through such measurements, and
// resampling by a clock factor.
#pragma once
#include <atomic>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/fingerprint.h"

namespace engine {

// One measurement: clip time u (s, middle of the segment) and the offset there (s): a sound
// heard at clip time u is heard in the recording at u + offset.
struct DriftPoint {
    double u = 0.0;
    double offset = 0.0;
    bool operator==(const DriftPoint&) const = default;
};

// A clip's block spectra in the measuring band, kept from one measurement of the clip to the next
// (the measuring passes and rounds transform the same blocks of the clip again) while the shared
// byte budget lasts. Keyed by the block's first sample and the transform length; safe to use
// from several threads. The measurements do not depend on what is kept.
class BlockSpectra {
public:
    using Bins = std::vector<std::complex<double>>;
    explicit BlockSpectra(std::shared_ptr<std::atomic<int64_t>> budget) : budget_(std::move(budget)) {}
    std::shared_ptr<const Bins> find(long start, size_t n) const;
    void keep(long start, size_t n, Bins bins);

private:
    std::shared_ptr<std::atomic<int64_t>> budget_;
    mutable std::mutex m_;
    std::map<std::pair<long, size_t>, std::shared_ptr<const Bins>> kept_;
};

// The cameras' kept block spectra by camera id: the narrow passes' (reused twice a round) and the
// coarse pass's (reused once a round), each within its own budget so that the coarse ones never
// crowd out the others.
struct KeptSpectra {
    std::map<int, std::shared_ptr<BlockSpectra>> narrow, coarse;
};

// Offset of the clip's stretch [u0, u1) inside the recording, searched +-search s around guess,
// from 3-s blocks whose correlations are added; (offset, quality as a robust z score), or none
// when no block could be measured.
std::optional<std::pair<double, double>> seg_offset(const SampleSource& rec_raw, const SampleSource& clip_raw,
                                                    double guess, double u0, double u1, double blk = 3.0,
                                                    double search = 0.12, BlockSpectra* spectra = nullptr);

// The reliable points (quality >= 8) of the clip's overlap with the recording, one per segment
// of `seg` s, each searched around off + slope * (segment middle). Segments are measured on
// `workers` threads (the sources must allow reads from several threads); the result does not
// depend on it.
std::vector<DriftPoint> drift_points_seg(const SampleSource& rec_raw, const SampleSource& clip_raw, double off,
                                         double slope = 0.0, double seg = 6.0, double search = 0.12,
                                         size_t workers = 1, BlockSpectra* spectra = nullptr);

// One clip of drift_points_many: its analysis audio, the offset around which it is searched, and
// its kept block spectra (or none).
struct DriftClip {
    const SampleSource* audio = nullptr;
    double off = 0.0;
    BlockSpectra* spectra = nullptr;
};
// drift_points_seg for several clips at once, one list of points per clip, the same as measured
// one by one: all the clips' segments share the `workers` threads.
std::vector<std::vector<DriftPoint>> drift_points_many(const SampleSource& rec_raw, const std::vector<DriftClip>& clips,
                                                       double slope = 0.0, double seg = 6.0, double search = 0.12,
                                                       size_t workers = 1);

struct SlopeFit {
    double slope = 0.0;
    double err = 0.0;                          // standard error of slope
    int npts = 0;                              // points in the final fit
    std::vector<std::optional<double>> inter;  // one per series: its offset at u = 0, or none
};

// One common slope through the series (each with its own intercept), dropping points whose
// residual is not below tol; none without a pair of points 5 s apart, or when a cleaning pass
// leaves fewer than 4 points or a spread below 400 s^2.
std::optional<SlopeFit> fit_slope(const std::vector<std::vector<DriftPoint>>& series, double tol = 0.004);

// y(t) = x(k t) by linear interpolation in single precision: int(len(x) / k) samples. k > 0.
// Worked in chunks of 2000000 output samples spread over `workers` threads; the result does
// not depend on it.
std::vector<float> warp_audio(const std::vector<float>& x, double k, size_t workers = 1);
// The length of warp_audio(x, k) for len(x) == len, and its samples [s0, s1) (s1 <= that length)
// written to out: the same values as the whole warp.
size_t warped_length(size_t len, double k);
void warp_range(const float* x, size_t len, double k, size_t s0, size_t s1, float* out);
// warp_audio(x, k) as a source whose reads are warped when asked for, so a long recording's
// warped audio never has to be held beside its own. With `piece`, for a source read many times
// over: the audio is warped in pieces of that many samples, each kept from the first read that
// needs it (only the stretches read are ever held); the same values.
SampleSource warped_source(HeldSamples x, double k, size_t piece = 0);

}  // namespace engine
