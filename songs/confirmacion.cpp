/*
 * Decides which recognised snippets can be believed and plans a second listen for the rest.
 * marcar_confirmadas first pairs hits of one title key whose positions agree, then accepts lone
 * hits in shorter sources when no unpaired rival is near. confirmar must run it first, because it
 * chooses from the `ok` marks just written.
 */
#include "songs/confirmacion.h"

#include <cmath>
#include <optional>
#include <set>
#include <utility>

#include "base/numbers.h"
#include "base/text.h"

namespace songs {

namespace {

int64_t fuente_de(const json& h) { return h.at("fuente").get<int64_t>(); }
double ss_de(const json& h) { return h.at("ss").get<double>(); }
bool ok_de(const json& h) {
    auto it = h.find("ok");
    return it != h.end() && it->is_boolean() && it->get<bool>();
}
bool es_comprobacion(const json& h) {
    auto it = h.find("comprobacion");
    return it != h.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string _clave_t(const std::string& t) { return base::cp_left(base::lower(t), 14); }
std::string _clave_de(const json& hit) { return _clave_t(texto(hit, "titulo")); }

void marcar_confirmadas(std::vector<json>& hechos, const std::vector<FuenteCancion>& fuentes) {
    std::vector<json*> hs;
    for (auto& h : hechos)
        if (reconocido(h)) hs.push_back(&h);
    std::vector<std::string> claves;
    std::vector<bool> ok(hs.size(), false);
    for (auto* h : hs) claves.push_back(_clave_de(*h));
    auto momento = [&](const json& h) -> std::optional<double> {
        auto ini = inicio_de(fuentes.at(static_cast<size_t>(fuente_de(h))));
        if (!ini) return std::nullopt;
        return *ini + ss_de(h);
    };
    for (size_t i = 0; i < hs.size(); ++i) {
        for (size_t j = i + 1; j < hs.size(); ++j) {
            if (claves[i] != claves[j]) continue;
            const json& a = *hs[i];
            const json& b = *hs[j];
            double dt;
            if (fuente_de(a) == fuente_de(b)) {
                dt = ss_de(b) - ss_de(a);
            } else {
                // Hits from different sources share no offset, so only wall-clock starts can
                // compare them; a pair lacking either start proves nothing and is skipped.
                auto ma = momento(a), mb = momento(b);
                if (!ma || !mb) continue;
                dt = *mb - *ma;
            }
            auto ta = real(a, "tc"), tb = real(b, "tc");
            // With both timecodes, the song must have advanced as far as the recording, within 5
            // s: hits 30 s apart at tc 62 and 93 differ by 1 and agree. Without them, being at
            // most 40 s apart is enough.
            bool bien = (ta && tb) ? std::fabs((*tb - *ta) - dt) <= 5 : std::fabs(dt) <= 40;
            if (bien) ok[i] = ok[j] = true;
        }
    }
    // Snapshot of the paired hits: the second pass judges only unpaired ones, and only unpaired
    // ones count as rivals.
    const std::vector<bool> par = ok;
    for (size_t i = 0; i < hs.size(); ++i) {
        if (par[i]) continue;
        const auto& f = fuentes.at(static_cast<size_t>(fuente_de(*hs[i])));
        // In a long recording a lone hit is never accepted; it needs a second one that agrees.
        if (f.duracion > LARGO_S) continue;
        bool choca = false;
        for (size_t j = 0; j < hs.size() && !choca; ++j) {
            if (j == i || par[j]) continue;
            choca = fuente_de(*hs[j]) == fuente_de(*hs[i]) && std::fabs(ss_de(*hs[j]) - ss_de(*hs[i])) <= 60 &&
                    claves[j] != claves[i];
        }
        if (!choca) ok[i] = true;
    }
    for (size_t i = 0; i < hs.size(); ++i) (*hs[i])["ok"] = static_cast<bool>(ok[i]);
}

std::vector<json> confirmar(const std::vector<FuenteCancion>& fuentes, std::vector<json>& hechos) {
    marcar_confirmadas(hechos, fuentes);
    std::set<std::pair<int64_t, double>> oidos;
    // Snippets that recognised nothing count as heard too, so no check is spent on the same second
    // again.
    for (const auto& h : hechos) oidos.insert({fuente_de(h), base::round_half_even(ss_de(h))});
    std::vector<json> extra;
    for (const auto& h : hechos) {
        // A check snippet gets no check of its own, which keeps one doubtful hit from starting a
        // chain.
        if (!reconocido(h) || ok_de(h) || es_comprobacion(h)) continue;
        const int64_t fi = fuente_de(h);
        const auto& f = fuentes.at(static_cast<size_t>(fi));
        const double d = f.duracion;
        const double ss = ss_de(h);
        for (double delta : {6.0, -6.0, 3.0, -3.0}) {
            const double o = ss + delta;
            // A check needs 8 s of audio after its start. With d = 20 and ss = 10, +6 gives 16,
            // past the limit of 12, so -6 is taken: o = 4, dur = 12.
            if (o < 0 || o > std::max(0.0, d - 8.0)) continue;
            const auto par = std::make_pair(fi, base::round_half_even(o));
            if (oidos.count(par)) continue;
            auto ini = inicio_de(f);
            json e = json::object();
            e["fuente"] = fi;
            e["ss"] = o;
            e["dur"] = std::min(FRAG_S, d - o);
            e["reloj"] = ini ? json(*ini + o) : json();
            e["comprobacion"] = true;
            extra.push_back(std::move(e));
            oidos.insert(par);
            break;
        }
    }
    return extra;
}

}  // namespace songs
