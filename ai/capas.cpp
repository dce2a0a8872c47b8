/*
 * Provides the basic operations that the networks are built from: activations, normalisations,
 * padding, axis swaps, rotary positions, attention and the short-time Fourier transform with its
 * inverse. They are free functions that keep no state between calls, take row-major float tensors
 * and report shapes they reject as std::invalid_argument. Most split the shape into an outer, a
 * working and an inner part and share the outer work between OpenMP threads, each writing its own
 * range of the output. Some build on others: group_norm takes its sums from medias_y_cuadrados,
 * and stft pads its input through pad.
 */
#include "ai/capas.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>

#include "ai/motor.h"
#include "base/fft.h"

namespace ai {

namespace {

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

int norm_dim(const Tensor& x, int d) {
    // Negative dimensions count from the end: for four dimensions, -1 becomes 3 and -5 is still
    // negative and rejected.
    if (d < 0) d += x.dim();
    if (d < 0 || d >= x.dim()) bad("dimensión fuera de la forma " + shape_text(x.shape));
    return d;
}

// outer x n x inner split of a shape around dimension d.
void split(const Tensor& x, int d, int64_t& outer, int64_t& n, int64_t& inner) {
    // For shape [2, 3, 4] and d = 1 this gives outer 2, n 3, inner 4, and element (o, j, i) lies
    // at (o * n + j) * inner + i. An empty product is 1, so the first and last dimensions need no
    // special case.
    outer = 1;
    inner = 1;
    for (int i = 0; i < d; ++i) outer *= x.shape[static_cast<size_t>(i)];
    n = x.shape[static_cast<size_t>(d)];
    for (int i = d + 1; i < x.dim(); ++i) inner *= x.shape[static_cast<size_t>(i)];
}

// Elements per piece of work when one long row is split between threads.
constexpr int64_t kPieza = int64_t{1} << 14;

void check_param(const Tensor& t, int64_t n, const char* what) {
    // An empty tensor passes on purpose: it stands for an absent parameter, and the callers then
    // use 1 as scale or 0 as shift.
    if (!t.data.empty() && t.numel() != n) bad(std::string(what) + ": parámetro " + shape_text(t.shape));
}

}  // namespace

// Takes its argument by value and works on that copy, as sigmoid and gelu do; a caller that moves
// its tensor in avoids the copy.
Tensor relu(Tensor x) {
    const int64_t n = x.numel();
    float* p = x.ptr();
#pragma omp parallel for schedule(static)
    // A NaN fails the comparison and becomes 0.
    for (int64_t i = 0; i < n; ++i) p[i] = p[i] > 0.0f ? p[i] : 0.0f;
    return x;
}

Tensor sigmoid(Tensor x) {
    const int64_t n = x.numel();
    float* p = x.ptr();
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) p[i] = 1.0f / (1.0f + std::exp(-p[i]));
    return x;
}

Tensor gelu(Tensor x) {
    const int64_t n = x.numel();
    float* p = x.ptr();
#pragma omp parallel for schedule(static)
    // The exact form through erf, computed in double, and not the tanh approximation; the constant
    // is 1 / sqrt(2).
    for (int64_t i = 0; i < n; ++i)
        p[i] = static_cast<float>(0.5 * p[i] * (1.0 + std::erf(p[i] * 0.70710678118654752440)));
    return x;
}

void sumar(Tensor& a, const Tensor& b) {
    // There is no broadcasting: shapes such as [1, 8] and [8] are rejected even though they hold
    // the same number of values.
    if (a.shape != b.shape) bad("suma de formas distintas " + shape_text(a.shape));
    const int64_t n = a.numel();
    float* pa = a.ptr();
    const float* pb = b.ptr();
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) pa[i] += pb[i];
}

