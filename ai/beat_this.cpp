/*
 * Turns mono audio into beat and downbeat times in seconds. operacion_tempo checks a request and
 * hands it to tempo_ia_ruta, which decodes the source to a work file and passes the samples to
 * tempo_ia. There the samples are resampled, turned into a log-mel spectrogram, cut into
 * overlapping excerpts by logits, run through the network by trozo, and the frame scores are
 * reduced to times by picos_beat_this. The network must be built, with its weights taken by name,
 * before it can run; tracker does this and keeps the result in _MODELO for later calls. The runs
 * themselves are serialised by _IA_LOCK.
 */
#include "ai/beat_this.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <oneapi/dnnl/dnnl.hpp>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "ai/capas.h"
#include "ai/modelo.h"
#include "ai/externo.h"
#include "ai/modelos_ia.h"
#include "ai/motor.h"
#include "ai/operaciones.h"
#include "audio/decode.h"
#include "base/fft.h"
#include "base/files.h"

namespace ai {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void falla(const std::string& what) { throw std::runtime_error(what); }

// ---------------------------------------------------------------- front end

constexpr int64_t N_FFT = 1024, HOP = 441, N_MELS = 128;
// F_MAX stays just under 11025 Hz, the frequency of the last bin at BT_SR. The hop ties to BT_FPS
// as well: 22050 / 441 = 50, so changing the hop or the rate alone would shift every time that
// picos returns.
constexpr double F_MIN = 30.0, F_MAX = 11000.0;

// Linear below 1000 Hz, at 200/3 Hz per mel, and logarithmic from there on. The two pieces meet at
// 15 mel: 30 Hz gives 0.45, 1000 Hz gives 15 and 11000 Hz about 49.9. banco_mel applies the
// inverse with the same constants, so both must change together.
double hz_a_mel(double f) {
    const double f_sp = 200.0 / 3.0, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
    const double logstep = std::log(6.4) / 27.0;
    return f >= min_log_hz ? min_log_mel + std::log(f / min_log_hz) / logstep : f / f_sp;
}

// Torch's linspace in float32: from the start in the first half, from the end in the second.
std::vector<float> linspace_f(float a, float b, int64_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    // Needs n of at least 2, since the step divides by n - 1.
    const float paso = (b - a) / static_cast<float>(n - 1);
    for (int64_t i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = i < n / 2 ? a + paso * static_cast<float>(i) : b - paso * static_cast<float>(n - i - 1);
    return v;
}

// Triangular bands on the Slaney mel scale over the n_fft/2 + 1 bins from 0 to sr // 2, without area
// normalisation, computed in float32 step by step as the published front end's filterbank is, so that
// the bands match it to the last bit or so: fb[bin * N_MELS + band].
const std::vector<float>& banco_mel() {
    // A function-local static is built once, even when several threads arrive together, and is
    // only read afterwards.
    static const std::vector<float> fb = [] {
        const int64_t nb = N_FFT / 2 + 1;
        const std::vector<float> freqs = linspace_f(0.0f, static_cast<float>(BT_SR / 2), nb);
        // Two more points than bands, because band m uses points m, m + 1 and m + 2 as its left
        // foot, its peak and its right foot.
        std::vector<float> f_pts = linspace_f(static_cast<float>(hz_a_mel(F_MIN)), static_cast<float>(hz_a_mel(F_MAX)),
                                              N_MELS + 2);
        const float f_sp = static_cast<float>(200.0 / 3.0), min_log_mel = static_cast<float>(1000.0 / (200.0 / 3.0));
        const float logstep = static_cast<float>(std::log(6.4) / 27.0);
        // Back from mel to Hz, so the triangles have straight sides in Hz and not in mel.
        for (float& m : f_pts)
            m = m >= min_log_mel ? 1000.0f * std::exp(logstep * (m - min_log_mel)) : 0.0f + f_sp * m;
        std::vector<float> out(static_cast<size_t>(nb * N_MELS));
        for (int64_t k = 0; k < nb; ++k) {
            const float f = freqs[static_cast<size_t>(k)];
            for (int64_t m = 0; m < N_MELS; ++m) {
                const size_t i = static_cast<size_t>(m);
                // Despite the names, down is the rising side and up the falling one; the smaller
                // of the two, cut at zero, is the triangle. With points 100, 200 and 300 Hz, a bin
                // at 150 Hz has down = 0.5 and up = 1.5, so its weight is 0.5.
                const float down = (-1.0f * (f_pts[i] - f)) / (f_pts[i + 1] - f_pts[i]);
                const float up = (f_pts[i + 2] - f) / (f_pts[i + 2] - f_pts[i + 1]);
                out[static_cast<size_t>(k * N_MELS + m)] = std::max(0.0f, std::min(down, up));
            }
        }
        return out;
    }();
    return fb;
}

// ---------------------------------------------------------------- layers

// The published RMSNorm: x / max(|x|, 1e-12) * sqrt(D) * gamma over the last dimension.
Tensor rms(const Tensor& x, const Tensor& g) {
    // Every vector along the last dimension is normalised on its own; D must not be zero, as it
    // divides here.
    const int64_t D = x.size(-1), R = x.numel() / D;
    Tensor y(x.shape);
    const float esc = std::sqrt(static_cast<float>(D));
#pragma omp parallel for schedule(static)
    for (int64_t r = 0; r < R; ++r) {
        const float* a = x.ptr() + r * D;
        float* o = y.ptr() + r * D;
        double sq = 0;
        for (int64_t i = 0; i < D; ++i) sq += static_cast<double>(a[i]) * a[i];
        // The small constant is a floor on the length, not a term added under the root as in
        // rms_norm of ai/capas.cpp, so the two are not interchangeable. An all-zero row comes out
        // as zeros instead of dividing by zero.
        const float inv = 1.0f / std::max(static_cast<float>(std::sqrt(sq)), 1e-12f);
        for (int64_t i = 0; i < D; ++i) o[i] = a[i] * inv * esc * g.data[static_cast<size_t>(i)];
    }
    return y;
}

struct Atencion {
    Tensor gamma, wqkv, wg, bg, wout;
    int64_t heads = 1, dh = 32;
};

// Weights of one feed-forward layer: w1 and b1 widen the vector, w2 and b2 bring it back to its
// own size. The field order matters, because tomar_avance fills the struct by position.
struct Avance {
    Tensor gamma, w1, b1, w2, b2;
};

// One engine for the whole process, shared by the memories, streams and primitives below, which
// have to belong to the same engine to work together.
dnnl::engine& motor_dnnl() {
    static dnnl::engine e(dnnl::engine::kind::cpu, 0);
    return e;
}

// y[B, M, N] = escala * a[B, M, K] x b[B, K, N], b stored as [B, N, K] when traspuesta.
void producto(const float* a, const float* b, float* y, int64_t B, int64_t M, int64_t K, int64_t N, bool traspuesta,
              float escala) {
    using dnnl::memory;
    using tag = memory::format_tag;
    const auto f32 = memory::data_type::f32;
    // The acb tag describes b with its last two axes swapped in memory, so the keys are multiplied
    // as a transpose without being copied.
    const memory::desc a_md({B, M, K}, f32, tag::abc), b_md({B, K, N}, f32, traspuesta ? tag::acb : tag::abc),
        y_md({B, M, N}, f32, tag::abc);
    dnnl::primitive_attr attr;
    // Mask 0 means a single factor for the whole output, so the scaling happens inside the product
    // and needs no second pass over the scores.
    if (escala != 1.0f) attr.set_output_scales(0, {escala});
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a_md, b_md, y_md), attr, motor_dnnl());
    dnnl::stream st(motor_dnnl());
    // The memory object takes a non-const pointer, hence the casts; a and b are only used as
    // inputs.
    dnnl::matmul(pd).execute(st, {{DNNL_ARG_SRC, memory(a_md, motor_dnnl(), const_cast<float*>(a))},
                                  {DNNL_ARG_WEIGHTS, memory(b_md, motor_dnnl(), const_cast<float*>(b))},
                                  {DNNL_ARG_DST, memory(y_md, motor_dnnl(), y)}});
    // Execution may be asynchronous, and the caller reads or overwrites these buffers as soon as
    // this returns.
    st.wait();
}

