// The colour side of the accuracy bench: colour casts of several kinds and strengths on a few
// generated frames, matched back to the uncast frame (its own still as the reference) with the
// reference-matching grade at strengths 0.8 and 1.0. Prints, per frame and cast, the mean
// CIEDE2000 and the mean Oklab distance to the reference before (the cast) and after matching.
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "color/espacio.h"
#include "color/estadisticas.h"
#include "color/transformacion.h"

namespace {

using color::Imagen;

// The scenes below place their shapes by absolute row and column inside this 180 x 320 frame
// (centre column 160), so another size would crop the pictures or leave them off centre instead of
// scaling them.
constexpr int H = 180, W = 320;

// Gamma-encoded sRGB, nominally 0 to 1. Values are held to that range only when pon writes them.
struct Rgb {
    double r, g, b;
};

// t is not clamped, so a t above 1 extrapolates past b. The sky in exterior divides by 80 but
// shows only down to row 60 (t = 0.75), because the lawn is painted over the rest.
Rgb mezcla(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

// One noise value goes to all three channels, so the grain changes brightness and barely touches
// the hue. The clamp matters for bright shapes: 0.95 with a noise of 0.06 is stored as 1.0.
void pon(Imagen& im, int y, int x, Rgb c, double ruido) {
    float* p = im.fila(y) + size_t(x) * 3;
    p[0] = float(std::clamp(c.r + ruido, 0.0, 1.0));
    p[1] = float(std::clamp(c.g + ruido, 0.0, 1.0));
    p[2] = float(std::clamp(c.b + ruido, 0.0, 1.0));
}

// Arguments go row first, then column, for the centre and for the radii, which must not be zero.
// The rim counts as inside: for the face in retrato (centre 75, 160, radii 40, 30) the pixel at
// row 75, column 190 gives exactly 1.0.
bool en_elipse(int y, int x, double cy, double cx, double ry, double rx) {
    const double dy = (y - cy) / ry, dx = (x - cx) / rx;
    return dy * dy + dx * dx <= 1.0;
}

// A portrait: warm grey wall, a face, dark hair, a white shirt and a navy suit.
Imagen retrato(std::mt19937& rng) {
    std::normal_distribution<double> n(0.0, 0.012);
    Imagen im(H, W);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            Rgb c = mezcla({0.58, 0.54, 0.49}, {0.33, 0.31, 0.29}, double(y) / H);
            // Each later test overwrites the earlier ones, so order is depth: the face comes after
            // the larger hair ellipse and leaves hair showing around its top, and the shirt comes
            // after the suit that surrounds it.
            if (en_elipse(y, x, 62, 160, 46, 36)) c = {0.26, 0.17, 0.12};
            if (en_elipse(y, x, 75, 160, 40, 30)) c = mezcla({0.87, 0.66, 0.55}, {0.66, 0.46, 0.37}, double(x - 130) / 60);
            if (y > 118 && std::abs(x - 160) < 90) c = {0.12, 0.14, 0.24};
            if (y > 118 && std::abs(x - 160) < 22) c = {0.93, 0.93, 0.91};
            pon(im, y, x, c, n(rng));
        }
    return im;
}

// Outdoors: a sky, trees, a lawn and a white dress.
Imagen exterior(std::mt19937& rng) {
    std::normal_distribution<double> n(0.0, 0.02);
    Imagen im(H, W);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            Rgb c = mezcla({0.42, 0.62, 0.90}, {0.78, 0.86, 0.95}, double(y) / 80);
            if (y > 60) c = mezcla({0.20, 0.36, 0.14}, {0.36, 0.56, 0.22}, double(y - 60) / 120);
            // Tree columns are the 40-pixel bands 0, 3 and 6, that is x 0-39, 120-159 and 240-279.
            // They cover both sky and lawn, as they straddle row 60.
            if (y > 40 && y < 90 && (x / 40) % 3 == 0) c = {0.16, 0.24, 0.10};
            if (std::abs(x - 200) < 16 && y > 70 && y < 170) c = {0.95, 0.94, 0.92};
            if (en_elipse(y, x, 62, 200, 10, 8)) c = {0.82, 0.60, 0.48};
            pon(im, y, x, c, n(rng));
        }
    return im;
}

