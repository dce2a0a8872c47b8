#include "ai/motor.h"

#include "ai/conv_filas.h"

#include <omp.h>

#include <oneapi/dnnl/dnnl.hpp>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace ai {

namespace {

using dnnl::memory;
using tag = memory::format_tag;
using dt = memory::data_type;

dnnl::engine& eng() {
    static dnnl::engine e(dnnl::engine::kind::cpu, 0);
    return e;
}

memory::dims dims_of(const std::vector<int64_t>& s) { return memory::dims(s.begin(), s.end()); }

tag plain(int nd) {
    switch (nd) {
        case 1: return tag::a;
        case 2: return tag::ab;
        case 3: return tag::abc;
        case 4: return tag::abcd;
        case 5: return tag::abcde;
        case 6: return tag::abcdef;
    }
    throw std::invalid_argument("demasiadas dimensiones");
}

memory::desc plain_md(const memory::dims& d) { return memory::desc(d, dt::f32, plain(static_cast<int>(d.size()))); }

memory wrap(const memory::desc& md, const float* p) { return memory(md, eng(), const_cast<float*>(p)); }

// Scratch memory of the calling thread for data in the layouts the primitives choose, kept between
// calls: fresh large buffers cost a page fault per page on every call.
class Reserva {
public:
    ~Reserva() { std::free(p_); }
    void liberar() {
        std::free(p_);
        p_ = nullptr;
        n_ = 0;
    }
    void* get(size_t bytes) {
        if (bytes > n_) {
            std::free(p_);
            p_ = nullptr;
            n_ = 0;
            const size_t n = (bytes + 4095) / 4096 * 4096;
            p_ = std::aligned_alloc(4096, n);
            if (!p_) throw std::bad_alloc();
            n_ = n;
        }
        return p_;
    }

private:
    void* p_ = nullptr;
    size_t n_ = 0;
};

enum Hueco { kSrc, kDst, kScratch, kHuecos };

Reserva& reserva(Hueco h) {
    thread_local Reserva r[kHuecos];
    return r[h];
}

// The user's memory, or a copy reordered into the thread's scratch slot `h`.
memory as_layout(const memory& user, const memory::desc& want, Hueco h, dnnl::stream& s) {
    if (user.get_desc() == want) return user;
    memory m(want, eng(), reserva(h).get(want.get_size()));
    dnnl::reorder(user, m).execute(s, const_cast<memory&>(user), m);
    return m;
}

// Weights already in the layout of a kernel, kept for the next call with the same weights: Winograd's
// transform takes longer than the convolution itself, and a deep layer's reorder into a blocked
// layout costs a few percent of it, where a network gives the same weights call after call. A hit needs the
// same address and the same bytes as a kept copy, so weights changed in place are transformed again.
struct PesosListos {
    const float* origen;
    std::vector<float> copia;
    memory::desc desc;
    std::unique_ptr<void, decltype(&std::free)> buf{nullptr, &std::free};  // 64-byte aligned, as oneDNN's own
    memory listos;
};

struct ListaPesos {
    std::mutex mu;
    std::list<std::shared_ptr<PesosListos>> lista;  // most recently used first
};

ListaPesos& lista_pesos() {
    static ListaPesos l;
    return l;
}

std::shared_ptr<const PesosListos> pesos_listos(const memory& user, const float* p, size_t n,
                                                const memory::desc& want, dnnl::stream& s) {
    constexpr size_t kMaxBytes = size_t{512} << 20;
    auto& [mu, lista] = lista_pesos();
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = lista.begin(); it != lista.end(); ++it) {
        const PesosListos& e = **it;
        if (e.origen == p && e.copia.size() == n && e.desc == want &&
            std::memcmp(e.copia.data(), p, n * sizeof(float)) == 0) {
            lista.splice(lista.begin(), lista, it);
            return lista.front();
        }
    }
    auto e = std::make_shared<PesosListos>();
    e->origen = p;
    e->copia.assign(p, p + n);
    e->desc = want;
    const size_t bytes = (want.get_size() + 63) / 64 * 64;
    e->buf.reset(std::aligned_alloc(64, bytes));
    if (!e->buf) throw std::bad_alloc();
    e->listos = memory(want, eng(), e->buf.get());
    dnnl::reorder(user, e->listos).execute(s, const_cast<memory&>(user), e->listos);
    s.wait();
    lista.push_front(e);
    size_t total = 0;
    for (auto it = lista.begin(); it != lista.end();) {
        total += (*it)->copia.size() * sizeof(float) + (*it)->desc.get_size();
        if (total > kMaxBytes && it != lista.begin()) it = lista.erase(it);
        else ++it;
    }
    return e;
}

