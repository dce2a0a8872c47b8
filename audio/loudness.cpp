/*
 * Measures the loudness, peak and loudness range of a sound from the power spectra of overlapping
 * blocks. Both sonoridad overloads wrap their source in a reader that delivers one channel of a
 * row range, and medir does the rest. It splits each channel into batches for the workers, weights
 * every block's spectrum with the kweight curve, then gates and averages the block powers on the
 * calling thread. Each batch writes only its own slots, so the workers need no lock.
 */
#include "audio/loudness.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <numbers>

#include "audio/parallel.h"
#include "base/fft.h"
#include "base/numbers.h"

namespace audio {

namespace {

// Blocks per batch. At 0.1 s a step, 300 blocks span about 30.3 s, which bounds what one worker
// holds.
constexpr size_t BATCH = 300;
constexpr double G_CANAL[5] = {1.0, 1.0, 1.0, 1.41, 1.41};

// The tiny addend keeps the logarithm finite: zero power gives about -200.7, far below the -70
// gate.
double loud(double power) { return -0.691 + 10.0 * std::log10(power + 1e-20); }

// Reads rows [a, b) of channel c as float32 into seg (resized to b - a), with tmp as scratch;
// both belong to one worker and are reused batch after batch.
using LeerCanal = std::function<void(int c, size_t a, size_t b, std::vector<float>& seg, std::vector<float>& tmp)>;

// Weighted power sum over the bins, in float32: the spectrum is read as interleaved (re, im)
// pairs against the curve given twice per bin, with eight running partial sums.
float suma_ponderada(const std::complex<float>* S, const float* W2, size_t F) {
    // The standard guarantees that an array of std::complex can be read as consecutive real and
    // imaginary parts.
    const float* v = reinterpret_cast<const float*>(S);
    const size_t m = 2 * F;
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    size_t j = 0;
    for (; j + 8 <= m; j += 8)
        for (size_t q = 0; q < 8; ++q) acc[q] += v[j + q] * v[j + q] * W2[j + q];
    float tail = 0.0f;
    // The length is nfft + 2, so two values remain after the groups of eight: for nfft 32768, 4096
    // rounds and a tail of 2.
    for (; j < m; ++j) tail += v[j] * v[j] * W2[j];
    return (((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]))) + tail;
}

// At 48000 Hz blk is 19200 and hop 4800, so blocks overlap by three quarters. One second of sound
// gives (48000 - 19200) / 4800 + 1 = 7 blocks; only whole blocks count.
Sonoridad medir(size_t N, int C, double sr, const LeerCanal& leer) {
    const size_t blk = static_cast<size_t>(std::max<int64_t>(0, base::trunc_int(0.4 * sr)));
    const size_t hop = static_cast<size_t>(std::max<int64_t>(0, base::trunc_int(0.1 * sr)));
    // This must precede the next line, where N - blk is unsigned and hop is a divisor.
    if (N < blk || hop == 0 || blk == 0) return Sonoridad{};
    const size_t nb = (N - blk) / hop + 1;

    // The transform size is the first power of two that holds a block, 32768 for 19200 rows; the
    // rest of the frame is zero padding.
    size_t nfft = 1;
    while (nfft < blk) nfft *= 2;
    const size_t F = nfft / 2 + 1;
    std::vector<double> freqs(F);
    for (size_t k = 0; k < F; ++k) freqs[k] = static_cast<double>(k) * sr / static_cast<double>(nfft);
    const std::vector<double> kw = kweight(freqs, sr);
    std::vector<float> Wk(F), W2(2 * F);
    for (size_t k = 0; k < F; ++k) {
        Wk[k] = static_cast<float>(kw[k]);
        W2[2 * k] = W2[2 * k + 1] = Wk[k];
    }

    struct Tarea {
        int c;
        size_t s0, s1;
        float g;
    };
    std::vector<Tarea> tareas;
    std::vector<int> medidos;
    for (int c = 0; c < C; ++c) {
        // A skipped channel gets no task, so it counts neither for the loudness nor for the peak.
        if (C >= 6 && c == 3) continue;
        medidos.push_back(c);
        const float g = static_cast<float>(C > 2 ? G_CANAL[std::min(c, 4)] : 1.0);
        // 700 blocks become the tasks 0-300, 300-600 and 600-700.
        for (size_t s0 = 0; s0 < nb; s0 += BATCH) tareas.push_back({c, s0, std::min(nb, s0 + BATCH), g});
    }
    // Per-channel block values, added into the block powers in channel order afterwards, so the
    // sums never depend on how the batches were spread over threads.
    std::vector<std::vector<float>> zc(static_cast<size_t>(C));
    for (int c : medidos) zc[static_cast<size_t>(c)].assign(nb, 0.0f);
    std::vector<float> picos(tareas.size(), 0.0f);
    // Dividing by nfft turns spectral energy into signal energy, and dividing by blk gives the
    // mean over the real rows, so the zero padding does not lower the result.
    const float escala = static_cast<float>(nfft * blk);

    detail::por_trozos(
        tareas.size(), 1,
        [&](size_t lo, size_t hi) {
        std::vector<float> frame(nfft, 0.0f), seg, tmp;
        for (size_t t = lo; t < hi; ++t) {
            const Tarea& ta = tareas[t];
            // The range runs to the end of the batch's last block, so consecutive batches share
            // blk - hop rows. Blocks 300 to 600 at 48000 Hz read rows 1440000 to 2894400, and the
            // next batch starts at 2880000.
            leer(ta.c, ta.s0 * hop, (ta.s1 - 1) * hop + blk, seg, tmp);
            float pk = 0.0f;
            for (float v : seg) pk = std::max(pk, std::fabs(v));
            picos[t] = pk;
            std::vector<float>& out = zc[static_cast<size_t>(ta.c)];
            for (size_t j = 0; j < ta.s1 - ta.s0; ++j) {
                // Only the first blk values are replaced; those after them are the padding zeroed
                // when the frame was made.
                std::copy(seg.begin() + static_cast<std::ptrdiff_t>(j * hop),
                          seg.begin() + static_cast<std::ptrdiff_t>(j * hop + blk), frame.begin());
                std::vector<std::complex<float>> S = base::rfft(frame.data(), nfft);
                float p = suma_ponderada(S.data(), W2.data(), F);
                // The transform returns half the spectrum, so the sum is doubled to stand for the
                // mirrored half. Bin 0 has no mirror, so one share of it is taken back.
                float v = 2.0f * p - std::norm(S[0]) * Wk[0];
                out[ta.s0 + j] = ta.g * v / escala;
            }
        }
        },
        1);

    std::vector<double> zs(nb, 0.0);
    for (int c : medidos) {
        const std::vector<float>& v = zc[static_cast<size_t>(c)];
        for (size_t b = 0; b < nb; ++b) zs[b] += static_cast<double>(v[b]);
    }
    float pico = 0.0f;
    for (float p : picos) pico = std::max(pico, p);
    Sonoridad r;
    // Digital silence gives -240 dB here, while a sound shorter than a block keeps the record's
    // default of -120.
    r.pico_db = 20.0 * std::log10(static_cast<double>(pico) + 1e-12);

    std::vector<double> L(nb);
    for (size_t b = 0; b < nb; ++b) L[b] = loud(zs[b]);
    double sum = 0.0;
    size_t cnt = 0;
    for (size_t b = 0; b < nb; ++b)
        if (L[b] > -70.0) {
            sum += zs[b];
            ++cnt;
        }
    // With every block at or below the gate there is nothing to average; the measured peak is
    // still returned.
    if (cnt == 0) {
        r.lufs = -70.0;
        r.lra = 0.0;
        return r;
    }
    // The relative gate lies 10 below the loudness of the mean power, not below the mean of the
    // loudness values.
    const double rel = -0.691 + 10.0 * std::log10(sum / static_cast<double>(cnt)) - 10.0;
    double sum2 = 0.0;
    size_t cnt2 = 0;
    for (size_t b = 0; b < nb; ++b)
        if (L[b] > -70.0 && L[b] > rel) {
            sum2 += zs[b];
            ++cnt2;
        }
    // cnt2 cannot be zero: the loudest block counted above is at least as strong as the mean, so
    // it passes a gate set 10 below it.
    const double I = -0.691 + 10.0 * std::log10(sum2 / static_cast<double>(cnt2));
    r.lufs = I;
    r.lra = 0.0;
    if (nb > 40) {
        std::vector<double> kept;
        // Each window averages 30 blocks and starts 10 blocks, about 1 s, after the last. The
        // condition keeps its final index inside zs: 41 blocks give two windows.
        for (size_t i = 0; 10 * i + 29 < nb; ++i) {
            double s = 0.0;
            for (size_t t = 0; t < 30; ++t) s += zs[10 * i + t];
            const double Ls = loud(s / 30.0);
            if (Ls > -70.0 && Ls > I - 20.0) kept.push_back(Ls);
        }
        // At least six windows must pass the gates, which takes 80 blocks or more; otherwise the
        // range stays 0. Percentiles keep a few extreme windows from setting it.
        if (kept.size() > 5) r.lra = base::percentile(kept, 95.0) - base::percentile(kept, 10.0);
    }
    return r;
}

}  // namespace

