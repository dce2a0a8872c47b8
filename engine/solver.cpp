#include "engine/solver.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/format.h"
#include "base/numbers.h"

namespace engine {

namespace {

// Matches whose places for a clip lie this close agree (clock drift between devices moves them
// apart by less over an event; chance peaks lie at least half a second from the best).
constexpr double kSamePlace = 1.0;

// The solver's working groups: members in joining order per component key, start of every clip
// in its component's frame, and the component each clip belongs to.
struct Groups {
    std::map<int, std::vector<int>> comps;  // key -> members; keys ascend like clip order
    std::map<int, double> start;
    std::map<int, int> owner;
};

bool clash(const std::vector<Clip>& clips, const std::vector<std::pair<int, double>>& compA,
           const std::vector<std::pair<int, double>>& posB) {
    for (const auto& [m, pm] : posB) {
        const Clip& cm = clips[static_cast<size_t>(m)];
        if (!cm.explicit_device) continue;
        for (const auto& [a, pa] : compA) {
            const Clip& ca = clips[static_cast<size_t>(a)];
            if (!ca.explicit_device || ca.device != cm.device) continue;
            const double ov = std::min(pa + ca.duration(), pm + cm.duration()) - std::max(pa, pm);
            if (ov > SAME_DEVICE_TOL) return true;
        }
    }
    return false;
}

std::vector<std::pair<int, double>> members_at(const Groups& g, int key, double shift = 0.0) {
    std::vector<std::pair<int, double>> out;
    for (int id : g.comps.at(key)) out.emplace_back(id, g.start.at(id) + shift);
    return out;
}

// h:mm:ss of a time in seconds, to the nearest second.
std::string clock_text(double t) {
    const long s = static_cast<long>(base::round_half_even(std::max(0.0, t)));
    return base::format("%d:%02d:%02d", s / 3600, (s / 60) % 60, s % 60);
}

// The notice of a clip left unplaced between two places: on the timeline when its partner is
// placed, else in the partner's own time.
std::string two_places_notice(const std::vector<Clip>& clips, const Repeat& rp, const Solution& sol) {
    const int partner = rp.clip == rp.b ? rp.a : rp.b;
    const Clip& c = clips[static_cast<size_t>(rp.clip)];
    const Clip& p = clips[static_cast<size_t>(partner)];
    const bool placed = sol.synced.count(partner) > 0;
    const double base_t = placed ? sol.positions.at(partner) : 0.0;
    std::string at[2];
    for (int i = 0; i < 2; ++i) at[i] = clock_text(base_t + (rp.clip == rp.b ? rp.off[i] : -rp.off[i]));
    const std::string where =
        placed ? base::format("en la secuencia a %s o a %s", at[0], at[1])
               : base::format("en «%s» a %s o a %s", p.name, at[0], at[1]);
    return base::format("«%s» podría ir en dos sitios (%s): su sonido se oye dos veces, como la misma música "
                        "sonando dos veces, y no tiene otro sonido que lo decida. Se ha dejado sin colocar: "
                        "colócalo a ojo.",
                        c.name, where);
}

}  // namespace

std::string name_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size() && i < 8; ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    if (names.size() > 8) out += "…";
    return out;
}