// Softmax over the last axis of x [B, M, N], in place.
void softmax_filas(float* x, int64_t B, int64_t M, int64_t N) {
    using dnnl::memory;
    const memory::desc md({B, M, N}, memory::data_type::f32, memory::format_tag::abc);
    const dnnl::softmax_forward::primitive_desc pd(
        dnnl::softmax_forward::desc(dnnl::prop_kind::forward_inference, md, 2), motor_dnnl());
    dnnl::stream st(motor_dnnl());
    // The same memory serves as source and destination, which is what makes the operation in
    // place.
    memory m(md, motor_dnnl(), x);
    dnnl::softmax_forward(pd).execute(st, {{DNNL_ARG_SRC, m}, {DNNL_ARG_DST, m}});
    st.wait();
}

// Gated rotary self-attention over x [S, N, D]: S sequences of N steps. The score matrices are
// made for a few (sequence, head) pairs at a time in one reused buffer of at most 8 M values.
Tensor atender(const Atencion& a, const Tensor& x) {
    const int64_t S = x.size(0), N = x.size(1), H = a.heads, d = a.dh, I = H * d;
    const Tensor xn = rms(x, a.gamma);
    const Tensor qkv = linear(xn, a.wqkv, {});     // [S, N, 3 I]
    const Tensor gates = linear(xn, a.wg, a.bg);   // [S, N, H]
    Tensor q({S, H, N, d}), k({S, H, N, d}), v({S, H, N, d});
#pragma omp parallel for schedule(static)
    for (int64_t s = 0; s < S; ++s)
        for (int64_t n = 0; n < N; ++n) {
            const float* src = qkv.ptr() + (s * N + n) * 3 * I;
            for (int64_t h = 0; h < H; ++h) {
                // Order [S, H, N, d] keeps the N steps of one (sequence, head) pair contiguous, so
                // a run of pairs is a plain slice that starts at p0 * N * d.
                const int64_t o = ((s * H + h) * N + n) * d;
                std::memcpy(q.ptr() + o, src + h * d, sizeof(float) * static_cast<size_t>(d));
                std::memcpy(k.ptr() + o, src + I + h * d, sizeof(float) * static_cast<size_t>(d));
                std::memcpy(v.ptr() + o, src + 2 * I + h * d, sizeof(float) * static_cast<size_t>(d));
            }
        }
    // Only queries and keys are rotated: position affects the scores, while the values are mixed
    // as they are.
    q = rotary(q);
    k = rotary(k);
    // How many N x N score matrices fit in 8388608 values, with at least one and at most all
    // pairs. For N = 1500 that is 8388608 / 2250000 = 3; for N = 32 it is 8192, normally cut to
    // pares. The upper bound must be at least 1, which holds because trozo returns early when
    // there are no frames.
    const int64_t pares = S * H, grupo = std::clamp<int64_t>((int64_t{8} << 20) / std::max<int64_t>(1, N * N), 1, pares);
    // Left uninitialised on purpose: each round's first product writes the g * N * N values that
    // the softmax and the second product then read.
    std::unique_ptr<float[]> w(new float[static_cast<size_t>(grupo * N * N)]);
    Tensor o({S, H, N, d});
    const float escala = 1.0f / std::sqrt(static_cast<float>(d));
    for (int64_t p0 = 0; p0 < pares; p0 += grupo) {
        const int64_t g = std::min(grupo, pares - p0), off = p0 * N * d;
        // Scores, softmax over the keys, then the weighted sum of the values. The three steps
        // share w, so they must run in this order within a group before the next group reuses the
        // buffer.
        producto(q.ptr() + off, k.ptr() + off, w.get(), g, N, d, N, true, escala);
        softmax_filas(w.get(), g, N, N);
        producto(w.get(), v.ptr() + off, o.ptr() + off, g, N, N, d, false, 1.0f);
    }
    Tensor out({S, N, I});
#pragma omp parallel for schedule(static)
    for (int64_t s = 0; s < S; ++s)
        for (int64_t n = 0; n < N; ++n)
            for (int64_t h = 0; h < H; ++h) {
                const float gv = gates.data[static_cast<size_t>((s * N + n) * H + h)];
                // One gate per step and head, squeezed to 0..1, scales that head's whole output
                // vector.
                const float sg = 1.0f / (1.0f + std::exp(-gv));
                const float* src = o.ptr() + ((s * H + h) * N + n) * d;
                // Back to [S, N, I] with the heads side by side, the layout that wout expects.
                float* dst = out.ptr() + (s * N + n) * I + h * d;
                for (int64_t j = 0; j < d; ++j) dst[j] = src[j] * sg;
            }
    return linear(out, a.wout, {});
}