base::json Sonoridad::to_json() const {
    base::json j;
    j["lufs"] = lufs;
    j["pico_db"] = pico_db;
    j["lra"] = lra;
    return j;
}

std::vector<std::complex<double>> biquad_resp(const std::array<double, 3>& b, const std::array<double, 3>& a,
                                              const std::vector<double>& f, double sr) {
    std::vector<std::complex<double>> out(f.size());
    for (size_t k = 0; k < f.size(); ++k) {
        // u is z^-1 on the unit circle at frequency f[k].
        const std::complex<double> u = std::exp(std::complex<double>(0.0, -2.0 * std::numbers::pi * f[k] / sr));
        out[k] = (b[0] + b[1] * u + b[2] * u * u) / (a[0] + a[1] * u + a[2] * u * u);
    }
    return out;
}

std::array<std::array<double, 3>, 4> kweight_coefs(double sr) {
    const double fc = 1681.974450955533, Q = 0.7071752369554196;
    const double Vh = 1.5848647011308556, Vb = 1.2587209302325617;
    // The tangent maps the analogue corner frequency onto the digital one, so the corner stays in
    // place at any sr. Dividing by a0 makes the leading denominator coefficient 1.
    const double K = std::tan(std::numbers::pi * fc / sr);
    const double a0 = 1.0 + K / Q + K * K;
    const std::array<double, 3> b1 = {(Vh + Vb * K / Q + K * K) / a0, 2.0 * (K * K - Vh) / a0,
                                      (Vh - Vb * K / Q + K * K) / a0};
    const std::array<double, 3> a1 = {1.0, 2.0 * (K * K - 1.0) / a0, (1.0 - K / Q + K * K) / a0};
    const double fc2 = 38.13547087602444, Q2 = 0.5003270373238773;
    const double K2 = std::tan(std::numbers::pi * fc2 / sr);
    const double a02 = 1.0 + K2 / Q2 + K2 * K2;
    // These sum to zero, so the response at frequency 0 is zero and a constant offset adds nothing
    // to the loudness.
    const std::array<double, 3> b2 = {1.0, -2.0, 1.0};
    const std::array<double, 3> a2 = {1.0, 2.0 * (K2 * K2 - 1.0) / a02, (1.0 - K2 / Q2 + K2 * K2) / a02};
    return {b1, a1, b2, a2};
}

