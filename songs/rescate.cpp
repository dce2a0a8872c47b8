/*
 * Proposes extra snippets next to those of long sources that were not recognised. It first gathers
 * the clock times of recognised songs and the starts already heard per source, then filters each
 * neighbour against both and caps the result per source.
 */
#include "songs/rescate.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/numbers.h"

namespace songs {

std::vector<json> rescate(const std::vector<FuenteCancion>& fuentes, const std::vector<json>& hechos,
                          int max_por_archivo) {
    std::vector<double> con_cancion;
    std::map<int64_t, std::set<double>> oidos;
    for (const auto& h : hechos) {
        auto r = real(h, "reloj");
        if (reconocido(h) && r) con_cancion.push_back(*r);
        // Starts are compared as whole seconds, so 23.6 and 24.0 count as the same moment.
        oidos[h.at("fuente").get<int64_t>()].insert(base::round_half_even(h.at("ss").get<double>()));
    }
    std::vector<json> out;
    for (size_t i = 0; i < fuentes.size(); ++i) {
        const auto& f = fuentes[i];
        if (f.duracion <= LARGO_S) continue;
        std::vector<const json*> sin;
        for (const auto& h : hechos)
            if (h.at("fuente").get<int64_t>() == static_cast<int64_t>(i) && !reconocido(h)) sin.push_back(&h);
        std::stable_sort(sin.begin(), sin.end(), [](const json* a, const json* b) {
            return a->at("ss").get<double>() < b->at("ss").get<double>();
        });
        const auto ini = inicio_de(f);
        // A reference, so accepted candidates also count as heard: unrecognised snippets at 0 and
        // 24 both propose 12, which is added once.
        auto& mios = oidos[static_cast<int64_t>(i)];
        std::vector<json> cand;
        for (const json* h : sin) {
            const double ss = h->at("ss").get<double>();
            for (double o : {ss - FRAG_S, ss + FRAG_S}) {
                if (o < 0 || o > f.duracion - FRAG_S) continue;
                const double r = base::round_half_even(o);
                if (mios.count(r)) continue;
                std::optional<double> reloj;
                // Without a clock start, closeness to a song cannot be tested and the candidate
                // stays.
                if (ini) {
                    reloj = *ini + o;
                    bool cerca = std::any_of(con_cancion.begin(), con_cancion.end(),
                                             [&](double m) { return std::fabs(*reloj - m) < 30; });
                    if (cerca) continue;
                }
                json e = json::object();
                e["fuente"] = static_cast<int64_t>(i);
                e["ss"] = o;
                e["dur"] = FRAG_S;
                e["reloj"] = reloj ? json(*reloj) : json();
                e["rescate"] = true;
                cand.push_back(std::move(e));
                mios.insert(r);
            }
        }
        // With the default of 8, a 600-s source keeps 8 candidates and a 3600-s one 30; the cap
        // favours those around the earliest snippets.
        const size_t tope = static_cast<size_t>(std::max<int64_t>(max_por_archivo, base::trunc_int(f.duracion / 120)));
        for (size_t k = 0; k < cand.size() && k < tope; ++k) out.push_back(std::move(cand[k]));
    }
    return out;
}

}  // namespace songs