// Primitives made with this take their scratch memory from the calling thread's slot (see
// `scratchpad`): oneDNN's own is freed with the last primitive that uses it, so per-call primitives
// would fault in a fresh one on every call (Winograd's is hundreds of MB).
// `relu`: the kernel applies ReLU as it writes its output.
dnnl::primitive_attr user_scratchpad(bool relu = false) {
    dnnl::primitive_attr a;
    a.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    if (relu) {
        dnnl::post_ops po;
        po.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
        a.set_post_ops(po);
    }
    return a;
}

template <class PD>
memory scratchpad(const PD& pd) {
    const memory::desc md = pd.scratchpad_desc();
    return memory(md, eng(), md.get_size() ? reserva(kScratch).get(md.get_size()) : nullptr);
}

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

void poner_ceros(Tensor& t) {
    float* p = t.ptr();
    const int64_t n = t.numel();
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) p[i] = 0.0f;
}

// An output for a oneDNN primitive to write: zeros, set on the engine's threads (a tensor's own
// zeroing runs on one). Its kernels may read what the output holds (GEMM-based ones scale it by
// zero, others add partial sums into it): bits left from earlier data could be a NaN, which stays.
Tensor salida(std::vector<int64_t> shape) {
    Tensor t = Tensor::sin_iniciar(std::move(shape));
    poner_ceros(t);
    return t;
}

int64_t per_axis(const std::vector<int64_t>& v, size_t i, int64_t def) {
    if (v.empty()) return def;
    if (v.size() == 1) return v[0];
    if (i >= v.size()) bad("parámetro de capa con pocas dimensiones");
    return v[i];
}

// How a (non-transposed) convolution runs. Few input or output channels per group (a network's first
// layer, depthwise layers) and pointwise kernels stay in torch's plain layout, read directly by the
// GEMM kernels. Wider layers pay a reorder of their input and output into a blocked layout for
// kernels two or three times faster; 3x3 kernels at stride 1 use Winograd's transforms there
// (F(4x4, 3x3) on large inputs: about a third of the multiplications), with results within a few
// 1e-6 of the peak of the direct sum.
enum class Via { Plana, Bloques, Winograd };

Via conv_via(const std::vector<int64_t>& xs, const std::vector<int64_t>& ws, const Conv& p) {
    const size_t sp = xs.size() - 2;
    const int64_t G = p.groups, C = xs[1] / G, O = ws[0] / G;
    bool pointwise = true, s1d1 = true;
    for (size_t i = 0; i < sp; ++i) {
        if (ws[2 + i] != 1 || per_axis(p.stride, i, 1) != 1 || per_axis(p.padding, i, 0) != 0) pointwise = false;
        if (ws[2 + i] != 3 || per_axis(p.stride, i, 1) != 1 || per_axis(p.dilation, i, 1) != 1) s1d1 = false;
    }
    if (C < 16 || O < 16 || pointwise) return Via::Plana;
    if (sp == 2 && s1d1 && G == 1 && C % 16 == 0 && O % 16 == 0) return Via::Winograd;
    return Via::Bloques;
}

// Layers the row kernel takes: at least one tile of output channels, and at most 1024 (input
// channel, tap) pairs: up to HTDemucs' 96->192 layers (768). On its 192->384 frequency layer (1536)
// oneDNN's blocked kernel, with its two reorders and the weights kept in its layout, is faster (about
// 20 against 24 ms on one thread). A rule by shape alone: results do not change with the thread count.
constexpr int64_t kFilasMinO = 8, kFilasMaxCK = 1024;