// Normalise, widen, GELU, narrow. The input is not added here; capa does that.
Tensor avanzar(const Avance& f, const Tensor& x) {
    return linear(gelu(linear(rms(x, f.gamma), f.w1, f.b1)), f.w2, f.b2);
}

// Pre-norm residual layer that updates x in place. The second line must see the result of the
// first, since the feed-forward part works on x with the attention already added.
void capa(const Atencion& a, const Avance& f, Tensor& x) {
    sumar(x, atender(a, x));
    sumar(x, avanzar(f, x));
}

// Stored statistics and learned scale and shift of one batch norm. tomar_norma fills it by
// position, so the field order is part of the contract.
struct Norma {
    Tensor mean, var, gamma, beta;
};

Tensor normar(const Tensor& x, const Norma& n) { return batch_norm(x, n.mean, n.var, n.gamma, n.beta, 1e-5f); }

}  // namespace

// ---------------------------------------------------------------- configuration

ConfigBeatThis ConfigBeatThis::de_json(const base::json& j) {
    ConfigBeatThis c;
    // A key that is missing or of another type leaves the default untouched, and so does a j that
    // is not an object. A value written as 4.0 is not an integer for this test and is ignored.
    auto entero = [&](const char* k, int64_t& v) {
        if (j.is_object() && j.contains(k) && j[k].is_number_integer()) v = j[k].get<int64_t>();
    };
    auto logico = [&](const char* k, bool& v) {
        if (j.is_object() && j.contains(k) && j[k].is_boolean()) v = j[k].get<bool>();
    };
    entero("spect_dim", c.spect_dim);
    entero("transformer_dim", c.transformer_dim);
    entero("ff_mult", c.ff_mult);
    entero("n_layers", c.n_layers);
    entero("head_dim", c.head_dim);
    entero("stem_dim", c.stem_dim);
    logico("sum_head", c.sum_head);
    logico("partial_transformers", c.partial_transformers);
    // The sign tests come first so that no remainder is ever taken by zero. spect_dim must be a
    // multiple of 32 because the stem divides the bins by 4 and the three blocks by 2 each: 128
    // ends as 4. head_dim must be even because rotary turns values in pairs. stem_dim only matters
    // to the heads when the partial transformers exist, and doubling it later keeps it divisible.
    if (c.spect_dim <= 0 || c.transformer_dim <= 0 || c.ff_mult <= 0 || c.n_layers < 0 || c.head_dim <= 0 ||
        c.stem_dim <= 0 || c.spect_dim % 32 != 0 || c.transformer_dim % c.head_dim != 0 || c.head_dim % 2 != 0 ||
        (c.partial_transformers && c.stem_dim % c.head_dim != 0))
        falla("la configuración del modelo de ritmo no es válida");
    return c;
}

