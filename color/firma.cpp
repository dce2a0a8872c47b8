/*
 * Thins a frame list by skipping frames whose mean value is below 0.06 or above 0.92, then
 * comparing each remaining frame's point samples with those of the frames already kept, so the
 * first of a group of similar frames survives.
 */
#include "color/firma.h"

#include <cmath>

#include "base/numbers.h"

namespace color {

std::vector<float> _firma(const Imagen& f) {
    const auto filas = base::linspace(0, f.h - 1, 8);
    const auto cols = base::linspace(0, f.w - 1, 8);
    std::vector<float> s;
    s.reserve(192);
    for (double yi : filas)
        for (double xi : cols) {
            const float* p = f.fila(int(yi)) + size_t(int(xi)) * 3;
            s.insert(s.end(), p, p + 3);
        }
    return s;
}

std::vector<Imagen> distintos(const std::vector<Imagen>& frames, double umbral) {
    std::vector<Imagen> kept;
    std::vector<std::vector<float>> firmas;
    for (const auto& f : frames) {
        double suma = 0;
        for (float v : f.px) suma += v;
        const double m = f.px.empty() ? 0.0 : suma / double(f.px.size());
        if (m < 0.06 || m > 0.92) continue;
        auto s = _firma(f);
        bool repetido = false;
        for (const auto& t : firmas) {
            double d = 0;
            for (int i = 0; i < 192; ++i) d += std::fabs(double(s[i]) - double(t[i]));
            // The mean is over the 192 values of a signature; at the default threshold a summed
            // difference below 6.72 marks a repeat.
            if (d / 192.0 < umbral) { repetido = true; break; }
        }
        if (repetido) continue;
        kept.push_back(f);
        firmas.push_back(std::move(s));
    }
    if (kept.empty()) return frames;
    return kept;
}

}  // namespace color