std::vector<double> kweight(const std::vector<double>& f, double sr) {
    const auto c = kweight_coefs(sr);
    const auto h1 = biquad_resp(c[0], c[1], f, sr);
    const auto h2 = biquad_resp(c[2], c[3], f, sr);
    std::vector<double> out(f.size());
    // The squared magnitude is a power gain, so medir can multiply it straight into squared
    // spectrum values.
    for (size_t k = 0; k < f.size(); ++k) out[k] = std::norm(h1[k] * h2[k]);
    return out;
}

Sonoridad sonoridad(const Samples& x, double sr) {
    const size_t C = static_cast<size_t>(x.channels);
    return medir(x.frames, x.channels, sr, [&](int c, size_t a, size_t b, std::vector<float>& seg, std::vector<float>&) {
        b = std::min(b, x.frames);
        seg.resize(b > a ? b - a : 0);
        for (size_t i = a; i < b; ++i) seg[i - a] = x.data[i * C + static_cast<size_t>(c)];
    });
}

Sonoridad sonoridad(const Lazy& x, double sr) {
    const size_t C = static_cast<size_t>(x.channels());
    return medir(x.size(), x.channels(), sr, [&](int c, size_t a, size_t b, std::vector<float>& seg, std::vector<float>& tmp) {
        b = std::min(b, x.size());
        const size_t rows_n = b > a ? b - a : 0;
        seg.resize(rows_n);
        // A single channel needs no separating, so rows go straight into seg. Otherwise whole rows
        // are read into tmp and one channel is picked out, which reads the source again for each
        // measured channel but holds only one batch per worker.
        if (C == 1) {
            x.leer_filas(a, a + rows_n, seg.data());
            return;
        }
        tmp.resize(rows_n * C);
        x.leer_filas(a, a + rows_n, tmp.data());
        for (size_t i = 0; i < rows_n; ++i) seg[i] = tmp[i * C + static_cast<size_t>(c)];
    });
}

}  // namespace audio