// ---------------------------------------------------------------- front end

Tensor espectro_beat_this(const float* x, size_t n) {
    // The first frame reaches 512 samples before the start, and its reflection needs sample 512 to
    // exist; 513 samples are the least for which muestra stays within x at both ends.
    if (n <= static_cast<size_t>(N_FFT / 2)) return Tensor({0, N_MELS});
    // One frame centred on every multiple of the hop, including 0: ten seconds, 220500 samples,
    // give 501 frames.
    const int64_t L = static_cast<int64_t>(n), frames = 1 + L / HOP, nb = N_FFT / 2 + 1;
    const std::vector<float>& fb = banco_mel();
    std::vector<double> win(static_cast<size_t>(N_FFT));
    // Dividing by N_FFT and not by N_FFT - 1 gives the periodic form of the window.
    for (int64_t i = 0; i < N_FFT; ++i)
        win[static_cast<size_t>(i)] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / N_FFT);
    // Reflection about the first and last samples, as torch pads a centred STFT.
    auto muestra = [&](int64_t i) -> double {
        // The edge sample itself is not repeated: -1 reads sample 1, and L reads L - 2.
        if (i < 0) i = -i;
        if (i >= L) i = 2 * (L - 1) - i;
        return x[i];
    };
    const double esc = 1.0 / std::sqrt(static_cast<double>(N_FFT));
    Tensor y({frames, N_MELS});
#pragma omp parallel
    {
        // Scratch space per thread, allocated once and reused for all the frames that thread
        // handles.
        std::vector<std::complex<double>> X(static_cast<size_t>(nb));
        std::vector<double> mag(static_cast<size_t>(nb));
#pragma omp for schedule(static)
        for (int64_t f = 0; f < frames; ++f) {
            // Frame f is centred on sample f * HOP, so its time is f / BT_FPS with no offset to
            // correct later.
            const int64_t ini = f * HOP - N_FFT / 2;
            base::rfft_with(
                static_cast<size_t>(N_FFT),
                [&](double* in) {
                    for (int64_t i = 0; i < N_FFT; ++i) in[i] = muestra(ini + i) * win[static_cast<size_t>(i)];
                },
                X.data());
            // Magnitude, not power; esc is 1 / sqrt(1024) = 1/32.
            for (int64_t k = 0; k < nb; ++k) mag[static_cast<size_t>(k)] = std::abs(X[static_cast<size_t>(k)]) * esc;
            float* o = y.ptr() + f * N_MELS;
            for (int64_t m = 0; m < N_MELS; ++m) {
                double s = 0;
                for (int64_t k = 0; k < nb; ++k) {
                    const float w = fb[static_cast<size_t>(k * N_MELS + m)];
                    // Most weights of a band are zero because its triangle spans few bins, so
                    // those products are skipped.
                    if (w != 0.0f) s += mag[static_cast<size_t>(k)] * w;
                }
                // Silence maps to exactly 0, and a band sum of 0.001 to ln 2, about 0.69.
                o[m] = static_cast<float>(std::log1p(1000.0 * s));
            }
        }
    }
    return y;
}

// ---------------------------------------------------------------- network

struct RedBeatThis::Datos {
    ConfigBeatThis c;
    Norma bn1d, bn2d;
    Tensor stem_w;
    struct Bloque {
        // The F pair runs across the bins of one frame and the T pair across the frames of one
        // bin. All four stay empty when partial_transformers is off, and trozo then skips them.
        Atencion aF, aT;
        Avance fF, fT;
        Tensor conv_w;
        Norma norm;
    };
    std::vector<Bloque> bloques;
    Tensor lin_w, lin_b;
    // The main transformer's layers, run in this order over the frames.
    std::vector<std::pair<Atencion, Avance>> capas;
    Tensor norm_final, head_w, head_b;
};

