/*
 * Measures how the offset between a recording and its clips changes over time, fits a line to it,
 * and stretches audio by a constant factor. Each clip's overlap with the recording is cut into
 * segments, which threads measure by correlating short blocks; the resulting points have the form
 * the slope fit takes, one list per clip. Clip spectra can be kept between calls in a store shared
 * by the threads, guarded by a mutex and limited by a byte budget. The stretching half is
 * independent of the measuring: it interpolates linearly, either into a whole buffer or on demand
 * behind a sample source.
 */
#include "engine/drift.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>

#include "base/fft.h"
#include "base/numbers.h"
#include "base/threads.h"
#include "engine/compare.h"
#include "engine/peak.h"

namespace engine {

namespace {

// Number of steps of `step` from a that start below b - step + 1e-9 (none when not positive).
long step_count(double a, double b, double step) {
    // The 1e-9 lets a last step that ends exactly at b count: from 0 to 180 by 60,
    // ceil(120.000000001 / 60) is 3, where a bare 120 / 60 would give 2. A remainder shorter than
    // a step is dropped, so 0 to 179 gives 2.
    const double c = std::ceil((b - step + 1e-9 - a) / step);
    return c > 0 ? static_cast<long>(c) : 0;
}

}  // namespace

// Returns shared ownership of constant bins, so the caller can go on reading them after the lock
// is released. The transform length is part of the key because it sets what frequency a bin stands
// for.
std::shared_ptr<const BlockSpectra::Bins> BlockSpectra::find(long start, size_t n) const {
    std::lock_guard<std::mutex> g(m_);
    const auto it = kept_.find({start, n});
    return it == kept_.end() ? nullptr : it->second;
}

// Reserves the bytes before storing and gives them back when they do not fit. During that moment
// another thread may see too little budget and be turned away as well, which only costs it a
// repeated transform later.
void BlockSpectra::keep(long start, size_t n, Bins bins) {
    const int64_t bytes = static_cast<int64_t>(bins.size() * sizeof(bins[0]));
    if (budget_->fetch_sub(bytes) < bytes) {
        budget_->fetch_add(bytes);
        return;
    }
    auto p = std::make_shared<const Bins>(std::move(bins));
    std::lock_guard<std::mutex> g(m_);
    // Two threads can miss the same block and both transform it; the first to arrive is kept and
    // the other returns its reservation.
    if (!kept_.emplace(std::make_pair(start, n), std::move(p)).second) budget_->fetch_add(bytes);
}

// Offset of the recording against the clip, in seconds, over clip times u0 to u1, with the score
// of its peak. Each usable block gives a correlation over the lags around guess; these are summed,
// smoothed and searched for one peak. Returns nothing when no block could be used.
std::optional<std::pair<double, double>> seg_offset(const SampleSource& rec_raw, const SampleSource& clip_raw,
                                                    double guess, double u0, double u1, double blk, double search,
                                                    BlockSpectra* spectra) {
    const long n = static_cast<long>(blk * SR);
    const long pad = static_cast<long>(search * SR);
    const long blocks = step_count(u0, u1, blk);
    // Lags run from -pad to +pad, and index pad means that guess was exact: a pad of 100 gives 201
    // lags with the centre at 100.
    const size_t lags = static_cast<size_t>(2 * pad + 1);
    std::vector<double> acc;
    // Spectra and the head of each block's correlation, reused from block to block.
    std::vector<std::complex<double>> A, B;
    std::vector<double> head(lags);
    for (long m = 0; m < blocks; ++m) {
        const double s0 = u0 + static_cast<double>(m) * blk;
        const long i = static_cast<long>(s0 * SR);
        // The clip's n samples against the recording's n + 2 * pad need this length for the
        // circular correlation not to wrap one lag onto another.
        const size_t N = next_fast(static_cast<size_t>(2 * n + 2 * pad));
        // The clip's block is the same in every pass and round: its band is transformed once.
        // A block kept was read whole and had sound, so it is not read again.
        const std::shared_ptr<const BlockSpectra::Bins> kept = spectra ? spectra->find(i, N) : nullptr;
        std::vector<float> bf;
        double mean = 0.0;
        if (!kept) {
            bf = clip_raw.read(i, i + n);
            // A short read means the clip ends inside this block.
            if (static_cast<long>(bf.size()) < n) continue;
            for (float v : bf) mean += static_cast<double>(v);
            mean /= static_cast<double>(n);
            double var = 0.0;
            for (float v : bf) {
                const double d = static_cast<double>(v) - mean;
                var += d * d;
            }
            // Nearly silent blocks are left out: the whitening below gives each bin equal weight,
            // so their noise would count as much as sound.
            if (std::sqrt(var / static_cast<double>(n)) < 1e-5) continue;
        }
        // The window starts pad samples before the guessed position, which makes lag 0 of the
        // correlation the earliest offset searched.
        const long r0 = static_cast<long>(base::round_half_even((guess + s0) * SR)) - pad;
        // The window must lie wholly inside the recording, margins included, or the lags of this
        // block would not line up with the others in acc.
        if (r0 < 0 || r0 + n + 2 * pad > static_cast<long>(rec_raw.n)) continue;
        const std::vector<float> af = rec_raw.read(r0, r0 + n + 2 * pad);
        double am = 0.0;
        for (float v : af) am += static_cast<double>(v);
        am /= static_cast<double>(af.size());
        const size_t bins = N / 2 + 1;
        // Only the bins of the 150-1500 Hz band are filled; the loop starts one bin below the
        // band's estimated edge and stops one above it, and the test on f itself decides.
        const double per_bin = SR / static_cast<double>(N);
        // With bins 0.5 Hz apart, k0 is 299 and k1 is 3002, one past the last bin visited. Both
        // depend on N alone, so bins kept under the same N fit back at the same place.
        const size_t k0 = static_cast<size_t>(std::max(0.0, std::floor(150.0 / per_bin) - 1.0));
        const size_t k1 = std::min(bins, static_cast<size_t>(std::ceil(1500.0 / per_bin)) + 2);
        A.resize(bins);
        B.resize(bins);
        base::rfft_with(N, [&](double* in) {
            for (size_t j = 0; j < af.size(); ++j) in[j] = static_cast<double>(af[j]) - am;
            std::fill(in + af.size(), in + N, 0.0);
        }, A.data());
        // Outside k0 to k1, B may still hold an earlier block's values; nothing below reads them.
        if (kept) {
            std::copy(kept->begin(), kept->end(), B.begin() + static_cast<long>(k0));
        } else {
            base::rfft_with(N, [&](double* in) {
                for (size_t j = 0; j < bf.size(); ++j) in[j] = static_cast<double>(bf[j]) - mean;
                std::fill(in + bf.size(), in + N, 0.0);
            }, B.data());
            if (spectra && k1 > k0)
                spectra->keep(i, N,
                              BlockSpectra::Bins(B.begin() + static_cast<long>(k0), B.begin() + static_cast<long>(k1)));
        }
        base::irfft_head(N, [&](std::complex<double>* G) {
            std::fill(G, G + bins, std::complex<double>(0.0, 0.0));
            for (size_t k = k0; k < k1; ++k) {
                const double f = static_cast<double>(k) * SR / static_cast<double>(N);
                if (f < 150.0 || f > 1500.0) continue;
                // Plain complex arithmetic: std::abs (hypot) and the checked complex product cost
                // more than the whole transform here.
                const double ar = A[k].real(), ai = A[k].imag(), br = B[k].real(), bi = B[k].imag();
                // A times the conjugate of B, scaled to length one so that only phase counts and
                // loud frequencies do not dominate: (3, 4) becomes (0.6, 0.8). The 1e-12 avoids
                // dividing by zero in an empty bin.
                const double gr = ar * br + ai * bi, gi = ai * br - ar * bi;
                const double mag = std::sqrt(gr * gr + gi * gi) + 1e-12;
                G[k] = {gr / mag, gi / mag};
            }
        }, lags, head.data());
        // The true lag falls at the same index in each block and adds up, while chance peaks
        // scatter.
        if (acc.empty()) acc = head;
        else
            for (size_t j = 0; j < lags; ++j) acc[j] += head[j];
    }
    if (acc.empty()) return std::nullopt;

    const long L = static_cast<long>(lags);
    std::vector<double> e(lags);
    // Averages magnitudes over 17 lags, so a peak of either sign counts. The divisor stays 17 at
    // the ends, where fewer lags exist: index 0 sums only 9, which lowers the edges.
    for (long j = 0; j < L; ++j) {
        double s = 0.0;
        for (long t = j - 8; t <= j + 8; ++t)
            if (t >= 0 && t < L) s += std::abs(acc[static_cast<size_t>(t)]);
        e[static_cast<size_t>(j)] = s / 17.0;
    }
    const PeakScore peak = peak_score(e, 1e-12);
    const size_t k = peak.k;
    // The peak index plus its fraction is measured from the centre: with pad 100, k 103 and frac
    // 0.25 the result is guess + 3.25 / SR.
    const double frac = parabolic_offset(e, k);
    return std::make_pair(guess + (static_cast<double>(k) + frac - static_cast<double>(pad)) / SR, peak.z(e[k]));
}

std::vector<std::vector<DriftPoint>> drift_points_many(const SampleSource& rec_raw, const std::vector<DriftClip>& clips,
                                                       double slope, double seg, double search, size_t workers) {
    struct Span {
        double lo = 0.0;
        size_t first = 0;  // index of the clip's first segment among all
        size_t count = 0;
    };
    std::vector<Span> spans(clips.size());
    size_t total = 0;
    for (size_t c = 0; c < clips.size(); ++c) {
        const DriftClip& dc = clips[c];
        const double dur = static_cast<double>(dc.audio->n) / SR;
        // The overlap in clip time, 0.2 s inside both ends. With off -10, a 300 s clip and a 200 s
        // recording it runs from 10.2 to 209.8, which holds three segments of 60 s; without
        // overlap the count is 0.
        const double lo = std::max(0.0, -dc.off) + 0.2;
        const double hi = std::min(dur, static_cast<double>(rec_raw.n) / SR - dc.off) - 0.2;
        spans[c] = {lo, total, static_cast<size_t>(step_count(lo, hi, seg))};
        total += spans[c].count;
    }
    // Each segment's measurement lands in its own slot, so the points come out in segment order
    // whatever order the threads finish in; the clips' segments share the threads, so none waits
    // for the slowest clip.
    std::vector<size_t> owner(total);
    // Maps each task number back to its clip, since the threads see one flat list of segments.
    for (size_t c = 0; c < clips.size(); ++c)
        std::fill(owner.begin() + static_cast<long>(spans[c].first),
                  owner.begin() + static_cast<long>(spans[c].first + spans[c].count), c);
    std::vector<std::optional<std::pair<double, double>>> found(total);
    base::parallel_for(total, std::max<size_t>(1, workers), [&](size_t t) {
        const size_t c = owner[t];
        const DriftClip& dc = clips[c];
        const double u0 = spans[c].lo + static_cast<double>(t - spans[c].first) * seg;
        // Predicts the offset at the middle of the segment, so that drift does not carry late
        // segments out of the search range: off 2, slope 0.0001, u0 100 and seg 60 give 2.013.
        const double g = dc.off + slope * (u0 + seg / 2.0);
        found[t] = seg_offset(rec_raw, *dc.audio, g, u0, u0 + seg, 3.0, search, dc.spectra);
    });
    std::vector<std::vector<DriftPoint>> out(clips.size());
    for (size_t c = 0; c < clips.size(); ++c)
        for (size_t m = 0; m < spans[c].count; ++m) {
            const auto& r = found[spans[c].first + m];
            // Segments without a result or with a score below 8 are dropped, so a clip's list may
            // have gaps or be empty, but out keeps one list per clip in the order given.
            if (r && r->second >= 8.0) out[c].push_back({spans[c].lo + static_cast<double>(m) * seg + seg / 2.0, r->first});
        }
    return out;
}

std::vector<DriftPoint> drift_points_seg(const SampleSource& rec_raw, const SampleSource& clip_raw, double off,
                                         double slope, double seg, double search, size_t workers,
                                         BlockSpectra* spectra) {
    // The result has one list per clip, so element 0 exists even when no point was found.
    return std::move(drift_points_many(rec_raw, {{&clip_raw, off, spectra}}, slope, seg, search, workers)[0]);
}

// Fits one slope shared by all series, with an intercept for each. A weighted median of pairwise
// slopes gives a start that outliers hardly move; three rounds of dropping points off the line and
// refitting by least squares then refine it.
std::optional<SlopeFit> fit_slope(const std::vector<std::vector<DriftPoint>>& series, double tol) {
    std::vector<double> slopes, weights;
    for (const auto& s : series)
        for (size_t i = 0; i < s.size(); ++i)
            for (size_t j = i + 1; j < s.size(); ++j) {
                const double du = s[j].u - s[i].u;
                // Close pairs turn small errors into large slopes: 1 ms is 0.0005 over 2 s but
                // about 0.000017 over 60 s. Points must be in ascending u, as drift_points_many
                // gives them, because a negative du is skipped too.
                if (du >= 5.0) {
                    slopes.push_back((s[j].offset - s[i].offset) / du);
                    weights.push_back(du);
                }
            }
    if (slopes.empty()) return std::nullopt;
    // Weighted median: first slope, in ascending order, where the running weight reaches half.
    std::vector<size_t> order = base::argsort(slopes);
    // Longer pairs weigh more: ascending slopes with weights 10, 20 and 60 have half at 45, which
    // the running sum reaches at the third.
    double total = 0.0;
    for (double w : weights) total += w;
    double slope = slopes[order.back()];
    double cw = 0.0;
    for (size_t idx : order) {
        cw += weights[idx];
        if (cw >= total / 2.0) {
            slope = slopes[idx];
            break;
        }
    }

    std::vector<std::vector<DriftPoint>> clean;
    double den = 0.0;
    int npts = 0;
    // Each pass filters the full series again with the newest slope, so a point rejected by a poor
    // early slope can come back.
    for (int pass = 0; pass < 3; ++pass) {
        clean.assign(series.size(), {});
        for (size_t si = 0; si < series.size(); ++si) {
            const auto& s = series[si];
            if (s.empty()) continue;
            std::vector<double> b(s.size());
            for (size_t i = 0; i < s.size(); ++i) b[i] = s[i].offset - slope * s[i].u;
            // The median keeps a few wrong offsets from pulling the intercept and so rejecting the
            // good points.
            const double b0 = base::median(b);
            for (const DriftPoint& p : s)
                if (std::abs(p.offset - (b0 + slope * p.u)) < tol) clean[si].push_back(p);
        }
        double num = 0.0;
        den = 0.0;
        npts = 0;
        for (const auto& c : clean) {
            // A lone point says nothing about slope once its own mean is removed, so it does not
            // count towards npts.
            if (c.size() < 2) continue;
            double um = 0.0, om = 0.0;
            for (const DriftPoint& p : c) {
                um += p.u;
                om += p.offset;
            }
            um /= static_cast<double>(c.size());
            om /= static_cast<double>(c.size());
            for (const DriftPoint& p : c) {
                num += (p.u - um) * (p.offset - om);
                den += (p.u - um) * (p.u - um);
            }
            npts += static_cast<int>(c.size());
        }
        // Needs enough spread in time as well as enough points, and keeps den above zero for the
        // division. Four points at 0, 10, 20 and 30 s give 500 and pass; at 0, 8, 16 and 24 s they
        // give 320 and are refused.
        if (den < 400.0 || npts < 4) return std::nullopt;
        slope = num / den;
    }

    SlopeFit fit;
    fit.slope = slope;
    fit.npts = npts;
    std::vector<double> res_all;
    int lists = 0;
    for (const auto& c : clean) {
        // An empty entry keeps inter aligned with the order of the input series.
        if (c.empty()) {
            fit.inter.push_back(std::nullopt);
            continue;
        }
        ++lists;
        double bb = 0.0;
        for (const DriftPoint& p : c) bb += p.offset - slope * p.u;
        bb /= static_cast<double>(c.size());
        fit.inter.push_back(bb);
        for (const DriftPoint& p : c) res_all.push_back(p.offset - (bb + slope * p.u));
    }
    // Each list uses up one degree of freedom for its intercept and the slope one more: 12 points
    // in 2 lists leave 9.
    const int dof = std::max(1, static_cast<int>(res_all.size()) - lists - 1);
    double sd = 1.0;
    if (!res_all.empty()) {
        double ss = 0.0;
        for (double r : res_all) ss += r * r;
        sd = std::sqrt(ss / dof);
    }
    // Standard error of a least-squares slope: a residual spread of 0.001 s with den 2500 gives
    // 0.00002.
    fit.err = sd / std::sqrt(den);
    return fit;
}

size_t warped_length(size_t len, double k) { return static_cast<size_t>(static_cast<double>(len) / k); }

// Writes output samples s0 to s1 - 1 to out, starting at out[0]. Positions come from the absolute
// index s, not from a running sum, so a range cut into pieces gives the same samples as one call.
void warp_range(const float* x, size_t len, double k, size_t s0, size_t s1, float* out) {
    if (s1 <= s0 || len == 0) return;
    // A single sample has no neighbour to interpolate with, so it is repeated.
    if (len < 2) {
        std::fill(out, out + (s1 - s0), x[0]);
        return;
    }
    // The highest index that still has a right-hand neighbour: with 10 samples it is 8, and t = 9
    // is then reached as i = 8 with weight 1, which is x[9].
    const long last = static_cast<long>(len) - 2;
    for (size_t s = s0; s < s1; ++s) {
        const double t = static_cast<double>(s) * k;
        // t is never negative, so truncation is the floor.
        const long i = std::min(static_cast<long>(t), last);
        const float w = static_cast<float>(t - static_cast<double>(i));
        out[s - s0] = x[static_cast<size_t>(i)] * (1.0f - w) + x[static_cast<size_t>(i) + 1] * w;
    }
}

std::vector<float> warp_audio(const std::vector<float>& x, double k, size_t workers) {
    constexpr size_t CH = 2000000;
    const size_t n = warped_length(x.size(), k);
    std::vector<float> y(n);
    // Rounded up so that the tail gets its own chunk: 5000000 samples make three, the last of
    // 1000000. Chunks write to separate parts of y, so the threads need no lock.
    base::parallel_for((n + CH - 1) / CH, std::max<size_t>(1, workers), [&](size_t c) {
        const size_t s0 = c * CH;
        warp_range(x.data(), x.size(), k, s0, std::min(n, s0 + CH), y.data() + s0);
    });
    return y;
}

// Presents the stretched audio as a source that computes samples when they are read. Reads are
// clipped to the available range and may return fewer samples than asked, which seg_offset
// recognises by the length. With piece 0 nothing is kept and each read interpolates anew.
SampleSource warped_source(HeldSamples x, double k, size_t piece) {
    const size_t n = warped_length(x.size, k);
    if (piece == 0)
        return {n, [x, k, n](long a, long b) {
                    const long len = static_cast<long>(n);
                    a = std::clamp(a, 0L, len);
                    b = std::clamp(b, 0L, len);
                    std::vector<float> out(b > a ? static_cast<size_t>(b - a) : 0);
                    warp_range(x.data, x.size, k, static_cast<size_t>(a), static_cast<size_t>(std::max(a, b)),
                               out.data());
                    return out;
                }};
    // Each piece is warped once, by the first read that needs it; later reads copy it.
    struct Kept {
        std::vector<std::unique_ptr<float[]>> pieces;
        std::unique_ptr<std::once_flag[]> once;
    };
    // Rounded up: 10 samples in pieces of 4 take 3, the last holding 2.
    const size_t count = (n + piece - 1) / piece;
    auto kept = std::make_shared<Kept>();
    // Sized once here and never resized, so threads can fill different entries at the same time.
    // The reader holds this through a shared pointer, so its copies use the same pieces.
    kept->pieces.resize(count);
    kept->once = std::make_unique<std::once_flag[]>(count);
    return {n, [x, k, n, piece, kept](long a, long b) {
                const long len = static_cast<long>(n);
                a = std::clamp(a, 0L, len);
                b = std::clamp(b, 0L, len);
                if (b <= a) return std::vector<float>{};
                std::vector<float> out(static_cast<size_t>(b - a));
                const auto lo = static_cast<size_t>(a), hi = static_cast<size_t>(b);
                for (size_t p = lo / piece; p * piece < hi; ++p) {
                    const size_t p0 = p * piece, p1 = std::min(n, p0 + piece);
                    // Other readers of the same piece wait here until it is filled and then see
                    // its data; if the allocation throws, the flag stays unset and a later read
                    // tries again.
                    std::call_once(kept->once[p], [&] {
                        kept->pieces[p] = std::make_unique<float[]>(p1 - p0);
                        warp_range(x.data, x.size, k, p0, p1, kept->pieces[p].get());
                    });
                    // Copies the part of this piece that was asked for: a read of 3 to 9 with
                    // pieces of 4 takes 3 to 4, 4 to 8 and 8 to 9, placed at 0, 1 and 5 in out.
                    const size_t s0 = std::max(lo, p0), s1 = std::min(hi, p1);
                    std::copy(kept->pieces[p].get() + (s0 - p0), kept->pieces[p].get() + (s1 - p0), out.data() + (s0 - lo));
                }
                return out;
            }};
}

}  // namespace engine