void conv_impl(const Tensor& x, const Tensor& w, const Tensor& b, const Conv& p, bool transposed, Tensor& y) {
    if (&y == &x || &y == &w || &y == &b) bad("conv: la salida no puede ser una de las entradas");
    const int nd = x.dim();
    if (nd != 3 && nd != 4) bad("conv: la entrada debe ser [N, C, L] o [N, C, H, W]: " + shape_text(x.shape));
    if (w.dim() != nd) bad("conv: pesos " + shape_text(w.shape) + " para la entrada " + shape_text(x.shape));
    const size_t sp = static_cast<size_t>(nd - 2);
    const int64_t N = x.shape[0], C = x.shape[1], G = p.groups;
    if (G < 1 || C % G) bad("conv: grupos incompatibles con " + shape_text(x.shape));
    const int64_t O = transposed ? w.shape[1] * G : w.shape[0];
    if (O % G) bad("conv: grupos incompatibles con los pesos " + shape_text(w.shape));
    if (transposed ? w.shape[0] != C : w.shape[1] != C / G)
        bad("conv: pesos " + shape_text(w.shape) + " para la entrada " + shape_text(x.shape));
    if (!b.data.empty() && (b.dim() != 1 || b.shape[0] != O)) bad("conv: sesgo " + shape_text(b.shape));

    memory::dims src_d{N, C}, dst_d{N, O}, strides, dil, pl, pr;
    for (size_t i = 0; i < sp; ++i) {
        const int64_t in = x.shape[2 + i], k = w.shape[2 + i];
        const int64_t s = per_axis(p.stride, i, 1), pad = per_axis(p.padding, i, 0);
        const int64_t d = per_axis(p.dilation, i, 1), op = per_axis(p.output_padding, i, 0);
        if (s < 1 || d < 1 || pad < 0 || op < 0) bad("conv: paso, dilatación o relleno no válidos");
        const int64_t range = (k - 1) * d + 1;
        int64_t out;
        if (transposed) {
            out = (in - 1) * s - 2 * pad + range + op;
            pr.push_back(pad - op);
        } else {
            if (in + 2 * pad < range) bad("conv: la entrada es más corta que el núcleo");
            out = (in + 2 * pad - range) / s + 1;
            pr.push_back((out - 1) * s + range - in - pad);
        }
        if (out < 1) bad("conv: salida vacía");
        src_d.push_back(in);
        dst_d.push_back(out);
        strides.push_back(s);
        dil.push_back(d - 1);
        pl.push_back(pad);
    }

    // Weights in torch's own order, described to oneDNN with strides (no copy).
    memory::dims wd, ws;
    int64_t kvol = 1;
    memory::dims kstr(sp);
    for (size_t i = sp; i-- > 0;) {
        kstr[i] = kvol;
        kvol *= w.shape[2 + i];
    }
    if (!transposed) {
        // [O, C/G, K...] = [G, O/G, C/G, K...] contiguous
        if (G > 1) { wd = {G, O / G, C / G}; ws = {(O / G) * (C / G) * kvol, (C / G) * kvol, kvol}; }
        else { wd = {O, C}; ws = {C * kvol, kvol}; }
    } else {
        // [C, O/G, K...] = [G, C/G, O/G, K...] contiguous, seen as [G, O/G, C/G, K...]
        if (G > 1) { wd = {G, O / G, C / G}; ws = {(C / G) * (O / G) * kvol, kvol, (O / G) * kvol}; }
        else { wd = {O, C}; ws = {kvol, O * kvol}; }
    }
    for (size_t i = 0; i < sp; ++i) { wd.push_back(w.shape[2 + i]); ws.push_back(kstr[i]); }
    const memory::desc w_user_md(wd, dt::f32, ws);

    const memory::desc b_md = b.data.empty() ? memory::desc() : plain_md({O});
    dnnl::stream s(eng());
    y.shape.assign(dst_d.begin(), dst_d.end());
    y.data.resize(static_cast<size_t>(element_count(y.shape)));
    memory src_user = wrap(plain_md(src_d), x.ptr()), w_user = wrap(w_user_md, w.ptr());
    memory dst_user = wrap(plain_md(dst_d), y.ptr());
    // Weights in another layout than torch's are taken from the kept transforms (see pesos_listos).
    auto run = [&](const auto& pd, const auto& prim) {
        memory src = as_layout(src_user, pd.src_desc(), kSrc, s);
        std::shared_ptr<const PesosListos> kept;
        if (pd.weights_desc() != w_user.get_desc())
            kept = pesos_listos(w_user, w.ptr(), w.data.size(), pd.weights_desc(), s);
        memory wm = kept ? kept->listos : w_user;
        memory dst = pd.dst_desc() == dst_user.get_desc()
                         ? dst_user
                         : memory(pd.dst_desc(), eng(), reserva(kDst).get(pd.dst_desc().get_size()));
        // Written straight into y: zeros first (see salida). A reorder out of another layout writes
        // y whole.
        if (dst == dst_user) poner_ceros(y);
        std::unordered_map<int, memory> args{{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, wm}, {DNNL_ARG_DST, dst}};
        if (!b.data.empty()) args.emplace(DNNL_ARG_BIAS, wrap(b_md, b.ptr()));
        args.emplace(DNNL_ARG_SCRATCHPAD, scratchpad(pd));
        prim.execute(s, args);
        if (dst != dst_user) dnnl::reorder(dst, dst_user).execute(s, dst, dst_user);
        s.wait();
    };
    const memory::desc w_any(wd, dt::f32, tag::any);
    const memory::desc src_any(src_d, dt::f32, tag::any), dst_any(dst_d, dt::f32, tag::any);
    if (transposed) {
        // No GEMM kernel here: the blocked layout oneDNN picks is much faster than its reference code.
        dnnl::deconvolution_forward::desc d(dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
                                            src_any, w_any, b_md, dst_any, strides, dil, pl, pr);
        dnnl::deconvolution_forward::primitive_desc pd(d, user_scratchpad(p.relu), eng());
        run(pd, dnnl::deconvolution_forward(pd));
        return;
    }
    // A direct convolution in the given layouts; false (nothing run) when only oneDNN's reference
    // code takes them and `or_none` is set.
    auto direct = [&](const memory::desc& src_md, const memory::desc& dst_md, bool or_none = false) {
        dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                          src_md, w_any, b_md, dst_md, strides, dil, pl, pr);
        dnnl::convolution_forward::primitive_desc pd(d, user_scratchpad(p.relu), eng());
        if (or_none && std::string(pd.impl_info_str()).rfind("ref", 0) == 0) return false;
        run(pd, dnnl::convolution_forward(pd));
        return true;
    };
    // Kernels one column wide along W (HTDemucs' frequency layers): our row kernel reads x where it
    // lies, with no reorder into a blocked layout and back. Strided 1-D layers (HTDemucs' time
    // encoders) take it too, their input dealt into phase rows tile by tile in the cache.
    const bool filas2d = sp == 2 && G == 1 && w.shape[3] == 1 && strides[1] == 1 && pl[1] == 0 &&
                         C * w.shape[2] <= kFilasMaxCK;
    const bool filas1d = sp == 1 && G == 1 && strides[0] >= 2 && dil[0] == 0 && C * w.shape[2] <= kFilasMaxCK;
    if ((filas2d || filas1d) && O >= kFilasMinO && filas_disponible()) {
        if (filas2d) {
            ConvFilas f{N, C, x.shape[2], x.shape[3], O, w.shape[2], dst_d[2]};
            f.stride = strides[0];
            f.pad = pl[0];
            f.dil = dil[0] + 1;
            conv_filas(f, x.ptr(), w.ptr(), b.data.empty() ? nullptr : b.ptr(), y.ptr());
        } else {
            const ConvFilas1d f{N, C, x.shape[2], O, w.shape[2], strides[0], pl[0], dst_d[2]};
            conv_filas_1d(f, x.ptr(), w.ptr(), b.data.empty() ? nullptr : b.ptr(), y.ptr());
        }
        if (p.relu) {
            float* q = y.ptr();
            const int64_t n = y.numel();
#pragma omp parallel for schedule(static)
            for (int64_t i = 0; i < n; ++i) q[i] = q[i] > 0.0f ? q[i] : 0.0f;
        }
        return;
    }
    switch (conv_via(x.shape, w.shape, p)) {
        case Via::Winograd:
            try {
                dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference,
                                                  dnnl::algorithm::convolution_winograd, src_any, w_any, b_md,
                                                  dst_any, strides, dil, pl, pr);
                dnnl::convolution_forward::primitive_desc pd(d, user_scratchpad(p.relu), eng());
                run(pd, dnnl::convolution_forward(pd));
                break;
            } catch (const dnnl::error&) {
                // No Winograd kernel for this processor: the direct blocked one.
            }
            [[fallthrough]];
        case Via::Bloques:
            // 2-D: the channel-blocked layout of the direct AVX-512 kernel; its reorders cost about half
            // those of the channels-last layout oneDNN would pick (HTDemucs' frequency encoders: 10 ms
            // against 12 ms a call). 1-D: whatever oneDNN picks (channels-last there is faster).
            // Processors without AVX-512 have no kernel for that layout: then too whatever oneDNN picks.
            if (sp == 2 && direct(memory::desc(src_d, dt::f32, tag::nChw16c), memory::desc(dst_d, dt::f32, tag::nChw16c),
                                  true))
                break;
            direct(src_any, dst_any);
            break;
        case Via::Plana: direct(plain_md(src_d), plain_md(dst_d)); break;
    }
}

}  // namespace