Solution solve_timeline(const std::vector<Clip>& clips, const std::vector<Edge>& edges,
                        const std::vector<std::pair<std::string, std::string>>& duplicados,
                        const std::vector<std::string>& descartados, const PlaceFn& place,
                        const std::vector<Repeat>& repeats) {
    auto dur = [&](int id) { return clips[static_cast<size_t>(id)].duration(); };
    Groups g;
    Solution sol;
    for (const Clip& c : clips) {
        g.comps[c.id] = {c.id};
        g.start[c.id] = 0.0;
        g.owner[c.id] = c.id;
        sol.conf[c.id] = 0.0;
    }
    int rejected = 0, inconsistent = 0;
    // Clips joined by a match whose offset could not be refined on the audio.
    std::set<int> weakly;

    // Clips whose sound is heard twice in a partner: the chosen places join them first, their
    // other matches (which may rest on the repeated sound alone) only afterwards, so those can
    // no longer move them; a clip whose place stays in doubt is joined by none.
    std::set<int> doubtful, decided;
    for (const Repeat& rp : repeats) (rp.chosen >= 0 ? decided : doubtful).insert(rp.clip);
    for (int id : decided) doubtful.erase(id);
    auto later = [&](const Edge& e) { return !e.r.repeat && (decided.count(e.a) || decided.count(e.b)); };
    std::vector<size_t> order;
    for (size_t i = 0; i < edges.size(); ++i)
        if (!doubtful.count(edges[i].a) && !doubtful.count(edges[i].b)) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        const bool lx = later(edges[x]), ly = later(edges[y]);
        if (lx != ly) return ly;
        return edges[x].r.z > edges[y].r.z;
    });

    // The matches that weigh in when two groups are joined: all in the solving order but those
    // that only come after a place chosen between two playings.
    std::vector<char> evidence(edges.size(), 0);
    for (size_t ei : order) evidence[ei] = !later(edges[ei]);
    // The shift of group B onto group A's frame that a match between them implies; none for a
    // match that does not join these two groups.
    auto implied = [&](const Edge& f, int A, int B) -> std::optional<double> {
        const int oa = g.owner.at(f.a), ob = g.owner.at(f.b);
        if (oa == A && ob == B) return g.start.at(f.a) + f.r.off - g.start.at(f.b);
        if (oa == B && ob == A) return g.start.at(f.b) - f.r.off - g.start.at(f.a);
        return std::nullopt;
    };

    for (size_t ei : order) {
        const Edge& e = edges[ei];
        const int i = e.a, j = e.b;
        const double off = e.r.off;
        const int A = g.owner.at(i), B = g.owner.at(j);
        if (A == B) {
            const double resid = g.start.at(j) - g.start.at(i) - off;
            if (std::abs(resid) > 0.12) ++inconsistent;
            continue;
        }
        const double shift = g.start.at(i) + off - g.start.at(j);
        // One match (a chance peak where a clip holds little but room tone) can score above each
        // of several that agree on another place for the same two groups: the weight of the
        // matches agreeing with each place (their scores summed) decides, not the first one met.
        if (!e.r.repeat && evidence[ei]) {
            std::vector<std::pair<double, double>> shifts;
            for (size_t fi = 0; fi < edges.size(); ++fi)
                if (evidence[fi])
                    if (const std::optional<double> s = implied(edges[fi], A, B)) shifts.emplace_back(*s, edges[fi].r.z);
            auto weight = [&](double at) {
                double w = 0.0;
                for (const auto& [s, z] : shifts)
                    if (std::abs(s - at) <= kSamePlace) w += z;
                return w;
            };
            const double mine = weight(shift);
            bool outweighed = false;
            for (const auto& sz : shifts)
                if (std::abs(sz.first - shift) > kSamePlace && weight(sz.first) > mine) outweighed = true;
            if (outweighed) {
                ++inconsistent;
                continue;
            }
        }
        const auto newpos = members_at(g, B, shift);
        if (!clash(clips, members_at(g, A), newpos)) {
            // The smaller side is the one whose place rests on the rough offset.
            if (e.r.weak)
                for (int id : g.comps.at(g.comps.at(B).size() <= g.comps.at(A).size() ? B : A)) weakly.insert(id);
            for (const auto& [id, s] : newpos) {
                g.comps[A].push_back(id);
                g.start[id] = s;
                g.owner[id] = A;
            }
            g.comps.erase(B);
            sol.conf[i] = std::max(sol.conf[i], e.r.z);
            sol.conf[j] = std::max(sol.conf[j], e.r.z);
            continue;
        }
        const bool small_is_B = g.comps.at(B).size() <= g.comps.at(A).size();
        const int small = small_is_B ? B : A;
        const int big = small_is_B ? A : B;
        const int node = small_is_B ? j : i;
        const double pos = small_is_B ? g.start.at(i) + off : g.start.at(j) - off;
        if (g.comps.at(small).size() > 1 && !clash(clips, members_at(g, big), {{node, pos}})) {
            auto& sm = g.comps[small];
            sm.erase(std::find(sm.begin(), sm.end(), node));
            g.comps[big].push_back(node);
            g.start[node] = pos;
            g.owner[node] = big;
            sol.conf[node] = std::max(sol.conf[node], e.r.z);
            if (e.r.weak) weakly.insert(node);
        } else {
            ++rejected;
        }
    }

    // Components: several clips first, then longer total duration first; ties keep key order.
    std::vector<int> keys;
    for (const auto& kv : g.comps) keys.push_back(kv.first);
    auto total = [&](int key) {
        double t = 0.0;
        for (int id : g.comps.at(key)) t += dur(id);
        return t;
    };
    std::stable_sort(keys.begin(), keys.end(), [&](int x, int y) {
        const bool mx = g.comps.at(x).size() > 1, my = g.comps.at(y).size() > 1;
        if (mx != my) return mx;
        return total(x) > total(y);
    });
    const bool has_main = !keys.empty() && g.comps.at(keys[0]).size() > 1;

    if (has_main) {
        double mn = 0.0;
        bool first = true;
        for (int id : g.comps.at(keys[0])) {
            mn = first ? g.start.at(id) : std::min(mn, g.start.at(id));
            first = false;
        }
        for (int id : g.comps.at(keys[0])) {
            sol.positions[id] = g.start.at(id) - mn;
            sol.synced.insert(id);
        }
    }
    std::vector<Component> rest;
    for (size_t k = has_main ? 1 : 0; k < keys.size(); ++k) rest.push_back(members_at(g, keys[k]));
    std::set<int> refined;
    if (has_main && place)
        rest = place(rest, Placement{sol.positions, sol.synced, sol.approx, refined, sol.conf});

    if (rest.empty()) {
        sol.unsynced_start = std::nullopt;
    } else {
        double t_end = 0.0;
        for (const auto& [id, p] : sol.positions) t_end = std::max(t_end, p + dur(id));
        double cursor = has_main ? t_end + 10.0 : 0.0;
        sol.unsynced_start = cursor;
        auto key_of = [&](int id) {
            const Clip& c = clips[static_cast<size_t>(id)];
            return std::make_pair(c.info.created.empty() ? std::string("~") : c.info.created, c.rel);
        };
        auto min_key = [&](const Component& comp) {
            auto best = key_of(comp[0].first);
            for (const auto& e : comp) best = std::min(best, key_of(e.first));
            return best;
        };
        std::stable_sort(rest.begin(), rest.end(),
                         [&](const Component& x, const Component& y) { return min_key(x) < min_key(y); });
        for (const Component& comp : rest) {
            double mn = comp[0].second;
            for (const auto& e : comp) mn = std::min(mn, e.second);
            double end = cursor;
            bool first = true;
            for (const auto& [id, s] : comp) {
                const double p = cursor + (s - mn);
                sol.positions[id] = p;
                end = first ? p + dur(id) : std::max(end, p + dur(id));
                first = false;
            }
            cursor = end + 2.0;
        }
    }
    sol.n_unsynced = static_cast<int>(clips.size()) - static_cast<int>(sol.synced.size());

    auto& w = sol.warnings;
    if (!descartados.empty())
        w.push_back("Archivo(s) que no se han podido leer como vídeo o audio y se han dejado fuera: " +
                    name_list(descartados) + ".");
    if (inconsistent > 0)
        w.push_back(base::format("Se ignoraron %d coincidencia(s) que no encajaban con el resto (pasa si suena "
                                 "la misma canción dos veces). Revisa a ojo los clips de música.",
                                 inconsistent));
    if (rejected > 0)
        w.push_back(base::format("Se descartaron %d coincidencia(s) dudosas porque hacían solapar clips de la "
                                 "misma cámara.",
                                 rejected));
    std::vector<std::string> damaged, silent;
    for (const Clip& c : clips) {
        if (c.danado) damaged.push_back(c.name);
        if (!c.has_audio() || !c.fp) silent.push_back(c.name);
    }
    if (!damaged.empty())
        w.push_back("Archivo(s) con partes dañadas o cortadas (se ha aprovechado el audio que se podía leer): " +
                    name_list(damaged) + ". Revísalos en el editor.");
    for (const auto& [first, copy] : duplicados)
        w.push_back("«" + copy + "» es una copia idéntica de «" + first + "»: sobra uno de los dos.");
    if (!silent.empty()) w.push_back("Sin audio utilizable (van al final): " + name_list(silent));
    std::vector<std::string> rough;
    for (int id : weakly)
        if (sol.synced.count(id) && !sol.approx.count(id)) rough.push_back(clips[static_cast<size_t>(id)].name);
    if (!rough.empty())
        w.push_back("Revisa a ojo la posición de " + name_list(rough) +
                    ": su sonido llega débil o con mucho eco y no se ha podido afinar (puede estar desplazado unas "
                    "centésimas de segundo).");
    for (int id : doubtful) {
        if (sol.synced.count(id)) continue;
        // Places on the timeline when a partner of the clip is placed; else in a partner's time.
        const Repeat* named = nullptr;
        for (const Repeat& rp : repeats) {
            if (rp.clip != id) continue;
            const bool placed = sol.synced.count(rp.clip == rp.b ? rp.a : rp.b) > 0;
            if (!named || (placed && !sol.synced.count(named->clip == named->b ? named->a : named->b))) named = &rp;
        }
        if (named) w.push_back(two_places_notice(clips, *named, sol));
    }
    if (!refined.empty())
        w.push_back(base::format("%d clip(s) se han encontrado buscando su audio cerca de la hora de la cámara.",
                                 refined.size()));
    if (!sol.approx.empty())
        w.push_back(base::format("%d clip(s) no tienen sonido en común con nadie y se han colocado por la hora "
                                 "de la cámara (morados, precisión aprox. ±1 s): ajústalos a ojo si hace falta.",
                                 sol.approx.size()));
    return sol;
}

}  // namespace engine
