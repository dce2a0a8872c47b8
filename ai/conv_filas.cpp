#include "ai/conv_filas.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace ai {

namespace {

// A tile of the output: kMr output channels (weights broadcast) by kNv vectors of 16 columns,
// 24 accumulators in registers. Input rows are read where they lie; only the weights are packed.
constexpr int kMr = 8;
constexpr int kNv = 3;
constexpr int64_t kNr = 16 * kNv;

struct Micro {
    const float* x;    // x[n, 0, first row inside the input, w0]
    int64_t hw;        // distance between input channels
    int64_t paso;      // distance between the rows of two kernel taps (dilation * W)
    int nc;            // input channels (0 when every tap falls outside the input)
    int kh0, kh1;      // kernel taps that fall inside the input
    int kh;            // kernel height
    const float* wp;   // packed weights [c][kh][kMr] of this output-channel tile
    float* y;          // y[n, o0, ho, w0]
    int64_t ys;        // distance between output channels
    int mv;            // output channels of the tile that exist
    __mmask16 ultima;  // columns of the last vector that exist
    const float* b;    // bias from o0, or null
    int64_t siguiente; // distance to the same rows for the next output row (stride * W)
};

template <int NV, bool kSiguiente>
__attribute__((target("avx512f"))) void micro(const Micro& a) {
    __m512 acc[kMr][NV];
#pragma GCC unroll 16
    for (int m = 0; m < kMr; ++m) {
        const __m512 v = a.b && m < a.mv ? _mm512_set1_ps(a.b[m]) : _mm512_setzero_ps();
#pragma GCC unroll 4
        for (int j = 0; j < NV; ++j) acc[m][j] = v;
    }
    for (int c = 0; c < a.nc; ++c) {
        const float* xr = a.x + c * a.hw;
        const float* wr = a.wp + (static_cast<int64_t>(c) * a.kh + a.kh0) * kMr;
        for (int k = a.kh0; k < a.kh1; ++k, xr += a.paso, wr += kMr) {
            // The same rows of the next channel, eight taps ahead: they come from the second level
            // cache, at addresses too far apart for the hardware to foresee.
#pragma GCC unroll 4
            for (int j = 0; j < NV; ++j) _mm_prefetch(reinterpret_cast<const char*>(xr + a.hw + 16 * j), _MM_HINT_T0);
            if constexpr (kSiguiente) {
                // The first pass over a tile also brings the next output row's input rows into the
                // second level cache (they come from memory or the shared cache).
#pragma GCC unroll 4
                for (int j = 0; j < NV; ++j)
                    _mm_prefetch(reinterpret_cast<const char*>(xr + a.hw + a.siguiente + 16 * j), _MM_HINT_T1);
            }
            __m512 xv[NV];
#pragma GCC unroll 4
            for (int j = 0; j < NV; ++j)
                xv[j] = j == NV - 1 ? _mm512_maskz_loadu_ps(a.ultima, xr + 16 * j) : _mm512_loadu_ps(xr + 16 * j);
#pragma GCC unroll 16
            for (int m = 0; m < kMr; ++m) {
                const __m512 wv = _mm512_set1_ps(wr[m]);
#pragma GCC unroll 4
                for (int j = 0; j < NV; ++j) acc[m][j] = _mm512_fmadd_ps(wv, xv[j], acc[m][j]);
            }
        }
    }
#pragma GCC unroll 16
    for (int m = 0; m < kMr; ++m) {
        if (m >= a.mv) break;
        float* yr = a.y + m * a.ys;
#pragma GCC unroll 4
        for (int j = 0; j < NV; ++j) {
            if (j == NV - 1) _mm512_mask_storeu_ps(yr + 16 * j, a.ultima, acc[m][j]);
            else _mm512_storeu_ps(yr + 16 * j, acc[m][j]);
        }
    }
}

// micro<nv, pf>(a) for nv in 1..NV.
template <int NV>
void lanzar(int nv, bool pf, const Micro& a) {
    if constexpr (NV >= 1) {
        if (nv != NV) return lanzar<NV - 1>(nv, pf, a);
        if (pf) micro<NV, true>(a);
        else micro<NV, false>(a);
    }
}

// The calling thread's packed weights, kept between calls (no fresh pages each time).
std::vector<float>& pesos_empaquetados() {
    thread_local std::vector<float> v;
    return v;
}

// oneDNN's cap on the instruction set, honoured here too: a run capped below AVX-512 takes the paths
// of a processor without it everywhere.
bool isa_permite_avx512() {
    const char* e = std::getenv("DNNL_MAX_CPU_ISA");
    if (!e || !*e) return true;
    std::string s(e);
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s == "ALL" || s.rfind("AVX512", 0) == 0 || s.rfind("AVX10", 0) == 0;
}

}  // namespace

bool filas_disponible() {
    static const bool si = [] {
        const char* off = std::getenv("BRISVANE_IA_SIN_FILAS");
        if (off && *off) return false;
        return __builtin_cpu_supports("avx512f") && isa_permite_avx512();
    }();
    return si;
}

void liberar_filas() { std::vector<float>().swap(pesos_empaquetados()); }