void fijar_hilos(int n) { omp_set_num_threads(n < 1 ? 1 : n); }

int hilos_disponibles(int afinidad, int procesadores, std::string_view omp) {
    int n = afinidad > 0 ? afinidad : (procesadores > 0 ? procesadores : 4);
    // OMP_NUM_THREADS may be a list (one count per nesting level): the first counts here.
    const std::string_view primero = omp.substr(0, omp.find(','));
    size_t a = primero.find_first_not_of(" \t"), b = primero.find_last_not_of(" \t");
    if (a != std::string_view::npos) {
        const std::string_view t = primero.substr(a, b - a + 1);
        int v = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        if (r.ec == std::errc() && r.ptr == t.data() + t.size() && v > 0) n = std::min(n, v);
    }
    return std::max(1, n);
}

int hilos_disponibles() {
    int afinidad = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) afinidad = CPU_COUNT(&set);
    const char* omp = std::getenv("OMP_NUM_THREADS");
    return hilos_disponibles(afinidad, static_cast<int>(std::thread::hardware_concurrency()), omp ? omp : "");
}
int hilos() { return omp_get_max_threads(); }

void liberar_reservas() {
    for (int h = 0; h < kHuecos; ++h) reserva(static_cast<Hueco>(h)).liberar();
    liberar_filas();
    auto& [mu, lista] = lista_pesos();
    std::lock_guard<std::mutex> lock(mu);
    lista.clear();
}