// The first half along dim carries the data and the second half, through a sigmoid, its gates, so
// the output has half the size there.
Tensor glu(const Tensor& x, int dim) {
    const int d = norm_dim(x, dim);
    int64_t outer, n, inner;
    split(x, d, outer, n, inner);
    if (n % 2) bad("glu: la dimensión debe ser par: " + shape_text(x.shape));
    std::vector<int64_t> s = x.shape;
    s[static_cast<size_t>(d)] = n / 2;
    Tensor y = Tensor::sin_iniciar(s);
    // Work in pieces of each half, so that one long row (a batch of one) is shared by every thread.
    const int64_t h = n / 2 * inner, piezas = h ? (h + kPieza - 1) / kPieza : 0;
#pragma omp parallel for schedule(static)
    // An h of 40000 makes three pieces of 16384, 16384 and 7232. When h is 0 there are no pieces,
    // the loop does not run and the division by piezas is never reached.
    for (int64_t k = 0; k < outer * piezas; ++k) {
        const int64_t o = k / piezas, i0 = k % piezas * kPieza, i1 = std::min(h, i0 + kPieza);
        const float* a = x.ptr() + o * n * inner;
        float* out = y.ptr() + o * h;
        // Within one outer row the two halves lie one after the other, so the gate of element i is
        // exactly h places further on.
        for (int64_t i = i0; i < i1; ++i) out[i] = a[i] * (1.0f / (1.0f + std::exp(-a[i + h])));
    }
    return y;
}

// For each of grupos consecutive runs of m values, gives the mean and the sum of squared
// deviations from it. That sum is not divided by m: the run 1, 2, 3 gives 2 and 2. Callers divide
// it themselves.
void medias_y_cuadrados(const float* x, int64_t grupos, int64_t m, std::vector<double>& media,
                        std::vector<double>& cuadrados) {
    media.assign(static_cast<size_t>(grupos), 0.0);
    cuadrados.assign(static_cast<size_t>(grupos), 0.0);
    // Empty groups report zeros, and the division by m further down is avoided.
    if (m == 0) return;
    const int64_t piezas = (m + kPieza - 1) / kPieza;
    // One slot per group and piece, so no two threads write the same one. Both passes reuse it,
    // which is why juntar must run before the next por_piezas.
    std::vector<double> parcial(static_cast<size_t>(grupos * piezas));
    const auto por_piezas = [&](auto&& termino) {
#pragma omp parallel for schedule(static)
        for (int64_t k = 0; k < grupos * piezas; ++k) {
            const int64_t g = k / piezas, i0 = k % piezas * kPieza, i1 = std::min(m, i0 + kPieza);
            const float* a = x + g * m;
            double s = 0.0;
            for (int64_t i = i0; i < i1; ++i) s += termino(g, a[i]);
            parcial[static_cast<size_t>(k)] = s;
        }
    };
    // Partial sums are added in a fixed order: the result does not depend on the thread count.
    const auto juntar = [&](std::vector<double>& destino) {
        for (int64_t g = 0; g < grupos; ++g) {
            double s = 0.0;
            for (int64_t p = 0; p < piezas; ++p) s += parcial[static_cast<size_t>(g * piezas + p)];
            destino[static_cast<size_t>(g)] = s;
        }
    };
    por_piezas([](int64_t, float v) { return static_cast<double>(v); });
    juntar(media);
    for (double& v : media) v /= static_cast<double>(m);
    // A second pass, because the deviations need the finished means. It loses less precision than
    // subtracting the squared mean from the mean of squares.
    por_piezas([&](int64_t g, float v) {
        const double d = v - media[static_cast<size_t>(g)];
        return d * d;
    });
    juntar(cuadrados);
}

