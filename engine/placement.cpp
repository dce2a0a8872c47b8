/*
 * Places components of clips on the timeline from their recording times, shifting each component
 * as a whole. A start is predicted from placed clips of the same lane, checked against the sound
 * of placed clips in other lanes, and rejected if it causes a clash or a negative start. Results
 * are written through the references in Placement, so a component placed early can serve as anchor
 * and sound reference for later ones, and the order of rest matters. Clip ids double as indexes
 * into clips.
 */
#include "engine/placement.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/align.h"
#include "engine/compare.h"

namespace engine {

namespace {

Component shifted(const Component& comp, double shift) {
    Component out;
    out.reserve(comp.size());
    for (const auto& [id, s] : comp) out.emplace_back(id, s + shift);
    return out;
}

double start_of(const Component& comp, int id) {
    for (const auto& [k, s] : comp)
        if (k == id) return s;
    // An absent id gives the same answer as a real start at 0, so callers pass only ids taken from
    // the component.
    return 0.0;
}

}  // namespace

bool clashes(const Component& newpos, const std::map<int, double>& positions, const std::vector<Clip>& clips) {
    for (const auto& [m, pm] : newpos) {
        const Clip& cm = clips.at(static_cast<size_t>(m));
        for (const auto& [a, pa] : positions) {
            bool inside = false;
            for (const auto& e : newpos)
                if (e.first == a) inside = true;
            // The old positions of clips that are themselves being moved must not block the move.
            if (inside) continue;
            const Clip& ca = clips.at(static_cast<size_t>(a));
            if (ca.group != cm.group) continue;
            // Negative when the clips are apart. A clip at 0..10 and one starting at 9.5 share 0.5
            // s, which is tolerated; starting at 8.5 they share 1.5 s and clash.
            const double ov = std::min(pa + ca.duration(), pm + cm.duration()) - std::max(pa, pm);
            if (ov > SAME_DEVICE_TOL) return true;
        }
    }
    return false;
}

std::vector<Hit> agreeing_hits(std::vector<Hit> hits, const std::vector<Clip>& clips) {
    std::vector<Hit> agree;
    if (hits.empty()) return agree;
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& x, const Hit& y) { return x.z > y.z; });
    if (hits[0].z >= 9.0 && hits[0].ratio >= 1.4) {
        agree.push_back(hits[0]);
        return agree;
    }
    for (const Hit& i : hits) {
        std::vector<Hit> grp;
        std::set<std::string> groups;
        for (const Hit& h : hits) {
            // The window is centred on hit i, so two members of a set can lie up to 0.12 s apart.
            if (std::abs(h.start - i.start) <= 0.06 && h.z >= 4.0) {
                grp.push_back(h);
                groups.insert(clips.at(static_cast<size_t>(h.partner)).group);
            }
        }
        // The strict comparison keeps the earlier set on a tie, the one built around the higher z.
        // Sets are filled in z order, so their first element is their best hit.
        if (groups.size() >= 2 && grp.size() > agree.size()) agree = grp;
    }
    return agree;
}

std::optional<std::pair<double, double>> refine_near(const std::vector<Clip>& clips, const Clip& c,
                                                     double pred, const std::map<int, double>& positions,
                                                     const std::set<int>& synced, double win) {
    if (!c.fp) return std::nullopt;
    std::vector<Hit> hits;
    for (int a : synced) {
        const Clip& r = clips.at(static_cast<size_t>(a));
        if (r.group == c.group || !r.fp) continue;
        const double pa = positions.at(a);
        const double ov = std::min(pa + r.duration(), pred + c.duration()) - std::max(pa, pred);
        if (ov < 5.0) continue;
        const std::optional<LocalPeak> res = local_peak(view_of(*r.fp), view_of(*c.fp), pred - pa, win);
        if (!res) continue;
        // The offset is relative to the start of r; adding pa puts hits from different partners on
        // the same timeline, where their starts can be compared.
        hits.push_back({pa + res->off, res->z, res->ratio, a});
    }
    const std::vector<Hit> agree = agreeing_hits(std::move(hits), clips);
    if (agree.empty()) return std::nullopt;
    double pos = 0.0;
    double zbest = agree[0].z;
    for (const Hit& h : agree) {
        pos += h.start;
        zbest = std::max(zbest, h.z);
    }
    pos /= static_cast<double>(agree.size());
    const Clip& ref = clips.at(static_cast<size_t>(agree[0].partner));
    if (c.raw && ref.raw) {
        const double pref = positions.at(ref.id);
        const double guess = pos - pref;
        const double fine = refine(source_of(*ref.raw), source_of(*c.raw), guess).first;
        // The fine measurement uses only the best hit's partner and replaces the average only when
        // it moves it by less than 0.05 s; otherwise the average stands.
        if (std::abs(fine - guess) < 0.05) pos = pref + fine;
    }
    return std::make_pair(pos, zbest);
}

