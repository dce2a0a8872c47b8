#include "engine/align.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "base/fft.h"
#include "base/numbers.h"
#include "engine/compare.h"
#include "engine/peak.h"

namespace engine {

namespace {

// A window's sound is found at a place when its confidence there reaches kVoteHigh (the least
// confidence of a refinement), and is missing there below kVoteLow (a chance peak among 961 lags
// of noise stays under about 4).
constexpr double kVoteHigh = 6.0;
constexpr double kVoteLow = 4.5;

// The second measurement's search (s each side) and longest window (s): wide enough for a
// reverberant coarse peak tens of milliseconds off, long enough for a faint direct sound, and
// short enough that several at once stay within tens of megabytes each.
constexpr double kWideSearch = 0.25;
constexpr double kWideWindow = 48.0;

struct PhatPeak {
    size_t k = 0;
    double conf = 0.0;
    double frac = 0.0;
};

// Samples [a, b) of the source as doubles with their mean removed; false when the read came
// back short.
bool read_centered(const SampleSource& s, long a, long b, std::vector<double>& out) {
    const std::vector<float> x = s.read(a, b);
    if (static_cast<long>(x.size()) != b - a) return false;
    out.resize(x.size());
    double mean = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        out[i] = x[i];
        mean += out[i];
    }
    mean /= static_cast<double>(out.size());
    for (double& v : out) v -= mean;
    return true;
}

double pstd(const std::vector<double>& v) {
    double mean = 0.0;
    for (double x : v) mean += x;
    mean /= static_cast<double>(v.size());
    double var = 0.0;
    for (double x : v) var += (x - mean) * (x - mean);
    return std::sqrt(var / static_cast<double>(v.size()));
}

// Phase-transform cross-correlation of xb (a stretch widened by pad samples at both ends)
// against xa over the lags 0..2 pad: the peak's index, its confidence (height over the median
// in standard deviations) and its sub-sample place.
PhatPeak phat_peak(std::vector<double> xa, std::vector<double> xb, long pad) {
    const size_t n = next_fast(xa.size() + xb.size());
    xa.resize(n, 0.0);
    xb.resize(n, 0.0);
    const std::vector<std::complex<double>> Fa = base::rfft(xa);
    const std::vector<std::complex<double>> Fb = base::rfft(xb);
    std::vector<std::complex<double>> G(Fa.size());
    for (size_t k = 0; k < G.size(); ++k) {
        const double f = static_cast<double>(k) * SR / static_cast<double>(n);
        if (f < 150.0 || f > 3800.0) {
            G[k] = 0.0;
            continue;
        }
        const std::complex<double> g = Fb[k] * std::conj(Fa[k]);
        G[k] = g / (std::abs(g) + 1e-12);
    }
    const std::vector<double> full = base::irfft(G, n);
    const size_t m = static_cast<size_t>(2 * pad + 1);
    std::vector<double> r(full.begin(), full.begin() + static_cast<long>(m));

    PhatPeak out;
    out.k = first_peak(r);
    std::vector<double> tmp = r;
    const double med = median_inplace(tmp);
    out.conf = (r[out.k] - med) / (pstd(r) + 1e-12);
    out.frac = parabolic_offset(r, out.k);
    return out;
}

}  // namespace

namespace {

// The phase-transform measurement in the middle of the overlap: a window of at most max_w
// seconds of A, searched +-pad samples around off; corrections larger than limit seconds or with
// a confidence under 6 are not applied.
std::pair<double, double> refine_with(const SampleSource& a_raw, const SampleSource& b_raw, double off, long pad,
                                      double max_w, double limit, bool always = false) {
    const double DA = static_cast<double>(a_raw.n) / SR;
    const double DB = static_cast<double>(b_raw.n) / SR;
    const double s = std::max(0.0, off) + 0.1;
    const double e = std::min(DA, off + DB) - 0.1;
    const double W = std::min(max_w, e - s - 2.0 * static_cast<double>(pad) / SR);
    if (W < 1.0) return {off, 0.0};
    const double c = (s + e) / 2.0;
    const long a0 = static_cast<long>((c - W / 2.0) * SR);
    const long a1 = a0 + static_cast<long>(W * SR);
    const long offs = static_cast<long>(base::round_half_even(off * SR));
    const long b0 = a0 - offs - pad, b1 = a1 - offs + pad;
    if (a0 < 0 || a1 > static_cast<long>(a_raw.n) || b0 < 0 || b1 > static_cast<long>(b_raw.n))
        return {off, 0.0};

    std::vector<double> xa, xb;
    if (!read_centered(a_raw, a0, a1, xa) || !read_centered(b_raw, b0, b1, xb)) return {off, 0.0};
    if (pstd(xa) < 1e-06 || pstd(xb) < 1e-06) return {off, 0.0};

    const PhatPeak p = phat_peak(std::move(xa), std::move(xb), pad);
    const double conf = p.conf;
    const double delta = (static_cast<double>(pad) - (static_cast<double>(p.k) + p.frac)) / SR;
    if ((conf < 6.0 && !always) || std::abs(delta) > limit) return {off, conf};
    return {off + delta, conf};
}

}  // namespace

std::pair<double, double> refine(const SampleSource& a_raw, const SampleSource& b_raw, double off) {
    return refine_with(a_raw, b_raw, off, static_cast<long>(0.06 * SR), 24.0, 0.05);
}