Tensor group_norm(const Tensor& x, int64_t groups, const Tensor& gamma, const Tensor& beta, float eps) {
    if (x.dim() < 2) bad("group_norm: hacen falta dos dimensiones");
    const int64_t N = x.shape[0], C = x.shape[1];
    if (groups < 1 || C % groups) bad("group_norm: grupos incompatibles con " + shape_text(x.shape));
    check_param(gamma, C, "group_norm");
    check_param(beta, C, "group_norm");
    // S is the number of values per channel, cg the channels per group and m the values per group;
    // the test avoids dividing by zero for an empty batch.
    const int64_t S = N && C ? x.numel() / (N * C) : 0, cg = C / groups, m = cg * S;
    std::vector<double> media, cuadrados;
    medias_y_cuadrados(x.ptr(), N * groups, m, media, cuadrados);
    Tensor y = Tensor::sin_iniciar(x.shape);
    // One channel of one sample per step: a batch of one with a single group still fills every thread.
#pragma omp parallel for schedule(static)
    for (int64_t nc = 0; nc < N * C; ++nc) {
        // Channels are numbered across the whole batch. With C = 4 and two groups, cg is 2 and nc
        // = 5 is channel 1 of the second sample, which belongs to group 5 / 2 = 2, the first of
        // that sample.
        const int64_t ng = nc / cg, c = nc % C;
        const double mean = media[static_cast<size_t>(ng)];
        // eps is added to the variance inside the root, so a constant group gives a finite factor.
        const double inv = 1.0 / std::sqrt((m ? cuadrados[static_cast<size_t>(ng)] / static_cast<double>(m) : 0.0) + eps);
        const double g = gamma.data.empty() ? 1.0 : gamma.data[static_cast<size_t>(c)];
        const double b = beta.data.empty() ? 0.0 : beta.data[static_cast<size_t>(c)];
        const float* a = x.ptr() + nc * S;
        float* out = y.ptr() + nc * S;
        for (int64_t i = 0; i < S; ++i) out[i] = static_cast<float>((a[i] - mean) * inv * g + b);
    }
    return y;
}

Tensor layer_norm(const Tensor& x, const Tensor& gamma, const Tensor& beta, float eps) {
    if (x.dim() < 1) bad("layer_norm: tensor vacío");
    // A last dimension of size 0 leaves no rows, so the division by D inside the loop is never
    // reached.
    const int64_t D = x.size(-1), R = D ? x.numel() / D : 0;
    check_param(gamma, D, "layer_norm");
    check_param(beta, D, "layer_norm");
    Tensor y = Tensor::sin_iniciar(x.shape);
#pragma omp parallel for schedule(static)
    for (int64_t r = 0; r < R; ++r) {
        const float* a = x.ptr() + r * D;
        float* out = y.ptr() + r * D;
        double sum = 0, sq = 0;
        for (int64_t i = 0; i < D; ++i) sum += a[i];
        // Mean and variance are accumulated in double over each row, and the variance divides by
        // D, not by D - 1.
        const double mean = sum / static_cast<double>(D);
        for (int64_t i = 0; i < D; ++i) sq += (a[i] - mean) * (a[i] - mean);
        const double inv = 1.0 / std::sqrt(sq / static_cast<double>(D) + eps);
        for (int64_t i = 0; i < D; ++i) {
            const double g = gamma.data.empty() ? 1.0 : gamma.data[static_cast<size_t>(i)];
            const double b = beta.data.empty() ? 0.0 : beta.data[static_cast<size_t>(i)];
            out[i] = static_cast<float>((a[i] - mean) * inv * g + b);
        }
    }
    return y;
}

Tensor rms_norm(const Tensor& x, const Tensor& weight, float eps) {
    if (x.dim() < 1) bad("rms_norm: tensor vacío");
    const int64_t D = x.size(-1), R = D ? x.numel() / D : 0;
    check_param(weight, D, "rms_norm");
    Tensor y = Tensor::sin_iniciar(x.shape);
#pragma omp parallel for schedule(static)
    for (int64_t r = 0; r < R; ++r) {
        const float* a = x.ptr() + r * D;
        float* out = y.ptr() + r * D;
        double sq = 0;
        for (int64_t i = 0; i < D; ++i) sq += static_cast<double>(a[i]) * a[i];
        // Divides by the root of the mean square without subtracting the mean. The row (3, 4) has
        // mean square 12.5 and becomes about (0.85, 1.13) before the weight.
        const double inv = 1.0 / std::sqrt(sq / static_cast<double>(D) + eps);
        for (int64_t i = 0; i < D; ++i)
            out[i] = static_cast<float>(a[i] * inv * (weight.data.empty() ? 1.0 : weight.data[static_cast<size_t>(i)]));
    }
    return y;
}

