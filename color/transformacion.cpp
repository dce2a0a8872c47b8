#include "color/transformacion.h"

#include <algorithm>
#include <memory>

namespace color {

namespace {

inline double recorta(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

struct Datos {
    std::vector<double> gx, gy;
    std::array<std::array<double, 2>, 3> dt{};
    std::array<std::array<double, 2>, 3> tt{};  // the footage's own zone tints
    std::array<double, 3> sat{};
    bool piel = true;
};

// Piecewise-linear value on (gx, gy), end values held outside.
double en_curva(const std::vector<double>& gx, const std::vector<double>& gy, double x) {
    if (!(x > gx.front())) return x <= gx.front() ? gy.front() : x;
    if (x >= gx.back()) return gy.back();
    size_t j = size_t(std::upper_bound(gx.begin(), gx.end(), x) - gx.begin()) - 1;
    const double t = (x - gx[j]) / (gx[j + 1] - gx[j]);
    return gy[j] + (gy[j + 1] - gy[j]) * t;
}

}  // namespace

FuncionColor transformacion(const EstadisticasColor& tuya, const EstadisticasColor& ref,
                            double fuerza, bool piel) {
    auto d = std::make_shared<Datos>();
    auto [gx, gy] = _curva_L(tuya.L, ref.L);
    for (size_t k = 0; k < gx.size(); ++k) {
        double dl = recorta(gy[k] - gx[k], -MAX_L, MAX_L);
        dl = dl * (1 - 0.7 * recorta((gx[k] - 0.8) / 0.2, 0, 1));
        gy[k] = gx[k] + dl * fuerza;
    }
    d->tt = tuya.tinte;
    for (int z = 0; z < 3; ++z) {
        for (int c = 0; c < 2; ++c)
            d->dt[z][c] = recorta(ref.tinte[z][c] - tuya.tinte[z][c], -MAX_TINTE, MAX_TINTE) * fuerza;
        const double s = recorta(ref.sat[z] / std::max(tuya.sat[z], 0.0001), SAT_MIN, SAT_MAX);
        d->sat[z] = 1 + (s - 1) * fuerza;
    }
    d->gx = std::move(gx);
    d->gy = std::move(gy);
    d->piel = piel;
    return [d](const Colores& rgb) {
        Colores out(rgb.size());
        for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
            const auto lab = a_oklab(rgb[i], rgb[i + 1], rgb[i + 2]);
            const auto w = _zonas(lab[0]);
            const double p = d->piel ? _peso_piel(lab[0], lab[1], lab[2]) : 0.0;
            const double L2 = en_curva(d->gx, d->gy, lab[0]);
            double s = w[0] * d->sat[0] + w[1] * d->sat[1] + w[2] * d->sat[2];
            s = s + (1 - s) * 0.6 * p;
            const double da = (w[0] * d->dt[0][0] + w[1] * d->dt[1][0] + w[2] * d->dt[2][0]) * (1 - 0.75 * p);
            const double db = (w[0] * d->dt[0][1] + w[1] * d->dt[1][1] + w[2] * d->dt[2][1]) * (1 - 0.75 * p);
            // Saturation scales a colour's distance from its zone's own tint, not from grey: scaled
            // from grey, a footage with a cast would see its tint shrink (or grow) by the same
            // factor on top of the tint shift, and the two corrections of one cast add up past
            // the reference.
            const double ta = w[0] * d->tt[0][0] + w[1] * d->tt[1][0] + w[2] * d->tt[2][0];
            const double tb = w[0] * d->tt[0][1] + w[1] * d->tt[1][1] + w[2] * d->tt[2][1];
            const auto c = de_oklab(L2, ta + (lab[1] - ta) * s + da, tb + (lab[2] - tb) * s + db);
            out[i] = c[0], out[i + 1] = c[1], out[i + 2] = c[2];
        }
        return out;
    };
}

}  // namespace color
