#include "music/tramos.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/numbers.h"
#include "music/pulso.h"
#include "music/senal.h"

namespace music {

std::vector<Tramo> unir_ventanas(const std::vector<Ventana>& ventanas, double umbral) {
    std::vector<Tramo> out;
    for (const Ventana& v : ventanas) {
        if (!(v.prob >= umbral)) continue;
        if (!out.empty() && v.ini <= out.back().fin) {
            out.back().fin = v.fin;
            out.back().prob = std::max(out.back().prob, v.prob);
        } else {
            out.push_back(Tramo{v.ini, v.fin, v.prob});
        }
    }
    return out;
}

std::vector<Tramo> tramos_musica(const audio::Samples& x, double sr, double ventana, double umbral) {
    const Mono mono = mono22(x, sr);
    const Onsets o = onsets(mono.m, mono.sr);
    const int64_t W64 = base::trunc_int(ventana * o.fps);
    if (W64 / 2 <= 0) throw std::invalid_argument("ventana de análisis demasiado corta");
    const size_t W = static_cast<size_t>(W64), paso = W / 2;
    const size_t T = o.env.size();

    std::vector<size_t> banda;
    for (size_t j = 0; j < o.f.size(); ++j)
        if (o.f[j] > 80.0 && o.f[j] < 4000.0) banda.push_back(j);

    std::vector<Ventana> ventanas;
    const size_t limite = std::max<size_t>(1, T >= W ? T - W + 1 : 0);
    for (size_t s = 0; s < limite; s += paso) {
        const size_t e_fin = std::min(T, s + W);
        if (e_fin - s < paso) break;
        const std::vector<double> e(o.env.begin() + static_cast<std::ptrdiff_t>(s),
                                    o.env.begin() + static_cast<std::ptrdiff_t>(e_fin));
        const double pulso = base::clip(tempo(e, o.fps).confianza / 6.0, 0.0, 1.0);

        double suma = 0.0;
        size_t pares = 0;
        for (size_t t = s; t + 1 < e_fin; ++t) {
            const float* a = o.M.row(t);
            const float* b = o.M.row(t + 1);
            double ab = 0.0, aa = 0.0, bb = 0.0;
            for (size_t j : banda) {
                const double va = a[j], vb = b[j];
                ab += va * vb;
                aa += va * va;
                bb += vb * vb;
            }
            suma += ab / (std::sqrt(aa) * std::sqrt(bb) + 1e-9);
            ++pares;
        }
        const double sim = pares ? suma / static_cast<double>(pares) : 0.0;
        const double tonal = base::clip((sim - 0.6) / 0.3, 0.0, 1.0);
        const double p = 0.55 * pulso + 0.45 * tonal;
        ventanas.push_back(Ventana{static_cast<double>(s) / o.fps, static_cast<double>(s + W) / o.fps,
                                   base::round_to(p, 2)});
    }
    return unir_ventanas(ventanas, umbral);
}

}  // namespace music