namespace {

// The brace list follows the field order of Norma: mean, variance, scale, shift. Each tensor is
// requested with the shape it must have.
Norma tomar_norma(CargaEstricta& w, const std::string& p, int64_t n) {
    return {w.tomar(p + ".running_mean", {n}), w.tomar(p + ".running_var", {n}), w.tomar(p + ".weight", {n}),
            w.tomar(p + ".bias", {n})};
}

Atencion tomar_atencion(CargaEstricta& w, const std::string& p, int64_t dim, int64_t dh) {
    Atencion a;
    // Exact because de_json rejects sizes that head_dim does not divide: a width of 128 with heads
    // of 32 gives 4 heads.
    a.heads = dim / dh;
    a.dh = dh;
    const int64_t I = a.heads * dh;
    a.gamma = w.tomar(p + ".norm.gamma", {dim});
    a.wqkv = w.tomar(p + ".to_qkv.weight", {3 * I, dim});
    a.wg = w.tomar(p + ".to_gates.weight", {a.heads, dim});
    a.bg = w.tomar(p + ".to_gates.bias", {a.heads});
    a.wout = w.tomar(p + ".to_out.0.weight", {dim, I});
    return a;
}

Avance tomar_avance(CargaEstricta& w, const std::string& p, int64_t dim, int64_t mult) {
    return {w.tomar(p + ".net.0.gamma", {dim}), w.tomar(p + ".net.1.weight", {dim * mult, dim}),
            w.tomar(p + ".net.1.bias", {dim * mult}), w.tomar(p + ".net.4.weight", {dim, dim * mult}),
            w.tomar(p + ".net.4.bias", {dim})};
}

// [C, F, T] (one batch) -> (t, f, c) or (f, t, c) sequences and back.
Tensor cft_a_tfc(const Tensor& x) {
    // The batch dimension is taken to be 1 and dropped; frames become the sequences and bins the
    // steps, so that atender works across frequency.
    const int64_t C = x.size(1), F = x.size(2), T = x.size(3);
    Tensor y({T, F, C});
    for (int64_t c = 0; c < C; ++c)
        for (int64_t f = 0; f < F; ++f)
            for (int64_t t = 0; t < T; ++t) y.data[static_cast<size_t>((t * F + f) * C + c)] = x.data[static_cast<size_t>((c * F + f) * T + t)];
    return y;
}

// Swaps frames and bins. The channels stay last in both layouts, so each vector is copied whole.
Tensor tfc_a_ftc(const Tensor& x) {
    const int64_t T = x.size(0), F = x.size(1), C = x.size(2);
    Tensor y({F, T, C});
    for (int64_t t = 0; t < T; ++t)
        for (int64_t f = 0; f < F; ++f)
            std::memcpy(y.ptr() + (f * T + t) * C, x.ptr() + (t * F + f) * C, sizeof(float) * static_cast<size_t>(C));
    return y;
}

// Undoes the reordering and puts the batch dimension of 1 back, as conv and normar expect in the
// next step.
Tensor ftc_a_cft(const Tensor& x) {
    const int64_t F = x.size(0), T = x.size(1), C = x.size(2);
    Tensor y({1, C, F, T});
    for (int64_t f = 0; f < F; ++f)
        for (int64_t t = 0; t < T; ++t)
            for (int64_t c = 0; c < C; ++c) y.data[static_cast<size_t>((c * F + f) * T + t)] = x.data[static_cast<size_t>((f * T + t) * C + c)];
    return y;
}

}  // namespace

RedBeatThis::RedBeatThis(Pesos pesos, const ConfigBeatThis& c) : d_(std::make_unique<Datos>()) {
    // The loader takes over the weights, and from here each tensor is requested by its exact name
    // and shape.
    CargaEstricta w(std::move(pesos));
    Datos& d = *d_;
    d.c = c;
    d.bn1d = tomar_norma(w, "frontend.stem.bn1d", c.spect_dim);
    d.stem_w = w.tomar("frontend.stem.conv2d.weight", {c.stem_dim, 1, 4, 3});
    d.bn2d = tomar_norma(w, "frontend.stem.bn2d", c.stem_dim);
    // Width and bins are followed through the blocks to size the linear layer. With the defaults
    // they go from 32 and 32 to 64 and 16, 128 and 8, then 256 and 4, so linear.weight is [512,
    // 1024].
    int64_t dim = c.stem_dim, bins = c.spect_dim / 4;
    for (int i = 0; i < 3; ++i) {
        const std::string p = "frontend.blocks." + std::to_string(i);
        Datos::Bloque b;
        // The same flag decides in trozo whether these weights are used, so both branches must
        // stay in step.
        if (c.partial_transformers) {
            b.aF = tomar_atencion(w, p + ".partial.attnF", dim, c.head_dim);
            // The blocks of the front end always widen by 4; ff_mult applies only to the main
            // transformer.
            b.fF = tomar_avance(w, p + ".partial.ffF", dim, 4);
            b.aT = tomar_atencion(w, p + ".partial.attnT", dim, c.head_dim);
            b.fT = tomar_avance(w, p + ".partial.ffT", dim, 4);
        }
        b.conv_w = w.tomar(p + ".conv2d.weight", {dim * 2, dim, 2, 3});
        b.norm = tomar_norma(w, p + ".norm", dim * 2);
        d.bloques.push_back(std::move(b));
        dim *= 2;
        bins /= 2;
    }
    d.lin_w = w.tomar("frontend.linear.weight", {c.transformer_dim, dim * bins});
    d.lin_b = w.tomar("frontend.linear.bias", {c.transformer_dim});
    for (int64_t l = 0; l < c.n_layers; ++l) {
        const std::string p = "transformer_blocks.layers." + std::to_string(l);
        d.capas.emplace_back(tomar_atencion(w, p + ".0", c.transformer_dim, c.head_dim),
                             tomar_avance(w, p + ".1", c.transformer_dim, c.ff_mult));
    }
    d.norm_final = w.tomar("transformer_blocks.norm.gamma", {c.transformer_dim});
    d.head_w = w.tomar("task_heads.beat_downbeat_lin.weight", {2, c.transformer_dim});
    d.head_b = w.tomar("task_heads.beat_downbeat_lin.bias", {2});
    // Must come after the last tomar, as it closes the strict load that the class promises: no
    // tensor left unused.
    w.terminar();
}

