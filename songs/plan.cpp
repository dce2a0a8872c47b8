/*
 * Chooses the snippets to hear from durations and start times alone. planificar first collects the
 * clock spans of the short sources, then walks all sources, takes starts from _offsets and drops
 * those of long recordings that a short clip already covers.
 */
#include "songs/plan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace songs {

std::vector<double> _offsets(double d, double paso) {
    if (d <= FRAG_S + 4) return {std::max(0.0, (d - FRAG_S) / 2)};
    const double fin = d - FRAG_S;
    std::vector<double> o;
    const auto n = static_cast<long>(std::ceil(fin / paso));
    for (long i = 0; i < n; ++i) o.push_back(static_cast<double>(i) * paso);
    // The last start is added only if it gains at least 1.5 s. With 12-s snippets and step 12, 40
    // s gives 0, 12, 24, 28, while 25 s gives 0, 12.
    if (o.empty() || fin - o.back() >= 1.5) o.push_back(fin);
    return o;
}

std::vector<json> planificar(const std::vector<FuenteCancion>& fuentes) {
    std::vector<std::pair<double, double>> tramos;
    for (const auto& f : fuentes) {
        auto ini = inicio_de(f);
        if (f.duracion <= LARGO_S && ini) tramos.emplace_back(*ini, *ini + f.duracion);
    }
    std::sort(tramos.begin(), tramos.end());
    auto cubierto = [&](double t) {
        // The infinite second value makes a clip that starts exactly at t count as a candidate.
        auto it = std::upper_bound(tramos.begin(), tramos.end(),
                                   std::make_pair(t, std::numeric_limits<double>::infinity()));
        const long k = static_cast<long>(it - tramos.begin()) - 1;
        if (k < 0) return false;
        // Tries only the four latest-starting clips; the whole snippet must fit inside one of
        // them.
        for (long j = std::max(0L, k - 3); j <= k; ++j)
            if (tramos[j].first <= t && t <= tramos[j].second - FRAG_S) return true;
        return false;
    };
    std::vector<json> plan;
    for (size_t i = 0; i < fuentes.size(); ++i) {
        const auto& f = fuentes[i];
        const double d = f.duracion;
        if (d < 6) continue;
        const bool largo = d > LARGO_S;
        const auto ini = inicio_de(f);
        for (double o : _offsets(d, largo ? PASO_S : FRAG_S)) {
            json reloj = ini ? json(*ini + o) : json();
            if (largo && ini && cubierto(*ini + o)) continue;
            json e = json::object();
            e["fuente"] = static_cast<int64_t>(i);
            e["ss"] = o;
            e["dur"] = std::min(FRAG_S, d);
            e["reloj"] = reloj;
            plan.push_back(std::move(e));
        }
    }
    return plan;
}

}  // namespace songs
