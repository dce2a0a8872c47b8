/*
 * Converts colours between sRGB code values, linear light and Oklab. Going in, a colour is
 * linearised, multiplied by M1, cube-rooted and multiplied by M2; coming back, the inverse
 * matrices and a cube undo those steps in reverse order before the transfer curve is applied. The
 * array versions run the same steps three values at a time. The inverses are derived while the
 * program loads, from the two matrices defined just above them.
 */
#include "color/espacio.h"

#include <cmath>
#include <stdexcept>

#include "base/threads.h"

namespace color {

namespace {

// Places m beside the identity; the row operations that turn the left half into the identity turn
// the right half into the inverse.
Matriz inversa(const Matriz& m) {
    // Gauss-Jordan with partial pivoting on the augmented matrix.
    double a[3][6];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 6; ++j) a[i][j] = j < 3 ? m[i][j] : (j - 3 == i ? 1.0 : 0.0);
    for (int c = 0; c < 3; ++c) {
        int p = c;
        for (int r = c + 1; r < 3; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
        // The pivot has the largest magnitude left in its column, so a zero here means no usable
        // row remains.
        if (a[p][c] == 0.0) throw std::logic_error("matriz singular");
        if (p != c)
            for (int j = 0; j < 6; ++j) std::swap(a[p][j], a[c][j]);
        // A copy is needed because the loop overwrites a[c][c] with 1 partway; f below is copied
        // for the same reason.
        double d = a[c][c];
        for (int j = 0; j < 6; ++j) a[c][j] /= d;
        for (int r = 0; r < 3; ++r) {
            if (r == c) continue;
            double f = a[r][c];
            for (int j = 0; j < 6; ++j) a[r][j] -= f * a[c][j];
        }
    }
    Matriz out{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = a[i][j + 3];
    return out;
}

inline std::array<double, 3> por(const Matriz& m, double x, double y, double z) {
    return {m[0][0] * x + m[0][1] * y + m[0][2] * z, m[1][0] * x + m[1][1] * y + m[1][2] * z,
            m[2][0] * x + m[2][1] * y + m[2][2] * z};
}

inline double recorta(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

}  // namespace

const Matriz M1 = {{{0.4122214708, 0.5363325363, 0.0514459929},
                    {0.2119034982, 0.6806995451, 0.1073969566},
                    {0.0883024619, 0.2817188376, 0.6299787005}}};
const Matriz M2 = {{{0.2104542553, 0.7936177850, -0.0040720468},
                    {1.9779984951, -2.4285922050, 0.4505937099},
                    {0.0259040371, 0.7827717662, -0.8086757660}}};
const Matriz M1i = inversa(M1);
const Matriz M2i = inversa(M2);

double _lin(double c) {
    c = recorta(c, 0.0, 1.0);
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

float _lin(float c) {
    c = c < 0.0f ? 0.0f : (c > 1.0f ? 1.0f : c);
    return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}

double _gam(double c) {
    c = recorta(c, 0.0, 1.0);
    return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 0.4166666666666667) - 0.055;
}

// Negative cone values count as 0 before the cube root. For white the three sums of M1 are about
// 1, and M2 then gives L ≈ 1 with a and b ≈ 0.
std::array<double, 3> a_oklab_lineal(double lr, double lg, double lb) {
    auto lms = por(M1, lr, lg, lb);
    for (double& v : lms) v = std::cbrt(v < 0.0 ? 0.0 : v);
    return por(M2, lms[0], lms[1], lms[2]);
}

std::array<double, 3> a_oklab(double r, double g, double b) {
    return a_oklab_lineal(_lin(r), _lin(g), _lin(b));
}

std::array<double, 3> de_oklab(double L, double a, double b) {
    auto lms = por(M2i, L, a, b);
    // Cubing keeps the sign, so colours outside sRGB can give linear values below 0 or above 1,
    // which _gam then clips per channel.
    for (double& v : lms) v = v * v * v;
    auto lin = por(M1i, lms[0], lms[1], lms[2]);
    std::array<double, 3> out;
    for (int i = 0; i < 3; ++i) {
        double g = _gam(lin[i]);
        out[i] = std::isnan(g) ? 0.0 : g;
    }
    return out;
}

namespace {

// Applies a one-colour conversion to every colour of an array.
template <typename F>
Colores por_color(const Colores& c, F f) {
    // Starts as zeros; values after the last complete triple stay 0.
    Colores out(c.size());
    for (size_t i = 0; i + 2 < c.size(); i += 3) {
        const auto v = f(c[i], c[i + 1], c[i + 2]);
        out[i] = v[0], out[i + 1] = v[1], out[i + 2] = v[2];
    }
    return out;
}

}  // namespace

Colores a_oklab(const Colores& rgb) {
    return por_color(rgb, [](double r, double g, double b) { return a_oklab(r, g, b); });
}

Colores a_oklab(const float* rgb, size_t n) {
    Colores out(n * 3);
    for (size_t i = 0; i < n * 3; i += 3) {
        auto v = a_oklab_lineal(_lin(rgb[i]), _lin(rgb[i + 1]), _lin(rgb[i + 2]));
        out[i] = v[0], out[i + 1] = v[1], out[i + 2] = v[2];
    }
    return out;
}

Colores de_oklab(const Colores& lab) {
    return por_color(lab, [](double L, double a, double b) { return de_oklab(L, a, b); });
}

void _chk(const base::Event* cancel) {
    if (cancel && cancel->is_set()) throw Cancelado();
}

}  // namespace color
