/*
 * Defines the built-in looks as functions of a single colour. Most convert RGB to Oklab, shape
 * lightness with _curva_s, let _ajustar apply saturation, zone tints and skin protection, and
 * convert back; black and white starts from linear light instead. LOOKS() ties each key to its
 * texts and array function, while look_lab reaches the same formulas by key and stops before the
 * return to RGB. A new look therefore needs an entry in both places.
 */
#include "color/looks.h"

#include <cmath>

#include "color/estadisticas.h"

namespace color {

namespace {

inline double recorta(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

// Leaves L and sat_sombras at the defaults of Ajuste; the looks set L afterwards from their own
// curve.
Ajuste aj(double sat, std::array<double, 2> sombras, std::array<double, 2> medios,
          std::array<double, 2> luces, double piel, double lift, double techo, double sat_luces) {
    Ajuste a;
    a.sat = sat, a.sombras = sombras, a.medios = medios, a.luces = luces, a.piel = piel;
    a.lift = lift, a.techo = techo, a.sat_luces = sat_luces;
    return a;
}

// Oklab result of each look for one RGB colour, before de_oklab.
std::array<double, 3> lab_natural(const std::array<double, 3>& lab) {
    Ajuste a = aj(0.9, _hacia(220, 0.01), {0, 0}, {0, 0}, 0.8, 0.02, 0.98, 0.85);
    a.L = _curva_s(lab[0], 0.16, 0.52);
    return _ajustar(lab, a);
}
std::array<double, 3> lab_pelicula(const std::array<double, 3>& lab) {
    Ajuste a = aj(0.92, _hacia(185, 0.03), _hacia(80, 0.008), _hacia(75, 0.035), 0.6, 0.05, 0.965, 0.8);
    // The power lifts the middle slightly and leaves 0 and 1 in place: 0.5 becomes about 0.527.
    a.L = 1 - std::pow(1 - _curva_s(lab[0], 0.12, 0.5), 1.08);
    return _ajustar(lab, a);
}
std::array<double, 3> lab_teal(const std::array<double, 3>& lab) {
    Ajuste a = aj(1.08, _hacia(215, 0.05), _hacia(215, 0.012), _hacia(65, 0.03), 0.5, 0.0, 1.0, 1.0);
    a.L = _curva_s(lab[0], 0.18);
    auto r = _ajustar(lab, a);
    // Skin is judged on the input colour, and its warm push is added after _ajustar, whose skin
    // protection would otherwise weaken it.
    const double p = _peso_piel(lab[0], lab[1], lab[2]);
    const auto c = _hacia(55, 0.012);
    r[1] = r[1] + p * c[0];
    r[2] = r[2] + p * c[1];
    return r;
}
std::array<double, 3> lab_pastel(const std::array<double, 3>& lab) {
    Ajuste a = aj(0.72, _hacia(30, 0.012), _hacia(70, 0.012), _hacia(80, 0.016), 0.8, 0.1, 0.985, 1.0);
    a.L = _curva_s(lab[0], -0.18, 0.55) * 0.96 + 0.04;
    return _ajustar(lab, a);
}
std::array<double, 3> lab_dorado(const std::array<double, 3>& lab) {
    Ajuste a = aj(1.08, _hacia(40, 0.018), _hacia(70, 0.03), _hacia(82, 0.045), 0.6, 0.025, 1.0, 1.0);
    a.L = _curva_s(lab[0], 0.06, 0.5);
    return _ajustar(lab, a);
}
std::array<double, 3> lab_moody(const std::array<double, 3>& lab) {
    const double hue = std::atan2(lab[2], lab[1]) * (180.0 / M_PI);
    const double z = (hue - 135) / 30;
    // Equals 1 at hue 135° and fades on both sides, so greens there lose 45% of their chroma
    // before the general adjustment, while distant hues are almost untouched.
    const double verdes = std::exp(-0.5 * (z * z));
    const std::array<double, 3> mudo = {lab[0], lab[1] * (1 - 0.45 * verdes), lab[2] * (1 - 0.45 * verdes)};
    Ajuste a = aj(0.62, _hacia(235, 0.035), _hacia(230, 0.008), _hacia(70, 0.012), 0.6, 0.04, 1.0, 1.0);
    a.L = _curva_s(lab[0], 0.1, 0.5) * 0.97;
    return _ajustar(mudo, a);
}
std::array<double, 3> lab_bleach(const std::array<double, 3>& lab) {
    Ajuste a = aj(0.45, _hacia(220, 0.012), {0, 0}, {0, 0}, 0.2, 0.0, 1.0, 1.0);
    a.L = _curva_s(lab[0], 0.4, 0.52);
    return _ajustar(lab, a);
}
// The weights sum to 1, so greys keep their luminance, and the cube root turns it into Oklab
// lightness. Black ends at 0.01 and white at 0.995; the small fixed b gives a faint warm tone.
std::array<double, 3> lab_byn_rgb(double r, double g, double b) {
    const double y = 0.36 * _lin(r) + 0.56 * _lin(g) + 0.08 * _lin(b);
    double L = std::cbrt(y < 0 ? 0.0 : y);
    L = _curva_s(L, 0.22, 0.5) * 0.985 + 0.01;
    return {L, 0.0, 0.004};
}

template <typename F>
Colores por_pixel(const Colores& rgb, F fn) {
    Colores out(rgb.size());
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        const auto lab = a_oklab(rgb[i], rgb[i + 1], rgb[i + 2]);
        const auto r = fn(lab);
        const auto c = de_oklab(r[0], r[1], r[2]);
        out[i] = c[0], out[i + 1] = c[1], out[i + 2] = c[2];
    }
    return out;
}

}  // namespace

// The pivot maps to itself with slope 1 + fuerza there, and the cubic term bends the ends back.
// With strength 0.4 and pivot 0.52, 0.62 becomes about 0.659. A negative strength flattens
// contrast.
double _curva_s(double L, double fuerza, double pivote) {
    const double x = L - pivote;
    return recorta(pivote + (1 + fuerza) * x - 2.2 * fuerza * (x * x * x), 0.0, 1.0);
}

// Turns a hue angle and a chroma into an (a, b) offset: 220° and 0.01 give about (-0.0077,
// -0.0064).
std::array<double, 2> _hacia(double hue_deg, double sat) {
    const double h = hue_deg * (M_PI / 180.0);
    return {sat * std::cos(h), sat * std::sin(h)};
}

// Skin and zone weights come from the incoming lightness, not from a.L, so a look's curve does not
// shift which tint a pixel receives.
std::array<double, 3> _ajustar(const std::array<double, 3>& lab, const Ajuste& a) {
    const double p = _peso_piel(lab[0], lab[1], lab[2]);
    const auto w = _zonas(lab[0]);
    double Ln = a.L ? *a.L : lab[0];
    // Maps 0–1 onto lift–techo: with 0.05 and 0.965, an input of 0.5 becomes 0.5075.
    Ln = a.lift + Ln * (a.techo - a.lift);
    double s = a.sat * (w[0] * a.sat_sombras + w[1] + w[2] * a.sat_luces);
    // Pulls skin back toward its original saturation by at most 60% of a.piel. A mid-tone at 0.62
    // with piel 0.6 and full skin weight becomes 0.62 + 0.38 × 0.36 ≈ 0.757.
    s = s + (1 - s) * a.piel * p * 0.6;
    // Zone tints fade on skin by the full a.piel, more strongly than the saturation change does.
    const double k = 1 - a.piel * p;
    const double ta = (w[0] * a.sombras[0] + w[1] * a.medios[0] + w[2] * a.luces[0]) * k;
    const double tb = (w[0] * a.sombras[1] + w[1] * a.medios[1] + w[2] * a.luces[1]) * k;
    return {Ln, lab[1] * s + ta, lab[2] * s + tb};
}

Colores look_natural(const Colores& rgb) { return por_pixel(rgb, lab_natural); }
Colores look_pelicula_calida(const Colores& rgb) { return por_pixel(rgb, lab_pelicula); }
Colores look_teal_orange(const Colores& rgb) { return por_pixel(rgb, lab_teal); }
Colores look_pastel_boda(const Colores& rgb) { return por_pixel(rgb, lab_pastel); }
Colores look_dorado(const Colores& rgb) { return por_pixel(rgb, lab_dorado); }
Colores look_moody(const Colores& rgb) { return por_pixel(rgb, lab_moody); }
Colores look_bleach(const Colores& rgb) { return por_pixel(rgb, lab_bleach); }
// Has its own loop because lab_byn_rgb takes RGB, whereas por_pixel hands over Oklab.
Colores look_byn(const Colores& rgb) {
    Colores out(rgb.size());
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        const auto r = lab_byn_rgb(rgb[i], rgb[i + 1], rgb[i + 2]);
        const auto c = de_oklab(r[0], r[1], r[2]);
        out[i] = c[0], out[i + 1] = c[1], out[i + 2] = c[2];
    }
    return out;
}