// A dim reception hall: tungsten wall, white tablecloths, candles, dark floor, small faces.
Imagen salon(std::mt19937& rng) {
    std::normal_distribution<double> n(0.0, 0.015);
    Imagen im(H, W);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Brightest at the centre column and darkening to both sides: t is 0 at x = 160 and 1
            // at x = 0.
            Rgb c = mezcla({0.52, 0.40, 0.28}, {0.30, 0.22, 0.15}, std::abs(x - 160) / 160.0);
            if (y > 120) c = {0.10, 0.08, 0.07};
            if (y > 100 && y < 130 && (x / 50) % 2 == 1) c = {0.85, 0.83, 0.78};
            // The candles stand in the first four columns of each cloth (x 50-53, 150-153,
            // 250-253), on the rows just above it.
            if (y > 92 && y < 100 && (x / 50) % 2 == 1 && x % 50 < 4) c = {1.0, 0.92, 0.6};
            if (en_elipse(y, x, 70, 75, 9, 7) || en_elipse(y, x, 66, 245, 9, 7)) c = {0.74, 0.52, 0.40};
            pon(im, y, x, c, n(rng));
        }
    return im;
}

// A colourful party: saturated decorations, flowers and dresses over a bright floor.
Imagen fiesta(std::mt19937& rng) {
    std::normal_distribution<double> n(0.0, 0.015);
    Imagen im(H, W);
    const Rgb tonos[] = {{0.85, 0.25, 0.30}, {0.95, 0.70, 0.20}, {0.25, 0.55, 0.85}, {0.55, 0.80, 0.35}, {0.80, 0.45, 0.75}};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            Rgb c = mezcla({0.80, 0.74, 0.62}, {0.62, 0.55, 0.45}, double(y) / H);
            // Tiles of 32 x 30 pixels, one in three coloured along the diagonals. Tile column 2,
            // row 1 sums to 3, so it is painted, with tone (2 + 2) % 5 = 4.
            if ((x / 32 + y / 30) % 3 == 0) c = tonos[(x / 32 + 2 * (y / 30)) % 5];
            if (en_elipse(y, x, 90, 160, 14, 11)) c = {0.82, 0.60, 0.48};
            pon(im, y, x, c, n(rng));
        }
    return im;
}

// A gain of 1 leaves its channel as it is.
struct Dominante {
    const char* nombre;
    double r, g, b;  // gains in linear light at full strength
};

// The strength moves each gain away from 1 in proportion: a gain of 1.30 at s = 0.25 becomes
// 1.075, and s = 0 gives no cast.
Imagen con_dominante(const Imagen& im, const Dominante& d, double s) {
    Imagen out = im;
    const double k[3] = {1 + (d.r - 1) * s, 1 + (d.g - 1) * s, 1 + (d.b - 1) * s};
    // px holds interleaved R, G, B, so i % 3 picks the channel's gain. The gain is applied between
    // decoding to linear light and encoding back, as a change of light would act.
    for (size_t i = 0; i < out.px.size(); ++i) out.px[i] = float(color::_gam(color::_lin(double(out.px[i])) * k[i % 3]));
    return out;
}

// The colour function takes the whole picture as one flat list of doubles. Copying im first keeps
// the dimensions; f must not return more values than it was given.
Imagen aplicar(const color::FuncionColor& f, const Imagen& im) {
    color::Colores c(im.px.begin(), im.px.end());
    const color::Colores o = f(c);
    Imagen out = im;
    for (size_t i = 0; i < o.size(); ++i) out.px[i] = float(o[i]);
    return out;
}

