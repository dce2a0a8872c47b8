// The eight built-in looks: ready-made grades built in Oklab from a soft S curve, a zone grade
// gentle on skin and hue-direction tints, with the table of their keys, names and descriptions.
#pragma once
#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "color/espacio.h"

namespace color {

struct Look {
    std::string clave, nombre, descripcion;
    FuncionColor fn;
};

// The looks in the order the page and the looks folder list them; "natural" first (default).
const std::vector<Look>& LOOKS();
// Key -> (display name, function), in table order.
const std::vector<std::pair<std::string, std::pair<std::string, FuncionColor>>>& LOOK_FN();
// The look of a key, or none for a key not in the table.
const Look* buscar_look(const std::string& clave);

// S-shaped lightness curve through (pivote, pivote) with slope 1 + fuerza there, clipped to 0–1.
double _curva_s(double L, double fuerza = 0.15, double pivote = 0.55);
// The Oklab (a, b) of a hue direction in degrees with intensity sat.
std::array<double, 2> _hacia(double hue_deg, double sat);

struct Ajuste {
    std::optional<double> L;   // new lightness (the pixel's own when none)
    double sat = 1.0;
    std::array<double, 2> sombras{0, 0}, medios{0, 0}, luces{0, 0};
    double piel = 0.7, lift = 0.0, techo = 1.0, sat_luces = 1.0, sat_sombras = 1.0;
};
// Zone grade of one Oklab colour: lightness range, saturation and zone tints, softened on skin.
std::array<double, 3> _ajustar(const std::array<double, 3>& lab, const Ajuste& aj);

Colores look_natural(const Colores& rgb);
Colores look_pelicula_calida(const Colores& rgb);
Colores look_teal_orange(const Colores& rgb);
Colores look_pastel_boda(const Colores& rgb);
Colores look_dorado(const Colores& rgb);
Colores look_moody(const Colores& rgb);
Colores look_bleach(const Colores& rgb);
Colores look_byn(const Colores& rgb);

// Oklab colour of a look before the conversion back (for one RGB colour); for tests and checks.
std::array<double, 3> look_lab(const std::string& clave, double r, double g, double b);

}  // namespace color