// pads holds (before, after) pairs that start at the last dimension and go backwards: {1, 2, 3, 4}
// adds 1 and 2 to the last one, 3 and 4 to the one before it.
Tensor pad(const Tensor& x, const std::vector<int64_t>& pads, Relleno modo, float valor) {
    if (pads.size() % 2 || pads.size() / 2 > static_cast<size_t>(x.dim())) bad("pad: rellenos no válidos");
    Tensor cur = x;
    // Each dimension is padded on the result of the previous one, so the corners are filled from
    // values that are already padded.
    for (size_t k = 0; k < pads.size() / 2; ++k) {
        const int d = x.dim() - 1 - static_cast<int>(k);
        const int64_t l = pads[2 * k], r = pads[2 * k + 1];
        if (l == 0 && r == 0) continue;
        if (l < 0 || r < 0) bad("pad: relleno negativo");
        int64_t outer, n, inner;
        split(cur, d, outer, n, inner);
        // The edge value is not repeated in a reflection, so n values can supply at most n - 1 on
        // each side.
        if (modo == Relleno::Reflejo && (l >= n || r >= n)) bad("pad: el reflejo debe ser menor que la dimensión");
        if (modo == Relleno::Replica && n == 0) bad("pad: dimensión vacía");
        std::vector<int64_t> s = cur.shape;
        const int64_t m = n + l + r;
        s[static_cast<size_t>(d)] = m;
        // The new tensor starts full of valor, which is why the constant mode can simply skip the
        // positions outside the source.
        Tensor y(s, valor);
        for (int64_t o = 0; o < outer; ++o) {
            for (int64_t j = 0; j < m; ++j) {
                int64_t src = j - l;
                if (src < 0 || src >= n) {
                    if (modo == Relleno::Constante) continue;
                    // With n = 4 and l = 2, positions j = 0 and 1 read sources 2 and 1, and the
                    // first one past the end reads 2 * 3 - 4 = 2. The other mode repeats the
                    // nearest edge.
                    if (modo == Relleno::Reflejo) src = src < 0 ? -src : 2 * (n - 1) - src;
                    else src = src < 0 ? 0 : n - 1;
                }
                std::copy_n(cur.ptr() + (o * n + src) * inner, inner, y.ptr() + (o * m + j) * inner);
            }
        }
        cur = std::move(y);
    }
    return cur;
}

Tensor transpose(const Tensor& x, int d0, int d1) {
    d0 = norm_dim(x, d0);
    d1 = norm_dim(x, d1);
    if (d0 == d1) return x;
    // The index walk below assumes d0 < d1; swapping the two axes is the same in either order.
    if (d0 > d1) std::swap(d0, d1);
    std::vector<int64_t> s = x.shape;
    std::swap(s[static_cast<size_t>(d0)], s[static_cast<size_t>(d1)]);
    Tensor y = Tensor::sin_iniciar(s);
    // Index walk: outer | a | mid | b | inner.
    int64_t outer = 1, mid = 1, inner = 1;
    for (int i = 0; i < d0; ++i) outer *= x.shape[static_cast<size_t>(i)];
    for (int i = d0 + 1; i < d1; ++i) mid *= x.shape[static_cast<size_t>(i)];
    for (int i = d1 + 1; i < x.dim(); ++i) inner *= x.shape[static_cast<size_t>(i)];
    const int64_t A = x.shape[static_cast<size_t>(d0)], B = x.shape[static_cast<size_t>(d1)];
#pragma omp parallel for schedule(static)
    // The source is read with a before b and the target written with b before a; outer, mid and
    // inner keep their places. Inner runs are copied whole, which pays off when the last dimension
    // is not one of the two.
    for (int64_t o = 0; o < outer; ++o)
        for (int64_t a = 0; a < A; ++a)
            for (int64_t m = 0; m < mid; ++m)
                for (int64_t b = 0; b < B; ++b)
                    std::copy_n(x.ptr() + ((((o * A + a) * mid + m) * B + b) * inner), inner,
                                y.ptr() + ((((o * B + b) * mid + m) * A + a) * inner));
    return y;
}