// An unknown key returns the colour's plain Oklab value, meaning no look.
std::array<double, 3> look_lab(const std::string& clave, double r, double g, double b) {
    if (clave == "byn") return lab_byn_rgb(r, g, b);
    const auto lab = a_oklab(r, g, b);
    if (clave == "natural") return lab_natural(lab);
    if (clave == "pelicula") return lab_pelicula(lab);
    if (clave == "teal_orange") return lab_teal(lab);
    if (clave == "pastel") return lab_pastel(lab);
    if (clave == "dorado") return lab_dorado(lab);
    if (clave == "moody") return lab_moody(lab);
    if (clave == "bleach") return lab_bleach(lab);
    return lab;
}

const std::vector<Look>& LOOKS() {
    static const std::vector<Look> t = {
        {"natural", "Cine natural", "Limpio, con contraste suave y color contenido. Va bien con casi todo.", look_natural},
        {"pelicula", "Película cálida", "Como una copia de cine en película: luces cálidas, sombras algo verdosas y negros suaves.", look_pelicula_calida},
        {"teal_orange", "Teal & orange", "El look de las películas de acción y los tráileres: sombras azul verdoso y piel cálida.", look_teal_orange},
        {"pastel", "Pastel de boda", "Luminoso y suave, con poco contraste y tonos cremosos. Muy de boda actual.", look_pastel_boda},
        {"dorado", "Hora dorada", "Todo más cálido, como al atardecer, con la piel natural.", look_dorado},
        {"moody", "Íntimo (moody)", "Desaturado, sombras frías y verdes apagados. Para momentos emotivos.", look_moody},
        {"bleach", "Bleach bypass", "Mucho contraste y poco color. Dramático.", look_bleach},
        {"byn", "Blanco y negro", "Blanco y negro de cine con negros profundos y piel limpia.", look_byn},
    };
    return t;
}

const std::vector<std::pair<std::string, std::pair<std::string, FuncionColor>>>& LOOK_FN() {
    static const auto t = [] {
        std::vector<std::pair<std::string, std::pair<std::string, FuncionColor>>> m;
        for (const auto& l : LOOKS()) m.push_back({l.clave, {l.nombre, l.fn}});
        return m;
    }();
    return t;
}

// The pointer refers to the static table, which is built on first use and not changed afterwards,
// so it stays valid and must not be freed. Unknown keys give null.
const Look* buscar_look(const std::string& clave) {
    for (const auto& l : LOOKS())
        if (l.clave == clave) return &l;
    return nullptr;
}

}  // namespace color