Tensor conv(const Tensor& x, const Tensor& w, const Tensor& b, const Conv& p) {
    Tensor y;
    conv_impl(x, w, b, p, false, y);
    return y;
}
Tensor conv_transpose(const Tensor& x, const Tensor& w, const Tensor& b, const Conv& p) {
    Tensor y;
    conv_impl(x, w, b, p, true, y);
    return y;
}
void conv(const Tensor& x, const Tensor& w, const Tensor& b, const Conv& p, Tensor& y) {
    conv_impl(x, w, b, p, false, y);
}
void conv_transpose(const Tensor& x, const Tensor& w, const Tensor& b, const Conv& p, Tensor& y) {
    conv_impl(x, w, b, p, true, y);
}

namespace {

// a [..., M, K] by b [..., K, N] (or, `b_t`, b [..., N, K] read transposed) times `scale`.
Tensor matmul_impl(const Tensor& a, const Tensor& b, bool b_t, float scale) {
    const char* que = b_t ? "matmul_t: " : "matmul: ";
    if (a.dim() < 2 || b.dim() < 2) bad(std::string(que) + "hacen falta dos dimensiones");
    const int64_t M = a.size(-2), K = a.size(-1), N = b_t ? b.size(-2) : b.size(-1);
    if ((b_t ? b.size(-1) : b.size(-2)) != K) bad(que + shape_text(a.shape) + " por " + shape_text(b.shape));
    const int64_t B = a.numel() / (M * K > 0 ? M * K : 1);
    int64_t Bb = 1;
    if (b.dim() > 2) {
        if (!std::equal(b.shape.begin(), b.shape.end() - 2, a.shape.end() - b.dim(), a.shape.end() - 2) ||
            b.dim() != a.dim())
            bad(que + shape_text(a.shape) + " por " + shape_text(b.shape));
        Bb = B;
    }
    std::vector<int64_t> out_shape(a.shape.begin(), a.shape.end() - 1);
    out_shape.push_back(N);
    if (K == 0) return Tensor(out_shape);  // empty sums
    Tensor y = salida(out_shape);
    if (y.numel() == 0) return y;
    dnnl::stream s(eng());
    const memory::desc a_md = plain_md({B, M, K}), y_md = plain_md({B, M, N});
    const memory::desc b_md = b_t ? memory::desc({Bb, K, N}, dt::f32, memory::dims{N * K, 1, K}) : plain_md({Bb, K, N});
    dnnl::primitive_attr attr;
    if (scale != 1.0f) attr.set_output_scales(0, {scale});
    dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a_md, b_md, y_md), attr, eng());
    dnnl::matmul(pd).execute(s, {{DNNL_ARG_SRC, wrap(a_md, a.ptr())},
                                 {DNNL_ARG_WEIGHTS, wrap(b_md, b.ptr())},
                                 {DNNL_ARG_DST, wrap(y_md, y.ptr())}});
    s.wait();
    return y;
}

}  // namespace