// sRGB (0-1) to CIELAB under D65.
std::array<double, 3> a_lab(double r, double g, double b) {
    const double R = color::_lin(r), G = color::_lin(g), B = color::_lin(b);
    // X and Z are divided by the white point, which equals the sum of their row, so r = g = b = 1
    // gives X = Y = Z = 1 and hence a = b = 0.
    const double X = (0.4124564 * R + 0.3575761 * G + 0.1804375 * B) / 0.95047;
    const double Y = 0.2126729 * R + 0.7151522 * G + 0.0721750 * B;
    const double Z = (0.0193339 * R + 0.1191920 * G + 0.9503041 * B) / 1.08883;
    auto f = [](double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0; };
    return {116.0 * f(Y) - 16.0, 500.0 * (f(X) - f(Y)), 200.0 * (f(Y) - f(Z))};
}

// CIEDE2000 colour difference (Sharma, Wu and Dalal, 2005).
double de2000(const std::array<double, 3>& p, const std::array<double, 3>& q) {
    const double pi = M_PI, deg = pi / 180.0;
    const double C1 = std::hypot(p[1], p[2]), C2 = std::hypot(q[1], q[2]);
    const double Cm = (C1 + C2) / 2, Cm7 = std::pow(Cm, 7);
    // Stretches a* for dull colours: G is 0.5 at zero chroma (a* times 1.5) and tends to 0 for
    // vivid ones.
    const double G = 0.5 * (1 - std::sqrt(Cm7 / (Cm7 + std::pow(25.0, 7))));
    const double a1 = (1 + G) * p[1], a2 = (1 + G) * q[1];
    const double C1p = std::hypot(a1, p[2]), C2p = std::hypot(a2, q[2]);
    auto hue = [&](double b, double a) {
        if (a == 0 && b == 0) return 0.0;
        double h = std::atan2(b, a) / deg;
        return h < 0 ? h + 360 : h;
    };
    const double h1 = hue(p[2], a1), h2 = hue(q[2], a2);
    const double dL = q[0] - p[0], dC = C2p - C1p;
    double dh = 0;
    // A neutral colour has no hue, so dh stays 0 if either chroma is 0. Otherwise the difference
    // takes the short way round: 350 to 10 degrees is -340, wrapped to 20.
    if (C1p * C2p != 0) {
        dh = h2 - h1;
        if (dh > 180) dh -= 360;
        if (dh < -180) dh += 360;
    }
    const double dH = 2 * std::sqrt(C1p * C2p) * std::sin(dh / 2 * deg);
    const double Lm = (p[0] + q[0]) / 2, Cmp = (C1p + C2p) / 2;
    double hm = h1 + h2;
    // The mean hue also goes the short way: 340 and 10 add to 350, plus 360, halved to 355. With a
    // neutral colour the sum is kept whole, since its hue is 0 and the sum is already the other
    // one's hue.
    if (C1p * C2p != 0) {
        if (std::abs(h1 - h2) > 180) hm += hm < 360 ? 360 : -360;
        hm /= 2;
    }
    const double T = 1 - 0.17 * std::cos((hm - 30) * deg) + 0.24 * std::cos(2 * hm * deg) +
                     0.32 * std::cos((3 * hm + 6) * deg) - 0.20 * std::cos((4 * hm - 63) * deg);
    const double dth = 30 * std::exp(-((hm - 275) / 25) * ((hm - 275) / 25));
    const double Cmp7 = std::pow(Cmp, 7);
    const double RC = 2 * std::sqrt(Cmp7 / (Cmp7 + std::pow(25.0, 7)));
    const double SL = 1 + 0.015 * (Lm - 50) * (Lm - 50) / std::sqrt(20 + (Lm - 50) * (Lm - 50));
    const double SC = 1 + 0.045 * Cmp, SH = 1 + 0.015 * Cmp * T;
    // Matters only for vivid colours near hue 275, where it tends to -2 sin 60 = -1.73. As it
    // stays above -2, the sum under the root below cannot turn negative.
    const double RT = -std::sin(2 * dth * deg) * RC;
    const double x = dL / SL, y = dC / SC, z = dH / SH;
    return std::sqrt(x * x + y * y + z * z + RT * y * z);
}

