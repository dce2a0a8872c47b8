// Mixer state: cleaning what the page sends, the volume curves and the per-instant gains.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio/mezcla.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/text.h"

namespace audio {

namespace {

// Counts the entries received, including those dropped later as unreadable.
constexpr size_t MAX_PUNTOS = 5000;
// Applied to the track volume and to each point separately, so their sum can reach 24 dB, which is
// the ceiling used in ganancia.
constexpr double MIN_DB = -60.0, MAX_DB = 12.0;

// A real from the page: a finite number, or text holding a finite decimal number.
bool leer_real(const base::json& v, double& out) {
    double x = 0.0;
    if (v.is_number() && !v.is_boolean()) {
        x = v.get<double>();
    } else if (v.is_string()) {
        if (!base::parse_double(v.get_ref<const std::string&>(), x)) return false;
    } else {
        return false;
    }
    // Rejects infinities and NaN, from numbers as well as from parsed text; out is left untouched
    // on each failure.
    if (!std::isfinite(x)) return false;
    out = x;
    return true;
}

double clamp_db(double x) { return std::max(MIN_DB, std::min(MAX_DB, x)); }

// One element of a text, as the elements of a list: its code points one by one.
std::vector<base::json> caracteres(const std::string& s) {
    std::vector<base::json> out;
    for (char32_t c : base::to_u32(s)) {
        std::string one;
        base::append_utf8(one, c);
        out.emplace_back(std::move(one));
    }
    return out;
}

// The first two values of a point sent as a list or as text; false when it has not two.
bool dos_valores(const base::json& x, base::json& a, base::json& b) {
    if (x.is_array()) {
        if (x.size() < 2) return false;
        a = x[0];
        b = x[1];
        return true;
    }
    if (x.is_string()) {
        // A point sent as the text "12" is read as time 1 and level 2.
        std::vector<base::json> cs = caracteres(x.get_ref<const std::string&>());
        if (cs.size() < 2) return false;
        a = cs[0];
        b = cs[1];
        return true;
    }
    return false;
}

base::json limpiar_pista(const base::json& p_in) {
    // A missing or empty track becomes one with default settings, whereas a non-empty value of
    // another type is refused below.
    base::json p = base::truth(p_in) ? p_in : base::json::object();
    if (!p.is_object()) throw base::InvalidInput("el estado de la mezcla no es válido");

    base::json pts = p.contains("pts") && base::truth(p["pts"]) ? p["pts"] : base::json::array();
    std::vector<base::json> elems;
    if (pts.is_array()) {
        for (size_t i = 0; i < pts.size() && i < MAX_PUNTOS; ++i) elems.push_back(pts[i]);
    } else if (pts.is_string()) {
        // Each element is then a single character, which can never hold two values, so a text in
        // place of the list ends as an empty curve, not as an error.
        elems = caracteres(pts.get_ref<const std::string&>());
        if (elems.size() > MAX_PUNTOS) elems.resize(MAX_PUNTOS);
    } else {
        throw base::InvalidInput("los puntos de volumen no son válidos");
    }
    base::json puntos = base::json::array();
    for (const base::json& x : elems) {
        if (x.is_object()) throw base::InvalidInput("un punto de volumen no es válido");
        base::json a, b;
        double t = 0, db = 0;
        // Values after the second are ignored, and a point with an unreadable time or level is
        // skipped without affecting the others.
        if (!dos_valores(x, a, b) || !leer_real(a, t) || !leer_real(b, db)) continue;
        puntos.push_back(base::json::array({t, clamp_db(db)}));
    }

    double db = 0.0;
    if (p.contains("db")) {
        double v = 0;
        db = leer_real(p["db"], v) ? clamp_db(v) : 0.0;
    }
    base::json r = base::json::object();
    r["db"] = db;
    r["mute"] = p.contains("mute") && base::truth(p["mute"]);
    r["solo"] = p.contains("solo") && base::truth(p["solo"]);
    r["pts"] = std::move(puntos);
    return r;
}

}  // namespace

base::json limpiar_estado(const base::json& e_in) {
    base::json e = base::truth(e_in) ? e_in : base::json::object();
    if (!e.is_object()) throw base::InvalidInput("el estado de la mezcla no es válido");
    base::json r = base::json::object();
    // Both tracks are present in the result, so callers can index "v" and "m" and their four
    // fields without checking.
    for (const char* k : {"v", "m"}) r[k] = limpiar_pista(e.contains(k) ? e[k] : base::json(nullptr));
    return r;
}

std::vector<double> curva_db(const base::json& pts, const std::vector<double>& t) {
    std::vector<double> out(t.size(), 0.0);
    // No points means 0 dB throughout, so only the track volume counts.
    if (!pts.is_array() || pts.empty()) return out;
    std::vector<std::pair<double, double>> p;
    p.reserve(pts.size());
    for (const base::json& x : pts) {
        if (!x.is_array() || x.size() != 2 || !x[0].is_number() || !x[1].is_number())
            throw std::invalid_argument("un punto de volumen debe tener dos números");
        p.emplace_back(x[0].get<double>(), x[1].get<double>());
    }
    // Ordering by time and then level decides steps: with (0, 0), (2, -6) and (2, 0), the curve
    // falls towards -6 just before 2 s and is 0 from 2 s on.
    std::stable_sort(p.begin(), p.end());
    const size_t last = p.size() - 1;
    for (size_t i = 0; i < t.size(); ++i) {
        double x = t[i];
        // j: the last point at or before x (points sharing a time: the last of them).
        auto it = std::upper_bound(p.begin(), p.end(), x, [](double v, const auto& q) { return v < q.first; });
        // Before the first point its level is held.
        if (it == p.begin()) {
            out[i] = p[0].second;
            continue;
        }
        size_t j = static_cast<size_t>(it - p.begin()) - 1;
        // Past this test p[j + 1] exists and lies strictly after x, so the division below never
        // has a zero divisor, even with points sharing a time.
        if (j == last || p[j].first == x) {
            out[i] = p[j].second;
            continue;
        }
        // Between (0, 0) and (2, -6) the slope is -3 dB per second, so 1.5 s gives -4.5 dB.
        double slope = (p[j + 1].second - p[j].second) / (p[j + 1].first - p[j].first);
        out[i] = slope * (x - p[j].first) + p[j].second;
    }
    return out;
}

std::vector<double> ganancia(const base::json& pista, const std::vector<double>& t, bool alguno_solo) {
    bool mute = pista.contains("mute") && base::truth(pista["mute"]);
    bool solo = pista.contains("solo") && base::truth(pista["solo"]);
    // Mute wins over solo: a track with both set is silent.
    if (mute || (alguno_solo && !solo)) return std::vector<double>(t.size(), 0.0);
    double db = pista.contains("db") && pista["db"].is_number() ? pista["db"].get<double>() : 0.0;
    std::vector<double> g = curva_db(pista.contains("pts") ? pista["pts"] : base::json::array(), t);
    for (double& v : g) {
        double L = db + v;
        // The cut at -59.9 makes a volume at the bottom of its range true silence; -60 dB would
        // otherwise leave a gain of 0.001. A sum of -6 dB gives about 0.5, and the 24 dB ceiling
        // about 15.8.
        v = L <= -59.9 ? 0.0 : std::pow(10.0, std::max(-60.0, std::min(24.0, L)) / 20.0);
    }
    return g;
}

}  // namespace audio