// Turns each pair (2i, 2i + 1) of the last dimension by an angle that grows with the step. When
// queries and keys are both turned, their product depends on the distance between steps and not on
// where they are. offset is the position of the first step.
Tensor rotary(const Tensor& x, float base, int64_t offset) {
    if (x.dim() < 2) bad("rotary: hacen falta dos dimensiones");
    const int64_t T = x.size(-2), D = x.size(-1);
    if (D % 2) bad("rotary: la última dimensión debe ser par");
    const int64_t R = (T != 0 && D != 0) ? x.numel() / (T * D) : 0;
    // The angles depend only on step and pair, so one table serves all R sequences.
    std::vector<float> cosv(static_cast<size_t>(T * D / 2)), sinv(cosv.size());
    for (int64_t t = 0; t < T; ++t)
        for (int64_t i = 0; i < D / 2; ++i) {
            // The first pair turns fastest, one radian per step, and later ones ever more slowly:
            // with base 10000, D = 32 and i = 8 the exponent is 0.5 and the factor 0.01.
            const float inv = 1.0f / std::pow(base, static_cast<float>(2 * i) / static_cast<float>(D));
            const float ang = static_cast<float>(t + offset) * inv;
            cosv[static_cast<size_t>(t * D / 2 + i)] = std::cos(ang);
            sinv[static_cast<size_t>(t * D / 2 + i)] = std::sin(ang);
        }
    Tensor y = Tensor::sin_iniciar(x.shape);
#pragma omp parallel for schedule(static)
    for (int64_t r = 0; r < R; ++r)
        for (int64_t t = 0; t < T; ++t) {
            const float* a = x.ptr() + (r * T + t) * D;
            float* out = y.ptr() + (r * T + t) * D;
            for (int64_t i = 0; i < D / 2; ++i) {
                const float c = cosv[static_cast<size_t>(t * D / 2 + i)], s = sinv[static_cast<size_t>(t * D / 2 + i)];
                // The two lines both need the original pair, which holds because the result goes
                // to a separate tensor.
                out[2 * i] = a[2 * i] * c - a[2 * i + 1] * s;
                out[2 * i + 1] = a[2 * i + 1] * c + a[2 * i] * s;
            }
        }
    return y;
}

Tensor attention(const Tensor& q, const Tensor& k, const Tensor& v, float scale) {
    if (q.dim() < 2 || k.dim() != q.dim() || v.dim() != q.dim() || q.size(-1) != k.size(-1) ||
        k.size(-2) != v.size(-2))
        bad("attention: formas " + shape_text(q.shape) + " " + shape_text(k.shape) + " " + shape_text(v.shape));
    // A scale of 0 asks for the usual 1 / sqrt(d), for example 0.125 for vectors of 64; it cannot
    // be used to request a real factor of zero.
    const float sc = scale != 0.0f ? scale : 1.0f / std::sqrt(static_cast<float>(q.size(-1)));
    // Every head in one product each way, k read transposed where it lies, the scores normalised in place.
    Tensor w = matmul_t(q, k, sc);
    // Normalised over the keys, so the weights of each query add up to 1 before they mix the
    // values.
    softmax_en_sitio(w, -1);
    return matmul(w, v);
}

Tensor stft(const Tensor& x, int64_t n_fft, int64_t hop, const Tensor& window) {
    if (x.dim() != 1 && x.dim() != 2) bad("stft: la entrada debe ser [T] o [B, T]");
    if (n_fft < 2 || hop < 1) bad("stft: tamaños no válidos");
    check_param(window, n_fft, "stft");
    const int64_t B = x.dim() == 2 ? x.shape[0] : 1;
    // Half a window of reflection on each side centres frame f on sample f * hop. pad rejects a
    // signal with n_fft / 2 samples or fewer. A [T] input becomes a batch of one here.
    const Tensor padded = pad(x.reshaped({B, 1, x.size(-1)}), {n_fft / 2, n_fft / 2}, Relleno::Reflejo);
    // For 1000 samples with n_fft 512 and hop 128, L is 1512 and there are 1 + 1000 / 128 = 8
    // frames.
    const int64_t L = padded.size(-1), frames = 1 + (L - n_fft) / hop, F = n_fft / 2 + 1;
    std::vector<int64_t> s{F, frames, 2};
    if (x.dim() == 2) s.insert(s.begin(), B);
    Tensor y = Tensor::sin_iniciar(s);
#pragma omp parallel for schedule(static)
    // Batch and frame share one counter, so a single long signal still occupies every thread.
    for (int64_t bf = 0; bf < B * frames; ++bf) {
        const int64_t b = bf / frames, f = bf % frames;
        std::vector<float> buf(static_cast<size_t>(n_fft));
        const float* src = padded.ptr() + b * L + f * hop;
        for (int64_t i = 0; i < n_fft; ++i)
            buf[static_cast<size_t>(i)] = src[i] * (window.data.empty() ? 1.0f : window.data[static_cast<size_t>(i)]);
        const auto X = base::rfft(buf.data(), static_cast<size_t>(n_fft));
        for (int64_t k = 0; k < F; ++k) {
            // Frequency comes before time in the output, with real and imaginary parts last; istft
            // reads this same order.
            float* o = y.ptr() + ((b * F + k) * frames + f) * 2;
            o[0] = X[static_cast<size_t>(k)].real();
            o[1] = X[static_cast<size_t>(k)].imag();
        }
    }
    return y;
}