// Defined here because unique_ptr needs the complete Datos to delete it, and the header only
// declares that type.
RedBeatThis::~RedBeatThis() = default;

const ConfigBeatThis& RedBeatThis::config() const { return d_->c; }

std::pair<std::vector<float>, std::vector<float>> RedBeatThis::trozo(const Tensor& espectro) const {
    const Datos& d = *d_;
    if (espectro.dim() != 2 || espectro.size(1) != d.c.spect_dim)
        throw std::invalid_argument("espectro de forma " + shape_text(espectro.shape));
    const int64_t T = espectro.size(0);
    // No frames give two empty vectors, and the layers below never see an empty time axis.
    if (T == 0) return {};
    // Stem: batch norm over the bins, convolution 1 -> stem_dim (4 x 3, stride 4 x 1), batch norm, GELU.
    Tensor x = normar(transpose(espectro, 0, 1).reshaped({1, d.c.spect_dim, T}), d.bn1d);
    Conv stem;
    // A kernel of 4 with stride 4 and no padding takes 128 bins to 32, while a kernel of 3 with
    // padding 1 keeps the number of frames. T must survive every layer, since the output is read
    // frame by frame.
    stem.stride = {4, 1};
    stem.padding = {0, 1};
    x = gelu(normar(conv(x.reshaped({1, 1, d.c.spect_dim, T}), d.stem_w, {}, stem), d.bn2d));
    Conv paso;
    // Kernel 2 with stride 2 halves the bins and, as in the stem, the frames are kept.
    paso.stride = {2, 1};
    paso.padding = {0, 1};
    for (const auto& b : d.bloques) {
        if (d.c.partial_transformers) {
            Tensor s = cft_a_tfc(x);  // attention across frequency, each frame on its own
            capa(b.aF, b.fF, s);
            s = tfc_a_ftc(s);         // then across time, each band on its own
            capa(b.aT, b.fT, s);
            x = ftc_a_cft(s);
        }
        x = gelu(normar(conv(x, b.conv_w, {}, paso), b.norm));
    }
    // [1, C, F, T] -> [T, C F], then the transformer over the frames.
    const int64_t C = x.size(1), F = x.size(2);
    // Channels vary slowest within a frame, then bins. lin_w was trained on this order, so
    // swapping the two would keep the shapes valid and ruin the result.
    Tensor z({1, T, C * F});
    for (int64_t c = 0; c < C; ++c)
        for (int64_t f = 0; f < F; ++f)
            for (int64_t t = 0; t < T; ++t) z.data[static_cast<size_t>(t * C * F + c * F + f)] = x.data[static_cast<size_t>((c * F + f) * T + t)];
    z = linear(z, d.lin_w, d.lin_b);
    for (const auto& [a, f] : d.capas) capa(a, f, z);
    const Tensor o = linear(rms(z, d.norm_final), d.head_w, d.head_b);  // [1, T, 2]
    std::vector<float> beat(static_cast<size_t>(T)), down(static_cast<size_t>(T));
    for (int64_t t = 0; t < T; ++t) {
        down[static_cast<size_t>(t)] = o.data[static_cast<size_t>(2 * t + 1)];
        // With sum_head, outputs of -1.5 and 2.0 for a frame give beat 0.5 and downbeat 2.0, so a
        // strong downbeat also raises the beat.
        beat[static_cast<size_t>(t)] = d.c.sum_head ? o.data[static_cast<size_t>(2 * t)] + o.data[static_cast<size_t>(2 * t + 1)]
                                                    : o.data[static_cast<size_t>(2 * t)];
    }
    return {std::move(beat), std::move(down)};
}

