/*
 * Turns two fingerprints into a scored correlation curve. The run of admissible lags is fixed
 * first, then one value is computed per lag, so index i of the curve stands for lag run.first + i,
 * and the peak functions work on those indexes.
 */
#include "engine/peak.h"

#include <cmath>

#include "engine/compare.h"

namespace engine {

std::optional<LagRun> admissible_lags(long La, long Lb, long need, long min_count) {
    if (La < 1 || Lb < 1) return std::nullopt;
    LagRun r;
    r.La = La;
    r.Lb = Lb;
    // For La = 5 and Lb = 3 the lags start as -2..4; need = 3 trims them to 0..2.
    r.first = -(Lb - 1);
    r.last = La - 1;
    // The overlap rises, stays, then falls with the lag: the admissible lags are one run, found
    // before paying for the transform.
    while (r.first <= r.last && r.overlap(r.first) < need) ++r.first;
    while (r.last >= r.first && r.overlap(r.last) < need) --r.last;
    if (r.first > r.last || r.last - r.first + 1 < min_count) return std::nullopt;
    return r;
}

std::vector<double> scaled_correlation(const FpView& fa, const FpView& fb, const LagRun& run,
                                       std::vector<double>* raw) {
    const size_t n = next_fast(static_cast<size_t>(run.La + run.Lb));
    const std::vector<double> c = xcorr(fa, fb, n);
    const size_t m = run.size();
    std::vector<double> sig(m);
    if (raw) raw->resize(m);
    for (size_t i = 0; i < m; ++i) {
        const long lag = run.first + static_cast<long>(i);
        // Negative lags are read from the end of the circular result: with n = 8, lag -2 is at
        // index 6.
        const size_t idx = lag >= 0 ? static_cast<size_t>(lag) : n - static_cast<size_t>(-lag);
        if (raw) (*raw)[i] = c[idx];
        sig[i] = c[idx] / std::sqrt(NB * static_cast<double>(run.overlap(lag)));
    }
    return sig;
}

size_t first_peak(const std::vector<double>& y) {
    size_t k = 0;
    for (size_t i = 1; i < y.size(); ++i)
        if (y[i] > y[k]) k = i;
    return k;
}

PeakScore peak_score(const std::vector<double>& y, double eps) {
    PeakScore s;
    s.k = first_peak(y);
    std::vector<double> tmp = y;
    s.med = median_inplace(tmp);
    for (size_t i = 0; i < y.size(); ++i) tmp[i] = std::abs(y[i] - s.med);
    s.scale = 1.4826 * median_inplace(tmp) + eps;
    return s;
}

double parabolic_offset(const std::vector<double>& y, size_t k) {
    if (k == 0 || k + 1 >= y.size()) return 0.0;
    const double y0 = y[k - 1], y1 = y[k], y2 = y[k + 1];
    const double den = y0 - 2.0 * y1 + y2;
    // Values 1, 3, 2 give den = -3 and an offset of about 0.17, towards the higher neighbour.
    return den < 0.0 ? std::clamp(0.5 * (y0 - y2) / den, -0.5, 0.5) : 0.0;
}

}  // namespace engine
