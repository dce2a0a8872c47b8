/*
 * Scores library songs against a reference record and turns the scores into a ranked JSON list.
 * Each record passes through compatibilidad, which weighs tempo, key and energy; the key part
 * comes from camelot_dist, which parses both codes with partes. sugerir then derives its reasons
 * from the same fields with its own thresholds, so a reason never changes the points. Nothing is
 * kept between calls, and one malformed record aborts the whole list by exception.
 */
#include "music/sugerir.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/numbers.h"

namespace music {

namespace {

// Everything before the last byte is the number, with an optional sign; the last byte is returned
// as the letter without being checked.
std::pair<int64_t, char> partes(std::string_view code) {
    if (code.size() < 2) throw std::invalid_argument("código Camelot no válido");
    const std::string_view num = code.substr(0, code.size() - 1);
    size_t i = 0;
    if (num[0] == '+' || num[0] == '-') i = 1;
    if (i == num.size()) throw std::invalid_argument("código Camelot no válido");
    int64_t v = 0;
    for (size_t k = i; k < num.size(); ++k) {
        if (num[k] < '0' || num[k] > '9') throw std::invalid_argument("código Camelot no válido");
        v = v * 10 + (num[k] - '0');
        // Checking after every digit keeps v small enough that the next multiplication by 10
        // cannot overflow.
        if (v > 1000000) throw std::invalid_argument("código Camelot no válido");
    }
    return {num[0] == '-' ? -v : v, code.back()};
}

// The reference points into rec, so it is valid only while rec lives unchanged.
const std::string& camelot_de(const json& rec) { return rec.at("tonalidad").at("camelot").get_ref<const std::string&>(); }

}  // namespace

double camelot_dist(std::string_view a, std::string_view b) {
    const auto [na, la] = partes(a);
    const auto [nb, lb] = partes(b);
    // The shorter way round the wheel: 12 and 1 give 11 and 1, so d is 1.
    const int64_t d = std::min(base::py_mod(na - nb, 12), base::py_mod(nb - na, 12));
    if (la == lb) return static_cast<double>(d);
    return d == 0 ? 0.5 : static_cast<double>(d) + 1.0;
}

int compatibilidad(const json& ref, const json& cand) {
    const double t1 = ref.at("bpm").get<double>(), t2 = cand.at("bpm").get<double>();
    const double L = std::log2(t2 / t1);
    // Shifting by one octave either way lets half and double tempo count as equal: 120 against 60
    // gives L = -1 and rt = 0.
    const double rt = std::min({std::abs(L + 1.0), std::abs(L), std::abs(L - 1.0)});
    const double s_tempo = std::max(0.0, 1.0 - rt / 0.12);
    const double dk = camelot_dist(camelot_de(ref), camelot_de(cand));
    double s_key = 0.0;
    // Exact comparison works because distances are whole numbers or 0.5; anything above 3 scores
    // 0.
    if (dk == 0.0)
        s_key = 1.0;
    else if (dk == 0.5)
        s_key = 0.9;
    else if (dk == 1.0)
        s_key = 0.8;
    else if (dk == 2.0)
        s_key = 0.4;
    else if (dk == 3.0)
        s_key = 0.1;
    const double s_en =
        1.0 - std::min(1.0, std::abs(ref.at("energia").get<double>() - cand.at("energia").get<double>()) / 0.5);
    // Equal tempo and energy with a key distance of 2 give 40 + 14 + 25 = 79.
    const double score = 100.0 * (0.4 * s_tempo + 0.35 * s_key + 0.25 * s_en);
    return static_cast<int>(base::round_half_even(score));
}

json sugerir(const json& ref, const std::vector<std::pair<std::string, json>>& biblioteca, size_t n) {
    std::vector<json> recs;
    recs.reserve(biblioteca.size());
    const double ref_bpm = ref.at("bpm").get<double>();
    const double ref_en = ref.at("energia").get<double>();
    for (const auto& [nombre, a] : biblioteca) {
        const int puntos = compatibilidad(ref, a);
        std::vector<std::string> motivos;
        const double r = a.at("bpm").get<double>() / ref_bpm;
        if (0.95 < r && r < 1.05)
            motivos.push_back("mismo tempo");
        else if ((0.47 < r && r < 0.53) || (1.9 < r && r < 2.1))
            motivos.push_back("tempo a mitad/doble");
        // Admits the same code, its relative and same-letter neighbours; 8A to 9B is 2 and stays
        // out.
        if (camelot_dist(camelot_de(ref), camelot_de(a)) <= 1.0) motivos.push_back("tonalidad compatible");
        if (std::abs(ref_en - a.at("energia").get<double>()) < 0.15) motivos.push_back("misma energía");
        std::string motivo;
        for (size_t i = 0; i < motivos.size(); ++i) motivo += (i ? ", " : "") + motivos[i];
        json s = json::object();
        s["nombre"] = nombre;
        s["puntos"] = puntos;
        s["bpm"] = a.at("bpm");
        s["tonalidad"] = a.at("tonalidad").at("nombre");
        s["camelot"] = a.at("tonalidad").at("camelot");
        s["caracter"] = a.at("caracter");
        s["motivo"] = motivo;
        recs.push_back(std::move(s));
    }
    // Sorting precedes the cut to n, so every record competes and ties keep library order.
    std::stable_sort(recs.begin(), recs.end(),
                     [](const json& x, const json& y) { return x["puntos"].get<int>() > y["puntos"].get<int>(); });
    json out = json::array();
    for (size_t i = 0; i < recs.size() && i < n; ++i) out.push_back(std::move(recs[i]));
    return out;
}

}  // namespace music