struct Distancia {
    double de00 = 0, oklab = 0;
};

// Pixels are compared by position, so both pictures must have the same size, with at least one
// pixel for the means.
Distancia distancia(const Imagen& a, const Imagen& b) {
    Distancia d;
    const size_t n = a.pixeles();
    for (size_t i = 0; i < n; ++i) {
        const float* p = a.px.data() + 3 * i;
        const float* q = b.px.data() + 3 * i;
        d.de00 += de2000(a_lab(p[0], p[1], p[2]), a_lab(q[0], q[1], q[2]));
        const auto u = color::a_oklab(p[0], p[1], p[2]), v = color::a_oklab(q[0], q[1], q[2]);
        d.oklab += std::sqrt((u[0] - v[0]) * (u[0] - v[0]) + (u[1] - v[1]) * (u[1] - v[1]) + (u[2] - v[2]) * (u[2] - v[2]));
    }
    d.de00 /= double(n);
    d.oklab /= double(n);
    return d;
}

}  // namespace

int main() {
    // The fixed seed makes runs comparable. The scenes share this generator and are built in list
    // order, so changing how many values one draws changes the grain of those after it.
    std::mt19937 rng(37);
    const std::vector<std::pair<const char*, Imagen>> escenas = {
        {"retrato", retrato(rng)}, {"exterior", exterior(rng)}, {"salon", salon(rng)}, {"fiesta", fiesta(rng)}};
    const std::vector<Dominante> dominantes = {
        {"calida", 1.30, 1.0, 0.70}, {"fria", 0.75, 1.0, 1.30}, {"verde", 0.85, 1.18, 0.85}, {"magenta", 1.15, 0.82, 1.15}};
    std::printf("%-9s %-8s %5s | %7s %7s %7s | %7s %7s %7s | %s\n", "escena", "dominante", "fuerza", "dE00", "d0.8",
                "d1.0", "Oklab", "o0.8", "o1.0", "");
    int peores = 0, filas = 0;
    double suma[3] = {0, 0, 0};
    for (const auto& [nombre, ref] : escenas) {
        // The reference's statistics depend only on the scene, so they are taken once and serve
        // its twelve rows.
        const color::EstadisticasColor sr = color::analizar_fotogramas({ref});
        for (const Dominante& d : dominantes)
            for (double s : {0.25, 0.5, 1.0}) {
                const Imagen cast = con_dominante(ref, d, s);
                const color::EstadisticasColor st = color::analizar_fotogramas({cast});
                const Distancia antes = distancia(ref, cast);
                // The grade is built from the cast frame's statistics towards the reference's,
                // then applied to the cast frame. Comparing with ref, as antes does, makes the
                // figures directly comparable.
                const Distancia d08 = distancia(ref, aplicar(color::transformacion(st, sr, 0.8), cast));
                const Distancia d10 = distancia(ref, aplicar(color::transformacion(st, sr, 1.0), cast));
                // A row counts as worse once, however many of its four figures rose above the
                // uncorrected cast. An equal figure does not count.
                const bool peor = d08.de00 > antes.de00 || d10.de00 > antes.de00 || d08.oklab > antes.oklab ||
                                  d10.oklab > antes.oklab;
                peores += peor;
                ++filas;
                suma[0] += antes.de00, suma[1] += d08.de00, suma[2] += d10.de00;
                std::printf("%-9s %-9s %4.2f | %7.3f %7.3f %7.3f | %7.4f %7.4f %7.4f | %s\n", nombre, d.nombre, s,
                            antes.de00, d08.de00, d10.de00, antes.oklab, d08.oklab, d10.oklab, peor ? "PEOR" : "");
            }
    }
    std::printf("media dE00: dominante %.3f, igualado 0.8 %.3f, igualado 1.0 %.3f; filas que empeoran: %d de %d\n",
                suma[0] / filas, suma[1] / filas, suma[2] / filas, peores, filas);
    return 0;
}
