/*
 * Finds where one fingerprint lies on another's clock and decides whether the answer is clear
 * enough. The path runs through compare(): it bounds the lags by overlap, takes a score curve over
 * them, picks the peak and its strongest distant rival, and converts indices to seconds; acepta()
 * then judges the record. The other functions are numeric helpers, and no state survives between
 * calls.
 */
#include "engine/compare.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "base/fft.h"
#include "engine/peak.h"

namespace engine {

size_t next_fast(size_t n) {
    size_t p = 1;
    while (p < n) p *= 2;
    // For n = 90, p is 128 and q = 96 suffices; for n = 100, 96 is too short and 128 is returned.
    // With p below 4, q is 0, so n = 2 gives 2.
    const size_t q = (p / 4) * 3;
    return q >= n ? q : p;
}

double median_inplace(std::vector<double>& v) {
    const size_t n = v.size();
    const size_t mid = n / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
    const double hi = v[mid];
    if (n % 2 == 1) return hi;
    // nth_element leaves nothing larger than hi before mid, so the lower middle is that half's
    // maximum: {4, 1, 3, 2} gives hi = 3, lo = 2, median 2.5.
    const double lo = *std::max_element(v.begin(), v.begin() + static_cast<long>(mid));
    return (lo + hi) / 2.0;
}

std::vector<double> xcorr(const FpView& fa, const FpView& fb, size_t n) {
    // Single precision: the scores built on these sums decide the same way as in double, and
    // the transforms move half the memory.
    std::vector<float> row(n);
    std::vector<std::complex<double>> acc;
    for (int b = 0; b < fa.nb; ++b) {
        std::fill(row.begin(), row.end(), 0.0f);
        // Rows longer than n are cut, and n below fa.n + fb.n - 1 lets lags wrap onto each other.
        std::copy_n(fa.row(b), std::min(fa.n, n), row.begin());
        const std::vector<std::complex<float>> A = base::rfft(row.data(), n);
        std::fill(row.begin(), row.end(), 0.0f);
        std::copy_n(fb.row(b), std::min(fb.n, n), row.begin());
        const std::vector<std::complex<float>> B = base::rfft(row.data(), n);
        if (acc.empty()) acc.assign(A.size(), 0.0);
        // Conjugating B makes the product a correlation; summing spectra across bands leaves a
        // single inverse transform.
        for (size_t k = 0; k < A.size(); ++k)
            acc[k] += std::complex<double>(A[k]) * std::conj(std::complex<double>(B[k]));
    }
    if (acc.empty()) return std::vector<double>(n, 0.0);
    std::vector<std::complex<float>> accf(acc.size());
    for (size_t k = 0; k < acc.size(); ++k) accf[k] = std::complex<float>(acc[k]);
    acc.clear();
    acc.shrink_to_fit();
    const std::vector<float> c = base::irfft(accf.data(), n);
    return std::vector<double>(c.begin(), c.end());
}

std::optional<Match> compare(const FpView& fa, const FpView& fb) {
    const long La = static_cast<long>(fa.n), Lb = static_cast<long>(fb.n);
    if (La < 1 || Lb < 1) return std::nullopt;
    const long min_ov = std::min(static_cast<long>(MIN_OVERLAP_S * ENV_RATE),
                                 static_cast<long>(0.8 * static_cast<double>(std::min(La, Lb))));
    const std::optional<LagRun> run =
        admissible_lags(La, Lb, std::max(min_ov, static_cast<long>(5 * ENV_RATE)), 20);
    if (!run) return std::nullopt;

    std::vector<double> v;
    const std::vector<double> sig = scaled_correlation(fa, fb, *run, &v);
    const size_t m = sig.size();
    const PeakScore peak = peak_score(sig, 1e-09);
    const size_t k = peak.k;

    const long away = static_cast<long>(0.5 * ENV_RATE);
    bool any = false;
    double second = 0.0;
    size_t k2 = 0;
    for (size_t i = 0; i < m; ++i) {
        // The exclusion zone keeps the peak's own shoulders from counting as a rival; `any` admits
        // the first candidate even when its score is negative.
        if (std::labs(static_cast<long>(i) - static_cast<long>(k)) > away && (!any || sig[i] > second)) {
            second = sig[i];
            k2 = i;
            any = true;
        }
    }
    // Without a rival the ratio's denominator falls to its 1e-09 floor, so in practice z alone
    // decides acceptance.
    if (!any) second = peak.med;

    const long lag = run->first + static_cast<long>(k);
    const double ov = static_cast<double>(run->overlap(lag));
    Match r;
    r.off = (static_cast<double>(lag) + parabolic_offset(sig, k)) / ENV_RATE;
    r.z = peak.z(sig[k]);
    r.ratio = (sig[k] - peak.med) / std::max(second - peak.med, 1e-09);
    r.rho = v[k] / (NB * ov);
    r.overlap = ov / ENV_RATE;
    if (any) {
        r.rival_off = (static_cast<double>(run->first + static_cast<long>(k2)) + parabolic_offset(sig, k2)) / ENV_RATE;
        r.rival_z = peak.z(sig[k2]);
    }
    return r;
}

bool acepta(const std::optional<Match>& r) {
    if (!r) return false;
    // z = 9 with ratio 1.5 fails both pairs, while z = 9 with ratio 2 passes the second.
    return (r->z >= Z_MIN && r->ratio >= RATIO_MIN) || (r->z >= Z_MIN_CLARO && r->ratio >= RATIO_CLARO);
}

}  // namespace engine