Tensor matmul(const Tensor& a, const Tensor& b) { return matmul_impl(a, b, false, 1.0f); }
Tensor matmul_t(const Tensor& a, const Tensor& b, float scale) { return matmul_impl(a, b, true, scale); }

constexpr int64_t kFilasEmpaquetar = 64;

Tensor linear(const Tensor& x, const Tensor& w, const Tensor& b) {
    if (x.dim() < 1 || w.dim() != 2 || x.size(-1) != w.shape[1])
        bad("linear: " + shape_text(x.shape) + " con pesos " + shape_text(w.shape));
    const int64_t I = w.shape[1], O = w.shape[0];
    if (!b.data.empty() && (b.dim() != 1 || b.shape[0] != O)) bad("linear: sesgo " + shape_text(b.shape));
    const int64_t R = I ? x.numel() / I : 0;
    std::vector<int64_t> out_shape(x.shape.begin(), x.shape.end() - 1);
    out_shape.push_back(O);
    if (R == 0 || O == 0) return Tensor(out_shape);
    Tensor y = salida(out_shape);
    dnnl::stream s(eng());
    const memory::desc x_md = plain_md({R, I}), w_md({I, O}, dt::f32, tag::ba), y_md = plain_md({R, O});
    const memory::desc b_md = b.data.empty() ? memory::desc() : plain_md({1, O});
    // Many rows: the weights in the layout the kernel reads, made once and kept (a network's weights
    // do not change between calls); otherwise every call copies them into that layout piece by piece,
    // which costs a third of the time on several threads. Few rows: the copy costs less than the check.
    const bool empaquetar = R >= kFilasEmpaquetar;
    const memory::desc w_pd_md = empaquetar ? memory::desc({I, O}, dt::f32, tag::any) : w_md;
    dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(x_md, w_pd_md, b_md, y_md), eng());
    const memory w_user = wrap(w_md, w.ptr());
    std::shared_ptr<const PesosListos> kept;
    if (empaquetar && pd.weights_desc() != w_md) kept = pesos_listos(w_user, w.ptr(), w.data.size(), pd.weights_desc(), s);
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, wrap(x_md, x.ptr())},
                                         {DNNL_ARG_WEIGHTS, kept ? kept->listos : w_user},
                                         {DNNL_ARG_DST, wrap(y_md, y.ptr())}};
    if (!b.data.empty()) args.emplace(DNNL_ARG_BIAS, wrap(b_md, b.ptr()));
    dnnl::matmul(pd).execute(s, args);
    s.wait();
    return y;
}

namespace {

void softmax_impl(const Tensor& x, int axis, Tensor& y) {
    if (axis < 0) axis += x.dim();
    if (axis < 0 || axis >= x.dim()) bad("softmax: eje fuera de la forma " + shape_text(x.shape));
    if (x.numel() == 0) return;
    dnnl::stream s(eng());
    const memory::desc md = plain_md(dims_of(x.shape));
    dnnl::softmax_forward::primitive_desc pd(
        dnnl::softmax_forward::desc(dnnl::prop_kind::forward_inference, md, axis), eng());
    dnnl::softmax_forward(pd).execute(s, {{DNNL_ARG_SRC, wrap(md, x.ptr())}, {DNNL_ARG_DST, wrap(md, y.ptr())}});
    s.wait();
}

}  // namespace

Tensor softmax(const Tensor& x, int axis) {
    Tensor y = salida(x.shape);
    softmax_impl(x, axis, y);
    return y;
}