std::pair<std::vector<float>, std::vector<float>> RedBeatThis::logits(const Tensor& espectro) const {
    const int64_t L = espectro.size(0), B = espectro.size(1);
    // A frame that no excerpt covered would keep -1000, far below the 0 that picos asks of a peak.
    std::vector<float> beat(static_cast<size_t>(L), -1000.0f), down(static_cast<size_t>(L), -1000.0f);
    if (L == 0) return {beat, down};
    std::vector<int64_t> starts;
    // Each excerpt yields 1500 - 2 * 6 = 1488 usable frames, which is also the step. Starting at
    // -6 makes the first usable frame fall on song frame 0.
    for (int64_t s = -BT_BORDE; s < L - BT_BORDE; s += BT_TROZO - 2 * BT_BORDE) starts.push_back(s);
    // Moves the last excerpt back so that it is full and its usable part ends with the song. For L
    // = 2000 the starts -6 and 1482 become -6 and 506: the last covers frames 512 to 1999, and
    // frames 512 to 1487 end up with the first one's values.
    if (L > BT_TROZO - 2 * BT_BORDE) starts.back() = L - (BT_TROZO - BT_BORDE);
    // The later excerpts first, so that the earlier ones overwrite them where they overlap.
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
        const int64_t s = *it, a = std::max<int64_t>(s, 0), e = std::min(s + BT_TROZO, L);
        // Rows outside the song, before and after it, at most BT_BORDE on each side. A song of 100
        // frames gives an excerpt of 6 + 100 + 6 = 112.
        const int64_t izq = std::max<int64_t>(0, -s), der = std::max<int64_t>(0, std::min(BT_BORDE, s + BT_TROZO - L));
        const int64_t n = izq + (e - a) + der;
        Tensor t({n, B});
        // Only the song's own rows are copied; the border rows keep the initial values of the
        // tensor.
        std::memcpy(t.ptr() + izq * B, espectro.ptr() + a * B, sizeof(float) * static_cast<size_t>((e - a) * B));
        const auto [pb, pd] = trozo(t);
        // The first and last BT_BORDE predictions are dropped, as the network saw little context
        // there.
        for (int64_t i = BT_BORDE; i < n - BT_BORDE; ++i) {
            const int64_t pos = s + i;
            if (pos < 0 || pos >= L) continue;
            beat[static_cast<size_t>(pos)] = pb[static_cast<size_t>(i)];
            down[static_cast<size_t>(pos)] = pd[static_cast<size_t>(i)];
        }
    }
    return {beat, down};
}

// ---------------------------------------------------------------- post-processing

namespace {

std::vector<double> picos(const std::vector<float>& v) {
    const int64_t n = static_cast<int64_t>(v.size());
    std::vector<int64_t> fr;
    for (int64_t i = 0; i < n; ++i) {
        float m = v[static_cast<size_t>(i)];
        // The window is cut at both ends of the song. Equal maxima close together all pass the
        // test below, and the merge then joins the adjacent ones.
        for (int64_t j = std::max<int64_t>(0, i - 3); j <= std::min(n - 1, i + 3); ++j) m = std::max(m, v[static_cast<size_t>(j)]);
        if (v[static_cast<size_t>(i)] == m && v[static_cast<size_t>(i)] > 0.0f) fr.push_back(i);
    }
    // The published merge: each peak within one frame of the running mean of its group joins it.
    std::vector<double> out;
    if (fr.empty()) return out;
    double p = static_cast<double>(fr[0]);
    int c = 1;
    for (size_t i = 1; i < fr.size(); ++i) {
        const double p2 = static_cast<double>(fr[i]);
        // The distance is taken to the running mean, not to the previous peak. Frames 10, 11 and
        // 12 give 10.5 after two; 12 is then 1.5 away and starts a new group, so the result is
        // 10.5 and 12, or 0.21 s and 0.24 s.
        if (p2 - p <= 1.0) {
            ++c;
            p += (p2 - p) / c;
        } else {
            out.push_back(p);
            p = p2;
            c = 1;
        }
    }
    // The last group is still open when the loop ends.
    out.push_back(p);
    for (double& t : out) t /= BT_FPS;
    return out;
}

}  // namespace

std::pair<std::vector<double>, std::vector<double>> picos_beat_this(const std::vector<float>& beat,
                                                                    const std::vector<float>& downbeat) {
    std::vector<double> b = picos(beat), d = picos(downbeat);
    if (b.empty()) return {b, {}};
    for (double& t : d) {
        size_t best = 0;
        // The strict comparison keeps the earlier beat when two are equally near.
        for (size_t i = 1; i < b.size(); ++i)
            if (std::abs(b[i] - t) < std::abs(b[best] - t)) best = i;
        t = b[best];
    }
    // unique only removes neighbours, hence the sort. Exact comparison is enough because every
    // value is now a copy of an element of b.
    std::sort(d.begin(), d.end());
    d.erase(std::unique(d.begin(), d.end()), d.end());
    return {b, d};
}

// ---------------------------------------------------------------- loading and entry points

std::shared_ptr<RedBeatThis> cargar_beat_this(const std::string& carpeta_modelos, const std::string& disp) {
    if (disp != "cpu") falla("el motor de IA no sabe usar el dispositivo «" + disp + "»");
    const fs::path pesos = fs::path(carpeta_modelos) / BT_PESOS, conf = fs::path(carpeta_modelos) / BT_CONFIG;
    std::error_code ec;
    // Missing weights raise their own exception type, with a message that names the model, before
    // anything is read.
    if (!fs::is_regular_file(pesos, ec)) throw FaltaModelo(frase_falta(Modelo::ritmo, carpeta_modelos));
    base::json j = base::json::object();
    // The configuration file is optional: without it the empty object leaves every default in
    // place. A file that exists but cannot be parsed does raise its error.
    if (fs::is_regular_file(conf, ec)) j = base::loads(base::read_file(conf));
    return std::make_shared<RedBeatThis>(_safetensors(pesos.string()), ConfigBeatThis::de_json(j));
}