std::pair<double, double> refine_wide(const SampleSource& a_raw, const SampleSource& b_raw, double off) {
    const long pad = static_cast<long>(kWideSearch * SR);
    const double peak = refine_with(a_raw, b_raw, off, pad, kWideWindow, static_cast<double>(pad - 1) / SR, true).first;
    const std::pair<double, double> again = refine(a_raw, b_raw, peak);
    if (again.second < 6.0) return {off, again.second};
    return again;
}

RepeatVotes repeat_votes(const SampleSource& a_raw, const SampleSource& b_raw, double o1, double o2) {
    // One-second windows of B, half a second apart (spread wider on long clips, so a long pair
    // costs no more than a few hundred windows), each measured at both places in A.
    const long pad = static_cast<long>(0.06 * SR);
    const long W = SR;
    const long nb = static_cast<long>(b_raw.n);
    const long span = nb - W;
    RepeatVotes votes;
    if (span < 0) return votes;
    const long hop = std::max<long>(SR / 2, span / 400);
    const long o[2] = {static_cast<long>(base::round_half_even(o1 * SR)),
                       static_cast<long>(base::round_half_even(o2 * SR))};
    std::vector<double> xb, xa;
    for (long t = 0; t <= span; t += hop) {
        bool inside = true;
        for (long ok : o)
            if (ok + t - pad < 0 || ok + t + W + pad > static_cast<long>(a_raw.n)) inside = false;
        if (!inside || !read_centered(b_raw, t, t + W, xb) || pstd(xb) < 1e-06) continue;
        double conf[2] = {0.0, 0.0};
        bool ok = true;
        for (int i = 0; i < 2 && ok; ++i) {
            if (!read_centered(a_raw, o[i] + t - pad, o[i] + t + W + pad, xa) || pstd(xa) < 1e-06) {
                ok = false;
                break;
            }
            conf[i] = phat_peak(xb, xa, pad).conf;
        }
        if (!ok) continue;
        const bool high0 = conf[0] >= kVoteHigh, high1 = conf[1] >= kVoteHigh;
        if (high0 && high1) ++votes.both;
        else if (high0 && conf[1] < kVoteLow) ++votes.first;
        else if (high1 && conf[0] < kVoteLow) ++votes.second;
    }
    return votes;
}

HeardWindows heard_windows(const SampleSource& a_raw, const SampleSource& b_raw, double off) {
    // One-second windows of B as in the choice between two places, but at most about sixty
    // spread over the clip: a match heard at its place has most of them, a chance peak one or two.
    const long pad = static_cast<long>(0.06 * SR);
    const long W = SR;
    const long span = static_cast<long>(b_raw.n) - W;
    HeardWindows out;
    if (span < 0) return out;
    const long hop = std::max<long>(SR / 2, span / 60);
    const long o = static_cast<long>(base::round_half_even(off * SR));
    std::vector<double> xb, xa;
    for (long t = 0; t <= span; t += hop) {
        if (o + t - pad < 0 || o + t + W + pad > static_cast<long>(a_raw.n)) continue;
        if (!read_centered(b_raw, t, t + W, xb) || pstd(xb) < 1e-06) continue;
        if (!read_centered(a_raw, o + t - pad, o + t + W + pad, xa) || pstd(xa) < 1e-06) continue;
        ++out.tried;
        if (phat_peak(xb, xa, pad).conf >= kVoteHigh) ++out.found;
    }
    return out;
}

std::optional<CorrCurve> corr_curve(const FpView& fa, const FpView& fb) {
    const std::optional<LagRun> run =
        admissible_lags(static_cast<long>(fa.n), static_cast<long>(fb.n), static_cast<long>(5 * ENV_RATE), 50);
    if (!run) return std::nullopt;
    const std::vector<double> sig = scaled_correlation(fa, fb, *run);
    const PeakScore score = peak_score(sig, 1e-09);
    CorrCurve out;
    out.offsets.resize(sig.size());
    out.z.resize(sig.size());
    for (size_t i = 0; i < sig.size(); ++i) {
        out.offsets[i] = static_cast<double>(run->first + static_cast<long>(i)) / ENV_RATE;
        out.z[i] = score.z(sig[i]);
    }
    return out;
}

std::optional<LocalPeak> local_peak(const FpView& fa, const FpView& fb, double pred, double win) {
    const std::optional<CorrCurve> cc = corr_curve(fa, fb);
    if (!cc) return std::nullopt;
    const auto& L = cc->offsets;
    const auto& z = cc->z;
    size_t count = 0;
    long k = -1;
    for (size_t i = 0; i < L.size(); ++i) {
        if (std::abs(L[i] - pred) <= win) {
            ++count;
            if (k < 0 || z[i] > z[static_cast<size_t>(k)]) k = static_cast<long>(i);
        }
    }
    if (count < 3) return std::nullopt;
    const size_t kk = static_cast<size_t>(k);
    bool any = false;
    double sec = 0.0;
    for (size_t i = 0; i < L.size(); ++i) {
        if (std::abs(L[i] - pred) <= win && std::abs(L[i] - L[kk]) > 0.5 && (!any || z[i] > sec)) {
            sec = z[i];
            any = true;
        }
    }
    if (!any) sec = 0.0;
    return LocalPeak{L[kk], z[kk], z[kk] / std::max(sec, 1e-06)};
}

}  // namespace engine