void softmax_en_sitio(Tensor& x, int axis) { softmax_impl(x, axis, x); }

Tensor pool2d(const Tensor& x, Pool kind, std::vector<int64_t> kernel, std::vector<int64_t> stride,
              std::vector<int64_t> padding) {
    if (x.dim() != 4) bad("pool2d: la entrada debe ser [N, C, H, W]: " + shape_text(x.shape));
    memory::dims k, st, pl, pr, out{x.shape[0], x.shape[1]};
    for (size_t i = 0; i < 2; ++i) {
        k.push_back(per_axis(kernel, i, 1));
        st.push_back(per_axis(stride, i, k.back()));
        pl.push_back(per_axis(padding, i, 0));
        const int64_t in = x.shape[2 + i];
        if (k.back() < 1 || st.back() < 1 || in + 2 * pl.back() < k.back()) bad("pool2d: núcleo no válido");
        const int64_t o = (in + 2 * pl.back() - k.back()) / st.back() + 1;
        out.push_back(o);
        pr.push_back((o - 1) * st.back() + k.back() - in - pl.back());
    }
    Tensor y = salida(std::vector<int64_t>(out.begin(), out.end()));
    dnnl::stream s(eng());
    const memory::desc x_md = plain_md(dims_of(x.shape)), y_md = plain_md(out);
    const auto alg = kind == Pool::Avg ? dnnl::algorithm::pooling_avg_include_padding : dnnl::algorithm::pooling_max;
    dnnl::pooling_forward::primitive_desc pd(
        dnnl::pooling_forward::desc(dnnl::prop_kind::forward_inference, alg, x_md, y_md, st, k, pl, pr), eng());
    dnnl::pooling_forward(pd).execute(s, {{DNNL_ARG_SRC, wrap(x_md, x.ptr())}, {DNNL_ARG_DST, wrap(y_md, y.ptr())}});
    s.wait();
    return y;
}

Tensor batch_norm(const Tensor& x, const Tensor& mean, const Tensor& var, const Tensor& gamma, const Tensor& beta,
                  float eps) {
    if (x.dim() < 2) bad("batch_norm: hacen falta dos dimensiones");
    const int64_t C = x.shape[1];
    auto check = [&](const Tensor& t, bool optional) {
        if (optional && t.data.empty()) return;
        if (t.dim() != 1 || t.shape[0] != C) bad("batch_norm: parámetro " + shape_text(t.shape));
    };
    check(mean, false);
    check(var, false);
    check(gamma, true);
    check(beta, true);
    Tensor y = salida(x.shape);
    if (x.numel() == 0) return y;
    // oneDNN normalises 2-D to 5-D data; a longer tail is folded into the last axis.
    std::vector<int64_t> sh = x.shape;
    if (sh.size() > 5) {
        int64_t tail = 1;
        for (size_t i = 4; i < sh.size(); ++i) tail *= sh[i];
        sh.resize(5);
        sh[4] = tail;
    }
    auto flags = dnnl::normalization_flags::use_global_stats;
    if (!gamma.data.empty()) flags |= dnnl::normalization_flags::use_scale;
    if (!beta.data.empty()) flags |= dnnl::normalization_flags::use_shift;
    dnnl::stream s(eng());
    const memory::desc md = plain_md(dims_of(sh)), c_md = plain_md({C});
    dnnl::batch_normalization_forward::primitive_desc pd(
        dnnl::batch_normalization_forward::desc(dnnl::prop_kind::forward_inference, md, eps, flags), eng());
    std::unordered_map<int, memory> args{{DNNL_ARG_SRC, wrap(md, x.ptr())},
                                         {DNNL_ARG_DST, wrap(md, y.ptr())},
                                         {DNNL_ARG_MEAN, wrap(c_md, mean.ptr())},
                                         {DNNL_ARG_VARIANCE, wrap(c_md, var.ptr())}};
    if (!gamma.data.empty()) args.emplace(DNNL_ARG_SCALE, wrap(c_md, gamma.ptr()));
    if (!beta.data.empty()) args.emplace(DNNL_ARG_SHIFT, wrap(c_md, beta.ptr()));
    dnnl::batch_normalization_forward(pd).execute(s, args);
    s.wait();
    return y;
}

}  // namespace ai
