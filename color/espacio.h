// Colour spaces of the colour module: the sRGB transfer curves, Oklab and back, the in-memory
// image and colour-array forms every colour operation exchanges, and the cancel check.
#pragma once
#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace base { class Event; }

namespace color {

// An RGB image: float32 values h × w × 3 (R, G, B), each the 8-bit sRGB code divided by 255.
struct Imagen {
    int h = 0, w = 0;
    std::vector<float> px;
    Imagen() = default;
    Imagen(int h_, int w_, float fill = 0.0f) : h(h_), w(w_), px(size_t(h_) * w_ * 3, fill) {}
    float* fila(int y) { return px.data() + size_t(y) * w * 3; }
    const float* fila(int y) const { return px.data() + size_t(y) * w * 3; }
    size_t pixeles() const { return size_t(h) * w; }
};

// A colour array: N colours of three doubles each, stored one after the other.
using Colores = std::vector<double>;
// A colour function: every output colour depends only on the input colour at the same place.
using FuncionColor = std::function<Colores(const Colores&)>;

using Matriz = std::array<std::array<double, 3>, 3>;
// Linear sRGB -> LMS and cube-rooted LMS -> Lab (the published Oklab pair), and their inverses
// computed once at load time, so there and back are exact inverses of the stored pair.
extern const Matriz M1, M2;
extern const Matriz M1i, M2i;

// The colour module's cancel: the tool slot ends the job as cancelled.
class Cancelado : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

// sRGB code value -> linear light (clipped to 0–1 first); float32 inputs are computed in float32.
double _lin(double c);
float _lin(float c);
// Linear light -> sRGB code value in 0–1 (clipped to 0–1 first; NaN passes through).
double _gam(double c);

// One colour to Oklab (L, a, b) and back; de_oklab clips each channel and turns NaN into 0.
std::array<double, 3> a_oklab(double r, double g, double b);
std::array<double, 3> a_oklab_lineal(double lr, double lg, double lb);  // input already linear
std::array<double, 3> de_oklab(double L, double a, double b);
// Whole arrays (N × 3); the float overload linearises in float32 like frames need.
Colores a_oklab(const Colores& rgb);
Colores a_oklab(const float* rgb, size_t n);
Colores de_oklab(const Colores& lab);

// Raises Cancelado when cancel is given and set; otherwise does nothing.
void _chk(const base::Event* cancel);

}  // namespace color
