// Film mastering's per-frame series helpers.
#include "audio/master_series.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/cancel.h"
#include "base/fft.h"
#include "base/format.h"
#include "base/numbers.h"

namespace audio {

// Turns sound and per-frame values into the simple series that decisions over time are built on,
// and holds no state between calls. bandas_tramas is the part that reads samples: it gives one
// voice-band level per frame, with the bins chosen by banda_voz. The rest works on plain vectors:
// a moving mean, a moving minimum, the removal of short runs from a mask, and the conversion of a
// mask to time intervals. The vector helpers accept empty input and keep the length, apart from
// the interval list.
std::string hhmmss(double t) {
    // Rounding comes before the split into fields, so 59.6 reads "1:00" and not "0:60"; 3725 gives
    // "1:02:05".
    const int64_t s = static_cast<int64_t>(base::round_half_even(t));
    if (s >= 3600)
        return base::format("%d:%02d:%02d", s / 3600, base::py_mod(s / 60, 60), base::py_mod(s, 60));
    return base::format("%d:%02d", base::floor_div(s, 60), base::py_mod(s, 60));
}

// Centred mean over k values by differences of running sums, with the edge values repeated outside
// the series. With k = 3, {1, 2, 6} is padded to 1, 1, 2, 6, 6 and the middle result is (1 + 2 +
// 6) / 3 = 3. An even k leans backwards: k = 4 averages i-2 to i+1.
std::vector<double> suavizar(const std::vector<double>& a, double kk) {
    const int64_t k = std::max<int64_t>(1, base::trunc_int(kk));
    if (k == 1 || a.size() < 2) return a;
    const size_t n = a.size(), front = static_cast<size_t>(k / 2), back = static_cast<size_t>(k - 1 - k / 2);
    std::vector<double> c(n + static_cast<size_t>(k), 0.0);
    double acc = 0;
    size_t j = 1;
    for (size_t i = 0; i < front; ++i) c[j++] = (acc += a.front());
    for (size_t i = 0; i < n; ++i) c[j++] = (acc += a[i]);
    for (size_t i = 0; i < back; ++i) c[j++] = (acc += a.back());
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = (c[i + static_cast<size_t>(k)] - c[i]) / static_cast<double>(k);
    return out;
}

std::vector<double> min_ventana(const std::vector<double>& a, double kk) {
    // Setting the lowest bit makes the width odd, so the window has a centre: 4 becomes 5, and 5
    // stays.
    const size_t w = static_cast<size_t>(std::max<int64_t>(1, base::trunc_int(kk)) | 1);
    const size_t n = a.size(), h = w / 2;
    if (n == 0) return {};
    // The sliding maximum of -a by block prefix and suffix maxima, then negated. The series sits
    // h places into a padding that ranks below every value, so every window is whole and the
    // windows at the ends take only the edge values there are (never a made-up 0).
    const size_t blocks = (n + 2 * h + w - 1) / w, m = blocks * w;
    std::vector<double> v(m, -std::numeric_limits<double>::infinity()), pre(m), suf(m);
    for (size_t i = 0; i < n; ++i) v[h + i] = -a[i];
    for (size_t b = 0; b < blocks; ++b) {
        const size_t s = b * w;
        pre[s] = v[s];
        for (size_t i = 1; i < w; ++i) pre[s + i] = std::max(pre[s + i - 1], v[s + i]);
        suf[s + w - 1] = v[s + w - 1];
        for (size_t i = w - 1; i-- > 0;) suf[s + i] = std::max(suf[s + i + 1], v[s + i]);
    }
    std::vector<double> out(n);
    // A window of w places touches at most two blocks: suf covers it up to the block's end, pre
    // from the next block's start. For {3, 1, 2} and w = 3 the result is 1, 1, 1.
    for (size_t i = 0; i < n; ++i) out[i] = -std::max(suf[i], pre[i + w - 1]);
    return out;
}

std::vector<bool> limpiar_mascara(const std::vector<bool>& m, long min_on, long min_off) {
    std::vector<bool> out = m;
    const size_t n = out.size();
    // Gaps are filled before short runs are dropped, so neighbouring pieces can join and survive.
    // With min_off = 2 and min_on = 3, 01101100 becomes 01111100; the other order would erase both
    // pieces. Runs touching either end are kept, whatever their length.
    for (auto [val, mn] : {std::pair<bool, long>{false, min_off}, std::pair<bool, long>{true, min_on}}) {
        size_t i = 0;
        while (i < n) {
            size_t j = i;
            while (j < n && out[j] == out[i]) ++j;
            if (out[i] == val && static_cast<long>(j - i) < mn && i > 0 && j < n)
                for (size_t k = i; k < j; ++k) out[k] = !val;
            i = j;
        }
    }
    return out;
}

// The end is that of the last true frame: frames 2 to 4 with a hop of 0.5 give (1.0, 2.5).
std::vector<std::pair<double, double>> tramos(const std::vector<bool>& m, double hop) {
    std::vector<std::pair<double, double>> out;
    size_t i = 0;
    const size_t n = m.size();
    while (i < n) {
        if (m[i]) {
            size_t j = i;
            while (j < n && m[j]) ++j;
            out.emplace_back(static_cast<double>(i) * hop, static_cast<double>(j) * hop);
            i = j;
        } else {
            ++i;
        }
    }
    return out;
}

// Both bins are inclusive, the frequency limits are not: 48000 Hz and 8192 points give 52 to 682.
// If no bin fits, lo exceeds hi, which the caller must test.
std::pair<size_t, size_t> banda_voz(double sr, size_t nfft) {
    size_t lo = nfft, hi = 0;
    for (size_t k = 0; k <= nfft / 2; ++k) {
        const double f = static_cast<double>(k) * sr / static_cast<double>(nfft);
        if (f > 300.0 && f < 4000.0) {
            lo = std::min(lo, k);
            hi = std::max(hi, k);
        }
    }
    return {lo, hi};
}

std::vector<double> bandas_tramas(const LectorFilas& X, double sr, double hop, size_t n,
                                  const base::Event* cancel) {
    // hop * sr must reach 1, as n is divided by H. Samples after the last whole frame are ignored.
    const size_t H = static_cast<size_t>(base::trunc_int(hop * sr));
    const size_t nf = n / H;
    std::vector<double> out(nf, -120.0);
    size_t nfft = 1;
    while (nfft < H) nfft *= 2;
    const auto [lo, hi] = banda_voz(sr, nfft);
    const std::vector<double> hw = base::hanning(H);
    std::vector<float> w(H);
    for (size_t i = 0; i < H; ++i) w[i] = static_cast<float>(hw[i]);
    const double h2 = static_cast<double>(H) * static_cast<double>(H);
    std::vector<std::complex<double>> espectro(nfft / 2 + 1);
    // Reading 600 frames at a time bounds the memory used and sets how often cancel is checked.
    for (size_t t0 = 0; t0 < nf; t0 += 600) {
        chk(cancel);
        const size_t t1 = std::min(nf, t0 + 600);
        Samples x = X(t0 * H, t1 * H);
        const int ch = x.channels;
        for (size_t f = t0; f < t1; ++f) {
            const size_t base_row = (f - t0) * H;
            base::rfft_with(nfft, [&](double* in) {
                for (size_t i = 0; i < H; ++i) {
                    float v;
                    if (ch == 1) {
                        v = x.data[base_row + i];
                    } else {
                        float s = 0;
                        for (int c = 0; c < ch; ++c) s += x.data[(base_row + i) * static_cast<size_t>(ch) + static_cast<size_t>(c)];
                        v = s / static_cast<float>(ch);
                    }
                    in[i] = static_cast<double>(v * w[i]);
                }
                for (size_t i = H; i < nfft; ++i) in[i] = 0.0;
            }, espectro.data());
            double sum = 0;
            for (size_t k = lo; k <= hi && lo <= hi; ++k) sum += std::norm(espectro[k]);
            // Dividing by H squared keeps a steady tone's level independent of frame length; the
            // 1e-12 makes silence -120 dB instead of minus infinity.
            out[f] = 10.0 * std::log10(sum / h2 + 1e-12);
        }
    }
    return out;
}

}  // namespace audio