Tensor istft(const Tensor& espectro, int64_t n_fft, int64_t hop, const Tensor& window, int64_t length) {
    if ((espectro.dim() != 3 && espectro.dim() != 4) || espectro.size(-1) != 2) bad("istft: forma " + shape_text(espectro.shape));
    if (n_fft < 2 || hop < 1 || length < 0) bad("istft: tamaños no válidos");
    const int64_t F = espectro.size(-3), frames = espectro.size(-2);
    if (F != n_fft / 2 + 1) bad("istft: el número de bandas no corresponde a n_fft");
    check_param(window, n_fft, "istft");
    const int64_t B = espectro.dim() == 4 ? espectro.shape[0] : 1;
    // The frames overlap-add to total samples, and the first n_fft / 2 of them are the padding
    // that stft put in front, so the output starts after it.
    const int64_t total = n_fft + hop * (frames - 1), start = n_fft / 2;
    if (start + length > total) bad("istft: la longitud pasa de lo que dan las tramas");
    std::vector<double> env(static_cast<size_t>(total), 0.0);
    for (int64_t f = 0; f < frames; ++f)
        for (int64_t i = 0; i < n_fft; ++i) {
            const double w = window.data.empty() ? 1.0 : window.data[static_cast<size_t>(i)];
            // Sum of squared windows at each sample: the window counts once in the analysis and
            // once in the synthesis below. With no window and a hop of half n_fft, it is 2
            // wherever two frames overlap.
            env[static_cast<size_t>(f * hop + i)] += w * w;
        }
    // Only the samples that are returned need cover. A window that falls to zero may leave the
    // outermost ones at zero, and those are never divided.
    for (int64_t i = start; i < start + length; ++i)
        if (std::abs(env[static_cast<size_t>(i)]) < 1e-11) bad("istft: la ventana no cubre toda la señal");
    std::vector<int64_t> s{length};
    if (espectro.dim() == 4) s.insert(s.begin(), B);
    Tensor y = Tensor::sin_iniciar(s);
#pragma omp parallel for schedule(static)
    for (int64_t b = 0; b < B; ++b) {
        // Each signal of the batch has its own accumulator, so the threads share only env, which
        // is complete by now and just read.
        std::vector<float> acc(static_cast<size_t>(total), 0.0f);
        std::vector<std::complex<float>> X(static_cast<size_t>(F));
        for (int64_t f = 0; f < frames; ++f) {
            for (int64_t k = 0; k < F; ++k) {
                const float* o = espectro.ptr() + ((b * F + k) * frames + f) * 2;
                X[static_cast<size_t>(k)] = {o[0], o[1]};
            }
            const auto frame = base::irfft(X.data(), static_cast<size_t>(n_fft));
            for (int64_t i = 0; i < n_fft; ++i)
                acc[static_cast<size_t>(f * hop + i)] +=
                    frame[static_cast<size_t>(i)] * (window.data.empty() ? 1.0f : window.data[static_cast<size_t>(i)]);
        }
        // Dividing by the envelope undoes the weight of the overlapping windows; start skips the
        // leading padding.
        for (int64_t i = 0; i < length; ++i)
            y.ptr()[b * length + i] =
                static_cast<float>(acc[static_cast<size_t>(start + i)] / env[static_cast<size_t>(start + i)]);
    }
    return y;
}

}  // namespace ai
