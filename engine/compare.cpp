#include "engine/compare.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "base/fft.h"

namespace engine {

size_t next_fast(size_t n) {
    size_t p = 1;
    while (p < n) p *= 2;
    const size_t q = (p / 4) * 3;
    return q >= n ? q : p;
}

double median_inplace(std::vector<double>& v) {
    const size_t n = v.size();
    const size_t mid = n / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
    const double hi = v[mid];
    if (n % 2 == 1) return hi;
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
        std::copy_n(fa.row(b), std::min(fa.n, n), row.begin());
        const std::vector<std::complex<float>> A = base::rfft(row.data(), n);
        std::fill(row.begin(), row.end(), 0.0f);
        std::copy_n(fb.row(b), std::min(fb.n, n), row.begin());
        const std::vector<std::complex<float>> B = base::rfft(row.data(), n);
        if (acc.empty()) acc.assign(A.size(), 0.0);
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
    const long need = std::max(min_ov, static_cast<long>(5 * ENV_RATE));
    // Admissible lags form one run; find it before paying for the transform.
    auto ov_of = [&](long lag) { return std::min(La, lag + Lb) - std::max(0L, lag); };
    long first = -(Lb - 1), last = La - 1;
    while (first <= last && ov_of(first) < need) ++first;
    while (last >= first && ov_of(last) < need) --last;
    if (first > last || last - first + 1 < 20) return std::nullopt;

    const size_t n = next_fast(static_cast<size_t>(La + Lb));
    const std::vector<double> c = xcorr(fa, fb, n);
    const size_t m = static_cast<size_t>(last - first + 1);
    std::vector<double> v(m), sig(m), ovv(m);
    std::vector<long> lv(m);
    for (size_t i = 0; i < m; ++i) {
        const long lag = first + static_cast<long>(i);
        const size_t idx = lag >= 0 ? static_cast<size_t>(lag) : n - static_cast<size_t>(-lag);
        lv[i] = lag;
        v[i] = c[idx];
        ovv[i] = static_cast<double>(ov_of(lag));
        sig[i] = v[i] / std::sqrt(NB * ovv[i]);
    }
    size_t k = 0;
    for (size_t i = 1; i < m; ++i)
        if (sig[i] > sig[k]) k = i;
    std::vector<double> tmp = sig;
    const double med = median_inplace(tmp);
    for (size_t i = 0; i < m; ++i) tmp[i] = std::abs(sig[i] - med);
    const double mad = 1.4826 * median_inplace(tmp) + 1e-09;
    const double z = (sig[k] - med) / mad;

    const long away = static_cast<long>(0.5 * ENV_RATE);
    bool any = false;
    double second = 0.0;
    for (size_t i = 0; i < m; ++i) {
        if (std::labs(lv[i] - lv[k]) > away && (!any || sig[i] > second)) {
            second = sig[i];
            any = true;
        }
    }
    if (!any) second = med;
    const double ratio = (sig[k] - med) / std::max(second - med, 1e-09);

    double frac = 0.0;
    if (k > 0 && k + 1 < m && lv[k + 1] - lv[k - 1] == 2) {
        const double y0 = sig[k - 1], y1 = sig[k], y2 = sig[k + 1];
        const double den = y0 - 2.0 * y1 + y2;
        if (den < 0.0) frac = std::clamp(0.5 * (y0 - y2) / den, -0.5, 0.5);
    }
    Match r;
    r.off = (static_cast<double>(lv[k]) + frac) / ENV_RATE;
    r.z = z;
    r.ratio = ratio;
    r.rho = v[k] / (NB * ovv[k]);
    r.overlap = ovv[k] / ENV_RATE;
    return r;
}

bool acepta(const std::optional<Match>& r) {
    if (!r) return false;
    return (r->z >= Z_MIN && r->ratio >= RATIO_MIN) || (r->z >= Z_MIN_CLARO && r->ratio >= RATIO_CLARO);
}

}  // namespace engine