std::vector<Component> place_by_time(const std::vector<Clip>& clips, const std::vector<Component>& rest,
                                     Placement out) {
    std::vector<Component> left;
    for (const Component& comp : rest) {
        std::vector<size_t> order(comp.size());
        std::iota(order.begin(), order.end(), 0);
        // Members are tried by ascending rel through indexes, so comp keeps its own order if it is
        // returned unplaced.
        std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
            return clips.at(static_cast<size_t>(comp[x].first)).rel < clips.at(static_cast<size_t>(comp[y].first)).rel;
        });
        bool placed = false;
        for (size_t oi : order) {
            const int m = comp[oi].first;
            const Clip& c = clips.at(static_cast<size_t>(m));
            if (!c.ts) continue;
            std::vector<std::pair<double, double>> anchors;
            for (int a : out.synced) {
                const Clip& ca = clips.at(static_cast<size_t>(a));
                if (ca.group != c.group || !ca.ts) continue;
                // Each anchor holds a recording time and the offset that turns camera time into
                // timeline time.
                anchors.emplace_back(*ca.ts, out.positions.at(a) - *ca.ts);
            }
            if (anchors.empty()) continue;
            std::vector<double> offs;
            for (const auto& an : anchors) offs.push_back(an.second);
            const double med = median_inplace(offs);
            std::vector<std::pair<double, double>> kept;
            // Drops anchors whose offset strays from the rest: of 100, 101 and 160 the median is
            // 101, and 160 is left out.
            for (const auto& an : anchors)
                if (std::abs(an.second - med) < 5.0) kept.push_back(an);
            if (kept.empty()) continue;
            std::optional<std::pair<double, double>> before, after;
            for (const auto& an : kept) {
                if (an.first <= *c.ts) {
                    if (!before || an > *before) before = an;
                } else {
                    if (!after || an < *after) after = an;
                }
            }
            // kept is not empty, so at least one side is set. With offsets 10 before and 12 after,
            // a clip recorded at 500 is predicted at 511; with one side only, that side's offset
            // is used.
            double pred;
            if (before && after) pred = *c.ts + (before->second + after->second) / 2.0;
            else pred = *c.ts + (before ? before->second : after->second);

            const double start_m = start_of(comp, m);
            double shift = pred - start_m;
            Component newpos = shifted(comp, shift);
            const auto best = refine_near(clips, c, start_of(newpos, m), out.positions, out.synced);
            if (best) {
                // The sound result is an absolute start for m, so its distance from the prediction
                // is added to the shift of the whole component.
                shift += best->first - start_of(newpos, m);
                newpos = shifted(comp, shift);
            }
            // No clip of the group may start before the timeline's origin: a negative start
            // would become a negative frame in the timelines.
            bool negative = false;
            for (const auto& e : newpos)
                if (e.second < 0.0) negative = true;
            // This rejects only the prediction made from m; the next member may lead to a
            // different shift that fits.
            if (negative || clashes(newpos, out.positions, clips)) continue;
            for (const auto& [id, s] : newpos) {
                out.positions[id] = s;
                out.synced.insert(id);
                // All members take the outcome measured on m, since they move together; a higher
                // confidence already stored is kept.
                if (best) {
                    out.refined.insert(id);
                    auto it = out.conf.find(id);
                    const double cur = it == out.conf.end() ? 0.0 : it->second;
                    out.conf[id] = std::max(cur, best->second);
                } else {
                    out.approx.insert(id);
                }
            }
            placed = true;
            break;
        }
        if (!placed) left.push_back(comp);
    }
    return left;
}

}  // namespace engine