namespace {

std::vector<float> a_22050(const std::vector<float>& x, double sr) {
    if (sr == BT_SR || x.empty()) return x;
    // Written as a negation so that NaN is rejected too; the casts to integer below rely on this
    // range.
    if (!(sr >= 1000 && sr <= 768000)) throw std::invalid_argument("frecuencia de muestreo no válida");
    SwrContext* s = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&s, &mono, AV_SAMPLE_FMT_FLT, BT_SR, &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(sr), 0,
                            nullptr) < 0 ||
        swr_init(s) < 0) {
        // The guard g does not exist yet, so this path has to free the context itself.
        swr_free(&s);
        falla("no se pudo preparar el cambio de frecuencia de muestreo");
    }
    std::unique_ptr<SwrContext, void (*)(SwrContext*)> g(s, [](SwrContext* p) { swr_free(&p); });
    // The rounded-up output length plus a margin of 256 samples: 44100 samples at 44100 Hz reserve
    // 22050 + 256.
    const int64_t cap = av_rescale_rnd(static_cast<int64_t>(x.size()), BT_SR, static_cast<int64_t>(sr), AV_ROUND_UP) + 256;
    std::vector<float> y(static_cast<size_t>(cap));
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(x.data())};
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(y.data())};
    int n = swr_convert(s, out, static_cast<int>(cap), in, static_cast<int>(x.size()));
    if (n < 0) falla("no se pudo cambiar la frecuencia de muestreo");
    uint8_t* rest[1] = {reinterpret_cast<uint8_t*>(y.data() + n)};
    // A null input drains the samples the resampler still holds in its filter delay; without it
    // the end of the audio would be lost. They are written right after the first n.
    const int m = swr_convert(s, rest, static_cast<int>(cap - n), nullptr, 0);
    if (m > 0) n += m;
    y.resize(static_cast<size_t>(n));
    return y;
}

std::shared_ptr<RedBeatThis> tracker() {
    // _MODELO holds the tracker under a more general pointer type, so the cast relies on
    // poner_beat below storing a RedBeatThis.
    if (auto t = _MODELO.beat()) return std::static_pointer_cast<RedBeatThis>(t);
    try {
        // The thread count only affects speed, so a failure here does not stop the load.
        fijar_hilos(hilos_disponibles());
    } catch (...) {
    }
    const std::string disp = dispositivo();
    const std::string carpeta = cache_modelos().string();
    std::shared_ptr<RedBeatThis> t;
    try {
        t = cargar_beat_this(carpeta, disp);
    } catch (...) {
        // Second attempt on the processor, the one device that cargar_beat_this accepts. If this
        // fails as well, for example because the weights are missing, that error reaches the
        // caller and nothing is stored.
        t = cargar_beat_this(carpeta, "cpu");
    }
    _MODELO.poner_beat(t);
    return t;
}

}  // namespace

std::pair<std::vector<double>, std::vector<double>> tempo_ia(const std::vector<float>& x, double sr) {
    // The tracker comes first, so a missing model is reported before any work is spent on the
    // audio.
    const std::shared_ptr<RedBeatThis> t = tracker();
    const std::vector<float> y = a_22050(x, sr);
    std::pair<std::vector<float>, std::vector<float>> l;
    {
        // The lock covers the spectrogram and the network; resampling and peak picking work on
        // local data and stay outside.
        std::lock_guard<std::mutex> g(_IA_LOCK);
        l = t->logits(espectro_beat_this(y.data(), y.size()));
    }
    return picos_beat_this(l.first, l.second);
}

base::json tempo_ia_ruta(const std::string& src, const std::string& carpeta) {
    fs::create_directories(carpeta);
    // The process id keeps workers that share a folder from writing to the same file.
    const fs::path raw = fs::path(carpeta) / (std::to_string(::getpid()) + "_tempo_ia.f32");
    anunciar_archivo(raw.string());
    std::pair<std::vector<double>, std::vector<double>> r;
    try {
        const audio::Decodificado d = audio::decodificar(src, raw.string(), BT_SR, 1);
        const std::string bytes = base::read_file(raw);
        // The file is raw 32-bit floats; the division drops any incomplete value at the end.
        std::vector<float> x(bytes.size() / sizeof(float));
        std::memcpy(x.data(), bytes.data(), x.size() * sizeof(float));
        r = tempo_ia(x, d.rate);
    } catch (...) {
        std::error_code ec;
        // The form with an error code does not throw, so a failed deletion cannot replace the
        // error that is being passed on.
        fs::remove(raw, ec);
        throw;
    }
    std::error_code ec;
    fs::remove(raw, ec);
    base::json out = base::json::object();
    out["beats"] = r.first;
    out["downbeats"] = r.second;
    return out;
}

base::json operacion_tempo(const base::json& peticion) {
    // A missing key and a value that is not a string both read as empty text.
    auto texto = [&](const char* k) {
        auto it = peticion.find(k);
        return it != peticion.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Only the folder is checked here; src goes on as it is, and a bad one surfaces as the
    // decoder's error.
    if (texto("carpeta").empty()) throw std::invalid_argument("la petición no dice qué carpeta usar");
    return tempo_ia_ruta(texto("src"), texto("carpeta"));
}

}  // namespace ai
