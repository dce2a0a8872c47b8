// Film mastering's spectra and equalisers.
#include "audio/master_eq.h"

#include <algorithm>
#include <cmath>
#include <complex>

#include "audio/cancel.h"
#include "audio/stft.h"
#include "base/fft.h"
#include "base/numbers.h"

namespace audio {

namespace {

// Measures average spectra, derives a correction curve from two of them, and filters sound by such
// a curve or by a fixed voice shape. espectro_medio supplies the power spectra that
// curva_referencia compares per third-octave band, and eq_curva spreads the resulting band gains
// over the bins. eq_curva and eq_voz differ only in how they build their gain list; both hand it
// to aplicar_ganancia, so each list must have N_EQ / 2 + 1 entries.
constexpr size_t N_EQ = 4096;
constexpr double MEDIO_TERCIO = 1.122462048309373;  // 2^(1/6)

std::vector<double> frecuencias(double sr, size_t nfft) {
    std::vector<double> f(nfft / 2 + 1);
    for (size_t k = 0; k < f.size(); ++k) f[k] = static_cast<double>(k) * sr / static_cast<double>(nfft);
    return f;
}

// Every channel of x through the zero-phase gain g (one real per bin of a 4096-point frame).
Samples aplicar_ganancia(const Samples& x, const std::vector<double>& g) {
    Samples xc = canales(x);
    const int ch = xc.channels;
    Samples y = Samples::zeros(xc.frames, ch);
    // The gain is real, so it scales a bin without turning its phase.
    auto gain = [&g](size_t, std::complex<float>* row, size_t F) {
        for (size_t k = 0; k < F; ++k) row[k] = std::complex<float>(std::complex<double>(row[k]) * g[k]);
    };
    // Samples are interleaved: channel c starts at offset c and advances by ch.
    for (int c = 0; c < ch; ++c)
        filtrar_stft(xc.data.data() + c, xc.frames, static_cast<size_t>(ch), y.data.data() + c,
                     static_cast<size_t>(ch), N_EQ, N_EQ / 4, gain);
    return y;
}

}  // namespace

std::pair<std::vector<double>, size_t> espectro_medio(const LectorFilas& X, double, size_t n,
                                                      const base::Event* cancel, size_t nfft, size_t max_tramas) {
    // Windows never overlap, and long sound is sampled evenly: n = 28800000 with max_tramas = 600
    // steps by 48000. max_tramas must not be zero.
    const size_t hop = std::max(nfft, n / max_tramas);
    const std::vector<double> hw = base::hanning(nfft);
    std::vector<float> w(nfft);
    for (size_t i = 0; i < nfft; ++i) w[i] = static_cast<float>(hw[i]);
    std::vector<double> acc(nfft / 2 + 1, 0.0);
    std::vector<std::complex<double>> espectro(nfft / 2 + 1);
    std::vector<float> x(nfft);
    size_t cnt = 0;
    // At least one window is tried; if the sound is too short to fill it, the length check below
    // skips it.
    const size_t stop = std::max<size_t>(1, n > nfft ? n - nfft : 0);
    for (size_t s = 0; s < stop; s += hop) {
        chk(cancel);
        Samples blk = X(s, s + nfft);
        if (blk.frames < nfft) continue;
        const int ch = blk.channels;
        double e = 0;
        for (size_t i = 0; i < nfft; ++i) {
            float v = 0;
            if (ch == 1) {
                v = blk.data[i];
            } else {
                for (int c = 0; c < ch; ++c) v += blk.data[i * static_cast<size_t>(ch) + static_cast<size_t>(c)];
                v /= static_cast<float>(ch);
            }
            x[i] = v;
            e += static_cast<double>(v) * v;
        }
        // Windows under about -50 dB RMS are left out, so silences do not dilute the average.
        if (std::sqrt(e / static_cast<double>(nfft)) < 0.0031622776601683794) continue;
        base::rfft_with(nfft, [&](double* in) {
            for (size_t i = 0; i < nfft; ++i) in[i] = static_cast<double>(x[i] * w[i]);
        }, espectro.data());
        for (size_t k = 0; k < acc.size(); ++k) acc[k] += std::norm(espectro[k]);
        ++cnt;
    }
    // With no window loud enough the spectrum is all zeros, and the returned count of 0 tells the
    // caller so.
    const double d = static_cast<double>(std::max<size_t>(1, cnt));
    for (double& v : acc) v /= d;
    return {acc, cnt};
}

std::vector<double> centros_tercio(double sr) {
    std::vector<double> c;
    // The centres run from about 19.7 Hz to 20159 Hz. At 44100 Hz the limit is 19845, so the last
    // one is dropped; at 48000 Hz all stay.
    for (int k = -17; k <= 13; ++k) {
        const double fc = 1000.0 * std::pow(2.0, static_cast<double>(k) / 3.0);
        if (fc < 0.9 * sr / 2.0) c.push_back(fc);
    }
    return c;
}

std::pair<std::vector<double>, std::vector<double>> curva_referencia(const std::vector<double>& Pn,
                                                                     const std::vector<double>& Pr, double sr,
                                                                     size_t nfft, double max_db) {
    const std::vector<double> f = frecuencias(sr, nfft);
    const std::vector<double> centros = centros_tercio(sr);
    std::vector<double> d(centros.size(), 0.0);
    for (size_t i = 0; i < centros.size(); ++i) {
        // Bands are half-open and meet at their edges, so no bin counts twice: the 1000 Hz band
        // spans about 891 to 1122 Hz.
        const double lo = centros[i] / MEDIO_TERCIO, hi = centros[i] * MEDIO_TERCIO;
        double sn = 0, sref = 0;
        size_t cnt = 0;
        for (size_t k = 0; k < f.size(); ++k)
            if (f[k] >= lo && f[k] < hi) {
                sn += Pn[k];
                sref += Pr[k];
                ++cnt;
            }
        // Low bands can be narrower than the bin spacing: with 4096 points at 48 kHz, no bin falls
        // in the lowest one. Its difference stays 0 until the median is subtracted.
        if (cnt == 0) continue;
        const double c = static_cast<double>(cnt);
        // The tiny terms avoid dividing by zero and make two silent bands differ by 0 dB.
        d[i] = 10.0 * std::log10((sref / c + 1e-20) / (sn / c + 1e-20));
    }
    std::vector<double> mid;
    for (size_t i = 0; i < centros.size(); ++i)
        if (centros[i] > 200.0 && centros[i] < 5000.0) mid.push_back(d[i]);
    if (!mid.empty()) {
        // Removing the midrange median leaves tone and discards loudness: a reference 6 dB louder
        // in every band gives a flat curve.
        const double med = base::median(mid);
        for (double& v : d) v -= med;
    }
    std::vector<double> s(d.size());
    // Neighbours are read from d, not from the smoothed list; an end band stands in for its
    // missing neighbour. A lone 4 dB peak becomes 1, 2, 1.
    for (size_t i = 0; i < d.size(); ++i) {
        const double prev = i > 0 ? d[i - 1] : d[i];
        const double next = i + 1 < d.size() ? d[i + 1] : d[i];
        s[i] = 0.25 * prev + 0.5 * d[i] + 0.25 * next;
    }
    for (size_t i = 0; i < s.size(); ++i) {
        // The limits come after smoothing, which could otherwise leak a boost back in. Below 30 Hz
        // nothing is raised and above 14 kHz at most 1 dB, while cuts keep the full range.
        s[i] = std::clamp(s[i], -max_db, max_db);
        if (centros[i] < 30.0 && s[i] > 0) s[i] = 0.0;
        if (centros[i] > 14000.0 && s[i] > 1.0) s[i] = 1.0;
    }
    return {centros, s};
}

Samples eq_curva(const Samples& x, double sr, const std::vector<double>& centros, const std::vector<double>& db) {
    const std::vector<double> f = frecuencias(sr, N_EQ);
    std::vector<double> lc(centros.size());
    // Interpolating over log2 of frequency makes the curve straight per octave. centros must
    // ascend and match db in length; the 10 Hz floor below keeps bin 0 out of log2(0).
    for (size_t i = 0; i < centros.size(); ++i) lc[i] = std::log2(centros[i]);
    std::vector<double> g(f.size());
    for (size_t k = 0; k < f.size(); ++k)
        g[k] = std::pow(10.0, base::interp(std::log2(std::max(f[k], 10.0)), lc, db) / 20.0);
    return aplicar_ganancia(x, g);
}

Samples eq_voz(const Samples& x, double sr) {
    const std::vector<double> f = frecuencias(sr, N_EQ);
    // sigma is in octaves: one sigma from fc, the bell falls to about 0.61.
    auto bell = [](double fk, double fc, double sigma) {
        const double t = std::log2(std::max(fk, 1.0) / fc) / sigma;
        return std::exp(-0.5 * t * t);
    };
    std::vector<double> g(f.size());
    for (size_t k = 0; k < f.size(); ++k) {
        // This cuts 3 dB at 80 Hz and about 12 dB at 40 Hz; the 1 Hz floor avoids dividing by zero
        // at bin 0.
        const double hp = 1.0 / std::sqrt(1.0 + std::pow(80.0 / std::max(f[k], 1.0), 4));
        // The exponents are decibels over 20: -2 dB at 300 Hz here and +2.5 dB at 3200 Hz next,
        // easing to about +1.5 dB at 6400 Hz.
        const double barro = std::pow(10.0, -0.1 * bell(f[k], 300.0, 0.9));
        const double presencia = std::pow(10.0, 0.125 * bell(f[k], 3200.0, 1.0));
        g[k] = hp * barro * presencia;
    }
    return aplicar_ganancia(x, g);
}

}  // namespace audio
