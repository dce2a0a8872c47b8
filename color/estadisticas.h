// Colour statistics of a film, a reference or a pixel set in Oklab (lightness sample, zone tints
// and saturations with skin left out), and the per-pixel skin, zone and lightness-curve tools.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "color/espacio.h"

namespace color {

// Zone order everywhere: 0 shadows, 1 mid-tones, 2 highlights.
struct EstadisticasColor {
    std::vector<double> L;                        // lightness sample (only its quantiles matter)
    std::array<std::array<double, 2>, 3> tinte{};  // weighted mean Oklab (a, b) per zone
    std::array<double, 3> sat{};                   // weighted mean Oklab chroma per zone
    std::optional<std::array<double, 3>> peso;     // share of non-skin material per zone
};

// Lightness of a neutral image at the probabilities k/64, k = 0 … 64.
extern const std::array<double, 65> NEUTRO_L;

// A pixel set (N × 3 float32) of the frames joined in order; above max_px rows, max_px distinct
// rows drawn uniformly with a generator seeded with 1 on every call.
std::vector<float> _pixeles(const std::vector<Imagen>& frames, size_t max_px = 400000);
// Skin weight 0–1 of one Oklab colour (a moderate orange hue, mid lightness).
double _peso_piel(double L, double a, double b);
// Shadow, mid-tone and highlight weights of a lightness (summing to 1 within 1e-9).
std::array<double, 3> _zonas(double L);
// Reference-matched lightness curve: (grid k/255, curve) of 256 values each, from the own
// lightness sample Lt toward Lr (each at least one value), smooth and non-decreasing.
std::pair<std::vector<double>, std::vector<double>> _curva_L(const std::vector<double>& Lt,
                                                             const std::vector<double>& Lr,
                                                             int n = 64);
// Statistics of a pixel set (N × 3 float32); pesos adds "peso".
EstadisticasColor analizar(const std::vector<float>& px, bool pesos = false);
// Statistics of a list of frames (at least one): distinct frames, then per-frame medians (three
// or more frames) or one pooled set (fewer).
EstadisticasColor analizar_fotogramas(const std::vector<Imagen>& frames);
// The neutral record that stands in for a film that was not given.
EstadisticasColor neutro();

// Linear-interpolated quantile at q of an already sorted sample (q·(n−1)).
double cuantil_ordenado(const std::vector<double>& orden, double q);

}  // namespace color
