#include "ai/conv_filas.h"

#include "ai/tensor.h"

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
// Bytes of input rows read by every tile of output channels in turn (within the first level cache).
constexpr int64_t kRunBytes = 16384;

struct Micro {
    const float* x;    // x[n, 0, first row inside the input, w0]
    int64_t hw;        // distance between input channels
    int64_t paso;      // distance between the rows of two kernel taps (dilation * W)
    int nc;            // input channels (0 when every tap falls outside the input)
    int kh0, kh1;      // kernel rows that fall inside the input
    int kh;            // kernel height
    int kw;            // kernel width (taps one column apart along a row)
    const float* wp;   // packed weights [c][kh][kw][kMr] of this output-channel tile
    float* y;          // y[n, o0, ho, w0]
    int64_t ys;        // distance between output channels
    int mv;            // output channels of the tile that exist
    __mmask16 ultima;  // columns of the last vector that exist
    const float* b;    // bias from o0, or null
    int64_t siguiente = 0;  // distance to the same rows for the next output row (stride * W)
    bool sigue = false;  // the sums go on from the values in y (a later run of input channels)
};

template <int NV, bool kSiguiente, bool kAncho, bool kEntera>
__attribute__((target("avx512f"))) void micro(const Micro& a) {
    const int kw = kAncho ? a.kw : 1;
    __m512 acc[kMr][NV];
    if (a.sigue) {
#pragma GCC unroll 16
        for (int m = 0; m < kMr; ++m) {
            const float* yr = a.y + (m < a.mv ? m : 0) * a.ys;
#pragma GCC unroll 4
            for (int j = 0; j < NV; ++j)
                acc[m][j] = j == NV - 1 ? _mm512_maskz_loadu_ps(a.ultima, yr + 16 * j) : _mm512_loadu_ps(yr + 16 * j);
        }
    } else {
#pragma GCC unroll 16
        for (int m = 0; m < kMr; ++m) {
            const __m512 v = a.b && m < a.mv ? _mm512_set1_ps(a.b[m]) : _mm512_setzero_ps();
#pragma GCC unroll 4
            for (int j = 0; j < NV; ++j) acc[m][j] = v;
        }
    }
    for (int c = 0; c < a.nc; ++c) {
        const float* xr = a.x + c * a.hw;
        const float* wr = a.wp + (static_cast<int64_t>(c) * a.kh + a.kh0) * kw * kMr;
        for (int k = a.kh0; k < a.kh1; ++k, xr += a.paso) {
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
            for (int q = 0; q < kw; ++q, wr += kMr) {
                __m512 xv[NV];
#pragma GCC unroll 4
                for (int j = 0; j < NV; ++j)
                    xv[j] = j == NV - 1 && !kEntera ? _mm512_maskz_loadu_ps(a.ultima, xr + q + 16 * j)
                                                    : _mm512_loadu_ps(xr + q + 16 * j);
#pragma GCC unroll 16
                for (int m = 0; m < kMr; ++m) {
                    const __m512 wv = _mm512_set1_ps(wr[m]);
#pragma GCC unroll 4
                    for (int j = 0; j < NV; ++j) acc[m][j] = _mm512_fmadd_ps(wv, xv[j], acc[m][j]);
                }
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

// micro<nv, pf, kw > 1>(a) for nv in 1..NV.
template <int NV>
void lanzar(int nv, bool pf, const Micro& a) {
    if constexpr (NV >= 1) {
        if (nv != NV) return lanzar<NV - 1>(nv, pf, a);
        // Full tiles read their last vector without a mask (a masked load takes an arithmetic port).
        if (a.ultima == 0xFFFF) {
            if (a.kw > 1) pf ? micro<NV, true, true, true>(a) : micro<NV, false, true, true>(a);
            else pf ? micro<NV, true, false, true>(a) : micro<NV, false, false, true>(a);
        } else {
            if (a.kw > 1) pf ? micro<NV, true, true, false>(a) : micro<NV, false, true, false>(a);
            else pf ? micro<NV, true, false, false>(a) : micro<NV, false, false, false>(a);
        }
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

// Packs weights [O, CK] into [tile][CK][kMr] (missing channels as zeros), every element once,
// reading eight weight rows side by side; `leer(o, i)` gives weight i of output channel o.
template <class Leer>
const float* empaquetar(int64_t O, int64_t CK, Leer leer) {
    const int64_t nco = (O + kMr - 1) / kMr;
    std::vector<float>& pack = pesos_empaquetados();
    const size_t tam = static_cast<size_t>(nco * CK * kMr);
    if (pack.size() < tam) pack.resize(tam);
    float* const pk = pack.data();  // inside the parallel loop `pack` would name each thread's own
#pragma omp parallel for schedule(static)
    for (int64_t ct = 0; ct < nco; ++ct) {
        const int64_t mv = std::min<int64_t>(kMr, O - ct * kMr);
        float* d = pk + ct * CK * kMr;
        for (int64_t i = 0; i < CK; ++i, d += kMr) {
            for (int64_t m = 0; m < mv; ++m) d[m] = leer(ct * kMr + m, i);
            for (int64_t m = mv; m < kMr; ++m) d[m] = 0.0f;
        }
    }
    return pk;
}

// Four phases of 16 consecutive groups of four: src[4j + f] to d[f * R + j], j < 16.
__attribute__((target("avx512f"))) inline void repartir4(const float* src, float* d, int64_t R) {
    const __m512 v0 = _mm512_loadu_ps(src), v1 = _mm512_loadu_ps(src + 16), v2 = _mm512_loadu_ps(src + 32),
                 v3 = _mm512_loadu_ps(src + 48);
    const __m512i par01 = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 1, 5, 9, 13, 17, 21, 25, 29);
    const __m512i par23 = _mm512_setr_epi32(2, 6, 10, 14, 18, 22, 26, 30, 3, 7, 11, 15, 19, 23, 27, 31);
    const __m512i bajas = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    const __m512i altas = _mm512_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
    const __m512 a01 = _mm512_permutex2var_ps(v0, par01, v1), a23 = _mm512_permutex2var_ps(v0, par23, v1);
    const __m512 b01 = _mm512_permutex2var_ps(v2, par01, v3), b23 = _mm512_permutex2var_ps(v2, par23, v3);
    _mm512_storeu_ps(d, _mm512_permutex2var_ps(a01, bajas, b01));
    _mm512_storeu_ps(d + R, _mm512_permutex2var_ps(a01, altas, b01));
    _mm512_storeu_ps(d + 2 * R, _mm512_permutex2var_ps(a23, bajas, b23));
    _mm512_storeu_ps(d + 3 * R, _mm512_permutex2var_ps(a23, altas, b23));
}

}  // namespace

void conv_filas_1d(const ConvFilas1d& s, const float* x, const float* w, const float* b, float* y) {
    const int64_t C = s.C, O = s.O, K = s.K, S = s.S, LO = s.LO, L = s.L;
    const int64_t KW = (K + S - 1) / S;
    const int64_t nco = (O + kMr - 1) / kMr;
    // Packed as [c][phase][column tap]: taps past the kernel's end weigh zero.
    const float* const wp = empaquetar(O, C * S * KW, [&](int64_t o, int64_t i) {
        const int64_t q = i % KW, f = (i / KW) % S, c = i / (KW * S);
        return q * S + f < K ? w[(o * C + c) * K + q * S + f] : 0.0f;
    });
    const int64_t R = kNr + KW - 1;  // columns of a phase row: a tile and the taps past its end
    const int64_t nwt = (LO + kNr - 1) / kNr, tareas = s.N * nwt;
    const int64_t canales = std::max<int64_t>(1, kRunBytes / (S * R * static_cast<int64_t>(sizeof(float))));
    // Four runs of tiles a thread, taken in turn as threads come free (see conv_filas).
    const int64_t trozo = std::max<int64_t>(1, tareas / (4 * omp_get_max_threads()));
#pragma omp parallel
    {
        thread_local Datos fases;
        if (fases.size() < static_cast<size_t>(C * S * R)) fases.resize(static_cast<size_t>(C * S * R));
        float* const fs = fases.data();
#pragma omp for schedule(dynamic, trozo)
        for (int64_t t = 0; t < tareas; ++t) {
            const int64_t n = t / nwt, wt = t % nwt, l0 = wt * kNr;
            const int64_t cols = std::min(kNr, LO - l0), ncol = cols + KW - 1;
            const int64_t i0 = S * l0 - s.P;  // input index of phase 0, column 0
            const bool dentro = S == 4 && i0 >= 0 && i0 + S * ncol <= L;
            for (int64_t c = 0; c < C; ++c) {
                const float* src = x + (n * C + c) * L;
                float* d = fs + c * S * R;
                int64_t j = 0;
                if (dentro)
                    for (; j + 16 <= ncol; j += 16) repartir4(src + i0 + 4 * j, d + j, R);
                for (; j < ncol; ++j)
                    for (int64_t f = 0; f < S; ++f) {
                        const int64_t i = i0 + S * j + f;
                        d[f * R + j] = i >= 0 && i < L ? src[i] : 0.0f;
                    }
            }
            Micro a;
            a.hw = S * R;
            a.paso = R;
            a.kh0 = 0;
            a.kh1 = a.kh = static_cast<int>(S);
            a.kw = static_cast<int>(KW);
            a.ys = LO;
            a.ultima = cols % 16 ? static_cast<__mmask16>((1u << (cols % 16)) - 1) : static_cast<__mmask16>(0xFFFFu);
            const int nv = static_cast<int>((cols + 15) / 16);
            // Channels in runs whose phase rows stay in the first level cache while every tile of
            // output channels reads them; the partial sums wait in y between runs (stored exactly:
            // the additions, and every bit of the result, are those of one pass).
            for (int64_t c0 = 0; c0 < C; c0 += canales) {
                a.x = fs + c0 * S * R;
                a.nc = static_cast<int>(std::min(canales, C - c0));
                a.sigue = c0 > 0;
                for (int64_t ct = 0; ct < nco; ++ct) {
                    a.wp = wp + (ct * C + c0) * S * KW * kMr;
                    a.y = y + (n * O + ct * kMr) * LO + l0;
                    a.mv = static_cast<int>(std::min<int64_t>(kMr, O - ct * kMr));
                    a.b = b ? b + ct * kMr : nullptr;
                    lanzar<kNv>(nv, false, a);
                }
            }
        }
    }
}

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
    const int64_t C = s.C, KH = s.KH, KW = s.KW, O = s.O, HO = s.HO, HW = s.H * s.W;
    const int64_t W = s.W - KW + 1;  // output width
    const int64_t nco = (O + kMr - 1) / kMr;
    // Weights packed per tile of output channels: [tile][c][kh][kw][kMr].
    const int64_t CK = C * KH * KW;
    const float* const wp = empaquetar(O, CK, [w, CK](int64_t o, int64_t i) { return w[o * CK + i]; });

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
        a.paso = s.dil * s.W;
        a.kh0 = static_cast<int>(kh0);
        a.kh1 = static_cast<int>(kh1);
        a.kh = static_cast<int>(KH);
        a.kw = static_cast<int>(KW);
        a.x = kh1 > kh0 ? x + (n * C * s.H + h0 + kh0 * s.dil) * s.W + w0 : x;
        a.nc = kh1 > kh0 ? static_cast<int>(C) : 0;
        a.ys = HO * W;
        a.siguiente = s.stride * s.W;
        a.ultima = ultima ? mask_ultima : static_cast<__mmask16>(0xFFFFu);
        const int nv = ultima ? nv_ultima : kNv;
        const int64_t ct0 = parte * por_parte, ct1 = std::min(nco, ct0 + por_parte);
        for (int64_t ct = ct0; ct < ct1; ++ct) {
            a.wp = wp + ct * CK * kMr;
            a.y = y + ((n * O + ct * kMr) * HO + ho) * W + w0;
            a.mv = static_cast<int>(std::min<int64_t>(kMr, O - ct * kMr));
            a.b = b ? b + ct * kMr : nullptr;
            lanzar<kNv>(nv, ct == ct0, a);
        }
    };
    // Tasks split in contiguous runs of about equal work: output rows near the padding have fewer
    // taps inside the input (on a deep layer of 8 rows, two of them). Which thread sums an element
    // does not change its value.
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
    // Four runs a thread, taken in turn as threads come free: on a busy machine a thread that loses
    // its processor for a while holds up only its run, not a quarter of the layer.
    const int64_t total = ac[tareas], piezas = std::min<int64_t>(tareas, 4 * hilos);
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t i = 0; i < piezas; ++i) {
        const int64_t t0 = std::lower_bound(ac, ac + tareas, total * i / piezas) - ac;
        const int64_t t1 = i + 1 == piezas ? tareas : std::lower_bound(ac, ac + tareas, total * (i + 1) / piezas) - ac;
        for (int64_t t = t0; t < t1; ++t) tarea(t);
    }
}

}  // namespace ai
