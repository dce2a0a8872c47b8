/*
 * Prepares a mono signal and derives from it an envelope that rises where notes start. The signal
 * is read through a callback in blocks of frames, so it need not be in memory as a whole. Each
 * frame's spectrum goes to one callback, which stores its band energies, and a second callback
 * compares neighbouring frames once the block is complete. The band rises become the envelope, and
 * the spectrogram can be kept along the way.
 */
#include "music/senal.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>

#include "audio/parallel.h"
#include "audio/stft.h"
#include "base/fft.h"
#include "base/numbers.h"

namespace music {

Mono mono22(const audio::Samples& x, double sr) {
    const audio::Samples c = audio::canales(x);
    const size_t n = c.frames;
    const size_t ch = static_cast<size_t>(c.channels);
    std::vector<float> m(n);
    for (size_t i = 0; i < n; ++i) {
        const float* row = c.data.data() + i * ch;
        double s = 0.0;
        for (size_t j = 0; j < ch; ++j) s += row[j];
        m[i] = static_cast<float>(s / static_cast<double>(ch));
    }
    // Rates up to 30000 Hz pass through unchanged; only higher ones are reduced.
    if (!(sr > 30000)) return Mono{std::move(m), sr};
    // The factor is a whole number, so the result is only near 22050 Hz: 44100 gives 22050, but
    // 48000 gives 24000. Later steps must use the rate returned here.
    const size_t k = static_cast<size_t>(base::round_half_even(sr / 22050.0));
    // Samples left over after the last full group of k are dropped.
    const size_t out_n = n / k;
    std::vector<float> y(out_n);
    for (size_t i = 0; i < out_n; ++i) {
        double s = 0.0;
        for (size_t j = 0; j < k; ++j) s += m[i * k + j];
        y[i] = static_cast<float>(s / static_cast<double>(k));
    }
    return Mono{std::move(y), sr / static_cast<double>(k)};
}

size_t recorrer_marcos(const LeerMuestras& leer, size_t N, size_t n, size_t hop, const PorMarco& marco,
                       const std::function<void(size_t, size_t)>& fin_de_bloque) {
    if (n < 2 || n % 2 != 0 || hop < 1) throw std::invalid_argument("tamaño de STFT no válido");
    // The frames of the audio layer's STFT: n zeros in front of the signal, n + hop behind. Frame
    // t covers the signal's samples t * hop - n ... t * hop - 1.
    const std::vector<float> w = audio::ventana_stft(n);
    // With N = 22050, n = 2048 and hop = 512 there are 49 frames. Frame 47 still holds the last 34
    // samples and frame 48 holds only zeros. envolvente and onsets size their arrays with this
    // same formula, so all three must change together.
    const size_t T = 1 + (N + n + hop) / hop, F = n / 2 + 1;
    std::vector<float> trozo;
    for (size_t t0 = 0; t0 < T; t0 += MARCOS_POR_BLOQUE) {
        const size_t t1 = std::min(T, t0 + MARCOS_POR_BLOQUE);
        // The block's samples from signal sample t0 * hop - n on, zeros outside the signal.
        const long desde = static_cast<long>(t0 * hop) - static_cast<long>(n);
        // When n is larger than hop, consecutive blocks share n - hop samples, so leer is asked
        // for some of them twice and must allow that.
        trozo.assign((t1 - 1 - t0) * hop + n, 0.0f);
        const long a = std::max(desde, 0L), e = std::min(static_cast<long>(N), static_cast<long>((t1 - 1) * hop));
        // leer receives only non-empty ranges inside the signal; the zeros already in place stand
        // for the rest.
        if (a < e) leer(static_cast<size_t>(a), static_cast<size_t>(e - a), trozo.data() + (a - desde));
        // Chunks may run at the same time, so each has its own buffers and marco must write only
        // to places that belong to its frame. mag is reused for the next frame, so marco has to
        // copy what it keeps.
        audio::detail::por_trozos(t1 - t0, 64, [&](size_t lo, size_t hi) {
            std::vector<float> frame(n), mag(F);
            for (size_t i = lo; i < hi; ++i) {
                const float* x = trozo.data() + i * hop;
                for (size_t k = 0; k < n; ++k) frame[k] = x[k] * w[k];
                const std::vector<std::complex<float>> X = base::rfft(frame.data(), n);
                for (size_t j = 0; j < F; ++j) mag[j] = std::abs(X[j]);
                marco(t0 + i, mag.data());
            }
        });
        // Called after every frame of the block is done, and in block order, which lets the
        // callback carry state from one block to the next.
        fin_de_bloque(t0, t1);
    }
    return T;
}

namespace {

constexpr size_t NB = 24;  // bands of the flux

// The envelope from the band flux d: less its one-second moving average on signals of more than
// three seconds of frames, half-wave rectified, scaled.
std::vector<double> envolvente_de_flujo(std::vector<double> d, double sr, size_t hop) {
    const size_t T = d.size();
    // Frames in one second: 22050 / 512 gives 43, so the average is removed only from signals of
    // more than 129 frames.
    const size_t k = static_cast<size_t>(base::trunc_int(sr / static_cast<double>(hop)));
    if (k >= 1 && T > 3 * k) {
        // Centred moving average of k frames (t - k/2 ... t + k - 1 - k/2), zeros beyond the ends.
        const double wk = 1.0 / static_cast<double>(k);
        // The two sides and the frame itself add up to k: 21 + 1 + 21 for 43, and 22 + 1 + 21 for
        // 44.
        const long back = static_cast<long>(k / 2), ahead = static_cast<long>(k - 1 - k / 2);
        std::vector<double> avg(T);
        for (size_t t = 0; t < T; ++t) {
            const long lo = std::max(0L, static_cast<long>(t) - back);
            const long hi = std::min(static_cast<long>(T) - 1, static_cast<long>(t) + ahead);
            double s = 0.0;
            for (long i = lo; i <= hi; ++i) s += d[static_cast<size_t>(i)] * wk;
            avg[t] = s;
        }
        // Subtracted in a separate pass, because the averages must all come from the untouched
        // flux.
        for (size_t t = 0; t < T; ++t) d[t] -= avg[t];
    }
    for (double& v : d) v = std::max(v, 0.0);
    // Dividing by the deviation puts loud and quiet songs on a similar scale, which matters where
    // beats() weighs the envelope against a fixed penalty. The small term keeps silence at zero.
    const double sd = base::pstdev(d);
    for (double& v : d) v = v / (sd + 1e-9);
    return d;
}

}  // namespace

Onsets envolvente(const LeerMuestras& leer, size_t N, double sr, size_t n, size_t hop, const PorMarco& por_marco) {
    if (n < 2 || n % 2 != 0 || hop < 1) throw std::invalid_argument("tamaño de STFT no válido");
    const size_t T = 1 + (N + n + hop) / hop, F = n / 2 + 1;
    Onsets r;
    r.fps = sr / static_cast<double>(hop);
    r.f.resize(F);
    for (size_t j = 0; j < F; ++j) r.f[j] = static_cast<double>(j) * sr / static_cast<double>(n);
    // Stays just under half the sample rate: 8000 Hz at a rate of 22050, but 7999 Hz at 16000.
    const double top = std::min(8000.0, sr / 2.0 - 1.0);
    // Each edge is about 1.25 times the one before. At 22050 Hz and n = 2048 bins are 10.8 Hz
    // apart, so bin 4 (43 Hz) is the first inside a band.
    const std::vector<double> edges = base::geomspace(40.0, top, NB + 1);
    // Band of each bin, or NB for bins outside every band.
    std::vector<size_t> band(F, NB);
    for (size_t j = 0; j < F; ++j)
        for (size_t k = 0; k < NB; ++k)
            if (edges[k] <= r.f[j] && r.f[j] < edges[k + 1]) {
                band[j] = k;
                break;
            }
    // Log band energies of one block's frames, and of the frame before the block.
    std::vector<double> bandas(MARCOS_POR_BLOQUE * NB), previa(NB, 0.0);
    std::vector<double> d(T, 0.0);
    recorrer_marcos(
        leer, N, n, hop,
        [&](size_t t, const float* mag) {
            // Blocks start at multiples of MARCOS_POR_BLOQUE, so the remainder is the frame's row
            // within its block and no two frames of a block share one.
            double* cur = bandas.data() + (t % MARCOS_POR_BLOQUE) * NB;
            std::fill(cur, cur + NB, 0.0);
            for (size_t j = 0; j < F; ++j)
                if (band[j] < NB) cur[band[j]] += mag[j];
            // The logarithm makes a rise count by its proportion more than its size, so soft notes
            // show beside loud ones.
            for (size_t k = 0; k < NB; ++k) cur[k] = std::log(1.0 + 100.0 * cur[k]);
            if (por_marco) por_marco(t, mag);
        },
        [&](size_t t0, size_t t1) {
            // The differences wait for the end of the block because the previous frame may not be
            // ready while the spectra are being computed.
            for (size_t t = t0; t < t1; ++t) {
                const double* cur = bandas.data() + (t - t0) * NB;
                const double* prev = t == t0 ? previa.data() : cur - NB;
                if (t >= 1) {
                    double s = 0.0;
                    // Only rises count, so a note dying away in one band does not cancel another
                    // starting elsewhere.
                    for (size_t k = 0; k < NB; ++k) s += std::max(0.0, cur[k] - prev[k]);
                    d[t] = s;
                }
            }
            // Keeps the block's last row, which the next block overwrites and its first frame
            // needs for comparison.
            std::copy(bandas.begin() + static_cast<std::ptrdiff_t>((t1 - 1 - t0) * NB),
                      bandas.begin() + static_cast<std::ptrdiff_t>((t1 - t0) * NB), previa.begin());
        });
    r.env = envolvente_de_flujo(std::move(d), sr, hop);
    return r;
}

// The reader holds a view, not a copy, so the samples must outlive it. It checks no bounds: the
// caller must ask for ranges inside the signal, as recorrer_marcos does.
LeerMuestras de_memoria(std::span<const float> m) {
    return [m](size_t inicio, size_t cuenta, float* out) {
        std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(inicio), cuenta, out);
    };
}

Onsets onsets(std::span<const float> m, double sr, size_t n, size_t hop, double hasta_hz) {
    if (n < 2 || n % 2 != 0 || hop < 1) throw std::invalid_argument("tamaño de STFT no válido");
    const size_t N = m.size();
    const size_t T = 1 + (N + n + hop) / hop, F = n / 2 + 1;
    // Keeps the bins below hasta_hz, or all of them when it is 0 or less. At 22050 Hz and n =
    // 2048, a limit of 5000 Hz keeps 465 bins, the last at about 4996 Hz.
    size_t keep = F;
    if (hasta_hz > 0)
        while (keep > 0 && !(static_cast<double>(keep - 1) * sr / static_cast<double>(n) < hasta_hz)) --keep;
    Magnitudes M;
    M.frames = T;
    M.bins = keep;
    // Sized in full beforehand, so each frame copies into its own row and the storage never moves
    // while frames are being written.
    M.data.resize(T * keep);
    Onsets r = envolvente(
        de_memoria(m), N, sr, n, hop,
        [&](size_t t, const float* mag) { std::copy(mag, mag + keep, M.data.begin() + static_cast<std::ptrdiff_t>(t * keep)); });
    r.M = std::move(M);
    return r;
}

}  // namespace music
