/*
 * Measures colour in Oklab and derives the lightness curve that carries one measurement toward
 * another. Frames are thinned by distintos, sampled by _pixeles and measured by analizar, which
 * splits each pixel over three lightness zones and plays down skin. With three or more distinct
 * frames the results are combined by medians, so one odd frame has little pull. The sampling is
 * seeded afresh on each call, so equal input gives equal statistics. _curva_L needs just the
 * lightness samples of two such records.
 */
#include "color/estadisticas.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/numbers.h"
#include "color/firma.h"

namespace color {

namespace {

inline double recorta(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

// splitmix64: a small generator whose output is the same on every platform.
struct Generador {
    uint64_t s;
    explicit Generador(uint64_t seed) : s(seed) {}
    uint64_t siguiente() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform integer in [0, n) without bias (rejection of the short top range).
    uint64_t hasta(uint64_t n) {
        // Largest multiple of n that can serve as a limit; draws at or above it are repeated, as
        // they would favour small remainders. With a top value of 255 and n = 10 the limit would
        // be 250. n must not be 0.
        const uint64_t limite = UINT64_MAX - UINT64_MAX % n;
        uint64_t x;
        do x = siguiente(); while (x >= limite);
        return x % n;
    }
};

double mediana(std::vector<double> v) { return base::median(v); }

std::vector<double> cuantiles(std::vector<double> v, const std::vector<double>& q) {
    std::sort(v.begin(), v.end());
    std::vector<double> out;
    out.reserve(q.size());
    for (double p : q) out.push_back(cuantil_ordenado(v, p));
    return out;
}

std::vector<double> lineas(double a, double b, int n) { return base::linspace(a, b, size_t(n)); }

}  // namespace

const std::array<double, 65> NEUTRO_L = {
    0.0672, 0.1776, 0.1831, 0.1908, 0.1982, 0.2052, 0.2122, 0.2202, 0.2288, 0.2386, 0.2473,
    0.2558, 0.2661, 0.2761, 0.2854, 0.2954, 0.3051, 0.3145, 0.3252, 0.3352, 0.3448, 0.3549,
    0.3646, 0.3751, 0.3851, 0.3949, 0.4055, 0.4153, 0.4256, 0.436,  0.4458, 0.4566, 0.4677,
    0.4786, 0.4898, 0.502,  0.5147, 0.5276, 0.5413, 0.5549, 0.5703, 0.5861, 0.6026, 0.6201,
    0.6381, 0.6554, 0.6736, 0.6928, 0.7116, 0.7317, 0.7536, 0.7772, 0.8009, 0.8242, 0.8481,
    0.8734, 0.9028, 0.9325, 0.9574, 0.9762, 0.9906, 0.9986, 1.0,    1.0,    1.0};

// For five values and q = 0.3 the position is 1.2, so the result lies 20% of the way from the
// second value to the third. An empty sample gives NaN; q is expected in 0–1.
double cuantil_ordenado(const std::vector<double>& orden, double q) {
    const size_t n = orden.size();
    if (n == 0) return std::nan("");
    double pos = q * double(n - 1);
    size_t i = size_t(std::floor(pos));
    if (i >= n - 1) return orden[n - 1];
    double t = pos - double(i);
    return orden[i] + (orden[i + 1] - orden[i]) * t;
}

std::vector<float> _pixeles(const std::vector<Imagen>& frames, size_t max_px) {
    size_t total = 0;
    for (const auto& f : frames) total += f.pixeles();
    std::vector<float> todo;
    todo.reserve(total * 3);
    for (const auto& f : frames) todo.insert(todo.end(), f.px.begin(), f.px.end());
    if (total <= max_px) return todo;
    // Partial Fisher-Yates: the first max_px places of a shuffled index list.
    std::vector<uint32_t> idx(total);
    for (size_t i = 0; i < total; ++i) idx[i] = uint32_t(i);
    Generador g(1);
    for (size_t i = 0; i < max_px; ++i) {
        // j is drawn from the places not yet fixed, so no pixel can be picked twice.
        size_t j = i + size_t(g.hasta(total - i));
        std::swap(idx[i], idx[j]);
    }
    std::vector<float> out(max_px * 3);
    for (size_t i = 0; i < max_px; ++i)
        std::copy_n(todo.data() + size_t(idx[i]) * 3, 3, out.data() + i * 3);
    return out;
}

// The weight is a product: hue peaks at 58° and falls to about 0.61 at 16° away; chroma ramps up
// over 0.015–0.04 and down over 0.12–0.17; lightness ramps up over 0.3–0.45 and down over
// 0.85–0.95. Leaving any one window gives 0.
double _peso_piel(double L, double a, double b) {
    // The ramps first: a weight with a zero factor is 0 without the hue's Gaussian.
    const double fl = recorta((L - 0.3) / 0.15, 0, 1) * recorta((0.95 - L) / 0.1, 0, 1);
    if (fl == 0.0) return 0.0;
    const double C0 = std::sqrt(a * a + b * b);
    // Outside the chroma window the product is 0, so the arctangent and exponential are skipped.
    // The self-comparisons let NaN input come out as NaN instead of 0.
    if (!(C0 > 0.015 && C0 < 0.17) && fl == fl) return C0 != C0 ? C0 : 0.0;
    const double h = std::atan2(b, a) * (180.0 / M_PI);
    const double C = std::sqrt(a * a + b * b);
    const double z = (h - 58.0) / 16.0;
    return std::exp(-0.5 * (z * z)) * recorta((C - 0.015) / 0.025, 0, 1) *
           recorta((0.17 - C) / 0.05, 0, 1) * recorta((L - 0.3) / 0.15, 0, 1) *
           recorta((0.95 - L) / 0.1, 0, 1);
}

// Full shadow up to 0.2, pure mid-tone from 0.45 to 0.62, full highlight from 0.87, with linear
// blends between. L = 0.3 gives 0.6 shadow and 0.4 mid-tone.
std::array<double, 3> _zonas(double L) {
    const double s = recorta((0.45 - L) / 0.25, 0, 1);
    const double h = recorta((L - 0.62) / 0.25, 0, 1);
    const double m = recorta(1 - s - h, 0, 1);
    const double tot = s + m + h + 1e-9;
    return {s / tot, m / tot, h / tot};
}

std::pair<std::vector<double>, std::vector<double>> _curva_L(const std::vector<double>& Lt,
                                                             const std::vector<double>& Lr,
                                                             int n) {
    const auto q = lineas(0.005, 0.995, n);
    auto xt = cuantiles(Lt, q);
    auto xr = cuantiles(Lr, q);
    // Flat areas give equal quantiles; this tiny slope separates them so that each knot has its
    // own x.
    for (int i = 0; i < n; ++i) xt[i] += double(i) * 1e-6;
    for (int i = 1; i < n; ++i) {
        xt[i] = std::max(xt[i], xt[i - 1]);
        xr[i] = std::max(xr[i], xr[i - 1]);
    }
    std::vector<double> xs{0.0}, ys;
    xs.insert(xs.end(), xt.begin(), xt.end());
    xs.push_back(1.0);
    // Black may be raised by at most 0.08 and is not lowered: own darkest 0.10 against 0.15 gives
    // 0.05. The white end is likewise held within 0.9–1.
    ys.push_back(recorta(xr[0] - xt[0], 0, 0.08));
    ys.insert(ys.end(), xr.begin(), xr.end());
    ys.push_back(recorta(1 - (xt[n - 1] - xr[n - 1]), 0.9, 1.0));
    for (size_t i = 1; i < xs.size(); ++i) {
        const double dx = xs[i] - xs[i - 1];
        // Keeps the slope between 0.5 and 2, working left to right from the already limited
        // neighbour. From 0.2, a step of 0.1 in x must land within 0.25–0.4.
        ys[i] = std::max(ys[i], ys[i - 1] + 0.5 * dx);
        ys[i] = std::min(ys[i], ys[i - 1] + 2.0 * dx);
    }
    // Interpolation only over segments of positive width: a knot that does not lie to the right
    // of the last kept one replaces it when equal (a jump takes the later value) and is dropped
    // when it lies to the left (clipped whites can put the last quantile past 1.0).
    std::vector<double> kx, ky;
    for (size_t i = 0; i < xs.size(); ++i) {
        if (!kx.empty() && xs[i] <= kx.back()) {
            if (xs[i] == kx.back()) ky.back() = ys[i];
            continue;
        }
        kx.push_back(xs[i]);
        ky.push_back(ys[i]);
    }
    auto grid = lineas(0.0, 1.0, 256);
    std::vector<double> v(256);
    for (int k = 0; k < 256; ++k) {
        const double x = grid[k];
        if (x <= kx.front()) { v[k] = ky.front(); continue; }
        if (x >= kx.back()) { v[k] = ky.back(); continue; }
        // x lies strictly between the first and last knots here, so both j and j + 1 exist.
        size_t j = size_t(std::upper_bound(kx.begin(), kx.end(), x) - kx.begin()) - 1;
        const double t = (x - kx[j]) / (kx[j + 1] - kx[j]);
        v[k] = ky[j] + (ky[j + 1] - ky[j]) * t;
    }
    const auto han = base::hanning(17);
    double suma = 0;
    for (double w : han) suma += w;
    std::vector<double> curva(256);
    for (int k = 0; k < 256; ++k) {
        double acc = 0;
        // Dividing by the sum keeps flat stretches at their level; indices past either end reuse
        // the end value.
        for (int j = 0; j < 17; ++j) acc += han[j] / suma * v[std::clamp(k + j - 8, 0, 255)];
        curva[k] = acc;
    }
    // Removes tiny dips that rounding in the averages could leave.
    for (int k = 1; k < 256; ++k) curva[k] = std::max(curva[k], curva[k - 1]);
    return {grid, curva};
}

// Works in two passes because the skin test needs the zone tints first. The 1e-9 added to each
// weight avoids a division by zero: a zone no pixel falls in gets the plain mean over the whole
// set. An empty set gives NaN means.
EstadisticasColor analizar(const std::vector<float>& px, bool pesos) {
    const size_t n = px.size() / 3;
    const Colores lab = a_oklab(px.data(), n);
    EstadisticasColor st;
    st.L.resize(n);
    // Each zone's tint over all its pixels. Skin is judged on a colour's difference from it, so a
    // cast (which moves every colour of a zone alike) does not move pixels into or out of the
    // skin window: judged on the raw colours, a warm cast made beige walls "skin" and left the
    // footage's statistics to other pixels than the reference's.
    std::array<double, 3> zw{}, za{}, zb{};
    for (size_t i = 0; i < n; ++i) {
        const auto Z = _zonas(lab[3 * i]);
        for (int k = 0; k < 3; ++k) {
            const double w = Z[k] + 1e-9;
            zw[k] += w;
            za[k] += lab[3 * i + 1] * w;
            zb[k] += lab[3 * i + 2] * w;
        }
    }
    for (int k = 0; k < 3; ++k) za[k] /= zw[k], zb[k] /= zw[k];
    std::array<double, 3> sw{}, sa{}, sb{}, sc{}, sp{};
    for (size_t i = 0; i < n; ++i) {
        const double L = lab[3 * i], a = lab[3 * i + 1], b = lab[3 * i + 2];
        st.L[i] = L;
        const auto Z = _zonas(L);
        const double C = std::sqrt(a * a + b * b);
        const double ta = Z[0] * za[0] + Z[1] * za[1] + Z[2] * za[2];
        const double tb = Z[0] * zb[0] + Z[1] * zb[1] + Z[2] * zb[2];
        const double nonskin = 1 - _peso_piel(L, a - ta, b - tb);
        for (int k = 0; k < 3; ++k) {
            const double zn = Z[k] * nonskin;
            const double w = zn + 1e-9;
            sw[k] += w;
            sa[k] += a * w;
            sb[k] += b * w;
            sc[k] += C * w;
            // Summed without the 1e-9, so an unused zone has a share of exactly 0.
            sp[k] += zn;
        }
    }
    for (int k = 0; k < 3; ++k) {
        st.tinte[k] = {sa[k] / sw[k], sb[k] / sw[k]};
        st.sat[k] = sc[k] / sw[k];
    }
    if (pesos) {
        std::array<double, 3> p{};
        for (int k = 0; k < 3; ++k) p[k] = sp[k] / double(n);
        st.peso = p;
    }
    return st;
}

EstadisticasColor analizar_fotogramas(const std::vector<Imagen>& frames_in) {
    const auto frames = distintos(frames_in);
    if (frames.size() < 3) return analizar(_pixeles(frames));
    const auto q = lineas(0.005, 0.995, 64);
    std::vector<std::vector<double>> qs;
    std::vector<EstadisticasColor> por_frame;
    for (const auto& f : frames) {
        auto st = analizar(_pixeles({f}, 60000), true);
        qs.push_back(cuantiles(std::move(st.L), q));
        st.L.clear();
        por_frame.push_back(std::move(st));
    }
    EstadisticasColor out;
    for (int k = 0; k < 3; ++k) {
        std::vector<size_t> sel;
        // A frame speaks for a zone when over 4% of its pixel weight lies there outside skin. If
        // fewer than two qualify, every frame is used, so the medians have values to work on.
        for (size_t i = 0; i < por_frame.size(); ++i)
            if ((*por_frame[i].peso)[k] > 0.04) sel.push_back(i);
        if (sel.size() < 2) {
            sel.clear();
            for (size_t i = 0; i < por_frame.size(); ++i) sel.push_back(i);
        }
        std::vector<double> va, vb, vs;
        for (size_t i : sel) {
            va.push_back(por_frame[i].tinte[k][0]);
            vb.push_back(por_frame[i].tinte[k][1]);
            vs.push_back(por_frame[i].sat[k]);
        }
        out.tinte[k] = {mediana(va), mediana(vb)};
        out.sat[k] = mediana(vs);
    }
    out.L.resize(64);
    for (int j = 0; j < 64; ++j) {
        std::vector<double> col;
        for (const auto& v : qs) col.push_back(v[j]);
        // Each frame's quantiles ascend, so their medians do too, and these 64 values can serve as
        // a lightness sample.
        out.L[j] = mediana(col);
    }
    return out;
}

// Stretches the 65-point table to 4000 samples: j = 2000 falls at 32.008, just past NEUTRO_L[32],
// giving about 0.4678. Tints keep their zero default and peso stays empty.
EstadisticasColor neutro() {
    EstadisticasColor st;
    st.L.resize(4000);
    const auto pos = lineas(0.0, 64.0, 4000);
    for (int j = 0; j < 4000; ++j) {
        const double x = pos[j];
        if (x >= 64.0) { st.L[j] = NEUTRO_L[64]; continue; }
        const int i = int(std::floor(x));
        const double t = x - i;
        st.L[j] = NEUTRO_L[i] + (NEUTRO_L[i + 1] - NEUTRO_L[i]) * t;
    }
    st.sat = {0.0139, 0.0346, 0.0251};
    return st;
}

}  // namespace color