void conv_filas(const ConvFilas& s, const float* x, const float* w, const float* b, float* y) {
    const int64_t C = s.C, KH = s.KH, O = s.O, W = s.W, HO = s.HO, HW = s.H * s.W;
    const int64_t nco = (O + kMr - 1) / kMr;
    // Weights packed per tile of output channels: [tile][c][kh][kMr], missing channels as zeros.
    std::vector<float>& pack = pesos_empaquetados();
    const size_t tam = static_cast<size_t>(nco * C * KH * kMr);
    if (pack.size() < tam) pack.resize(tam);
    float* const pk = pack.data();  // inside the parallel loops `pack` would name each thread's own
    // Written in the packed order (eight weight rows read side by side), every element once.
    const int64_t CK = C * KH;
#pragma omp parallel for schedule(static)
    for (int64_t ct = 0; ct < nco; ++ct) {
        const int64_t mv = std::min<int64_t>(kMr, O - ct * kMr);
        float* d = pk + ct * CK * kMr;
        const float* src = w + ct * kMr * CK;
        for (int64_t i = 0; i < CK; ++i, d += kMr) {
            for (int64_t m = 0; m < mv; ++m) d[m] = src[m * CK + i];
            for (int64_t m = mv; m < kMr; ++m) d[m] = 0.0f;
        }
    }
    const float* wp = pk;

    const int64_t nwt = (W + kNr - 1) / kNr;
    const int64_t resto = W - (nwt - 1) * kNr;  // columns of the last tile, 1..kNr
    const int nv_ultima = static_cast<int>((resto + 15) / 16);
    const __mmask16 mask_ultima = static_cast<__mmask16>(resto % 16 ? (1u << (resto % 16)) - 1 : 0xFFFFu);
    // Tasks: (n, ho, column tile, run of channel tiles); enough runs that every thread has work.
    const int hilos = omp_get_max_threads();
    const int64_t filas = s.N * HO * nwt;
    const int64_t partes = std::min(nco, std::max<int64_t>(1, (8 * hilos + filas - 1) / filas));
    const int64_t por_parte = (nco + partes - 1) / partes;
    const int64_t tareas = filas * partes;

    auto tarea = [&](int64_t t) {
        const int64_t parte = t % partes, wt = (t / partes) % nwt, ho = (t / (partes * nwt)) % HO,
                      n = t / (partes * nwt * HO);
        const int64_t h0 = ho * s.stride - s.pad;
        // Taps inside the input: 0 <= h0 + k*dil < H.
        int64_t kh0 = h0 >= 0 ? 0 : (-h0 + s.dil - 1) / s.dil;
        int64_t kh1 = h0 >= s.H ? 0 : std::min(KH, (s.H - 1 - h0) / s.dil + 1);
        if (kh1 < kh0) kh1 = kh0;
        const int64_t w0 = wt * kNr;
        const bool ultima = wt == nwt - 1;
        Micro a;
        a.hw = HW;
        a.paso = s.dil * W;
        a.kh0 = static_cast<int>(kh0);
        a.kh1 = static_cast<int>(kh1);
        a.kh = static_cast<int>(KH);
        a.x = kh1 > kh0 ? x + (n * C * s.H + h0 + kh0 * s.dil) * W + w0 : x;
        a.nc = kh1 > kh0 ? static_cast<int>(C) : 0;
        a.ys = HO * W;
        a.siguiente = s.stride * W;
        a.ultima = ultima ? mask_ultima : static_cast<__mmask16>(0xFFFFu);
        const int nv = ultima ? nv_ultima : kNv;
        const int64_t ct0 = parte * por_parte, ct1 = std::min(nco, ct0 + por_parte);
        for (int64_t ct = ct0; ct < ct1; ++ct) {
            a.wp = wp + ct * C * KH * kMr;
            a.y = y + ((n * O + ct * kMr) * HO + ho) * W + w0;
            a.mv = static_cast<int>(std::min<int64_t>(kMr, O - ct * kMr));
            a.b = b ? b + ct * kMr : nullptr;
            const bool pf = ct == ct0;
            lanzar<kNv>(nv, pf, a);
        }
    };
    // Tasks split among the threads in contiguous runs of about equal work: output rows near the
    // padding have fewer taps inside the input (on a deep layer of 8 rows, two of them). Which thread
    // sums an element does not change its value.
    std::vector<int64_t> acum(static_cast<size_t>(tareas + 1), 0);
    for (int64_t t = 0; t < tareas; ++t) {
        const int64_t parte = t % partes, ho = (t / (partes * nwt)) % HO;
        const int64_t h0 = ho * s.stride - s.pad;
        const int64_t kh0 = h0 >= 0 ? 0 : (-h0 + s.dil - 1) / s.dil;
        const int64_t kh1 = h0 >= s.H ? 0 : std::min(KH, (s.H - 1 - h0) / s.dil + 1);
        const int64_t ct0 = parte * por_parte, ct1 = std::min(nco, ct0 + por_parte);
        acum[t + 1] = acum[t] + 1 + std::max<int64_t>(0, kh1 - kh0) * C * std::max<int64_t>(0, ct1 - ct0);
    }
    const int64_t* const ac = acum.data();
#pragma omp parallel
    {
        const int64_t T = omp_get_num_threads(), id = omp_get_thread_num(), total = ac[tareas];
        const int64_t t0 = std::lower_bound(ac, ac + tareas, total * id / T) - ac;
        const int64_t t1 = id + 1 == T ? tareas : std::lower_bound(ac, ac + tareas, total * (id + 1) / T) - ac;
        for (int64_t t = t0; t < t1; ++t) tarea(t);
    }
}

}  // namespace ai
