/*
 * Turns recognised hits into song records and renders those records as CSV. agrupar first has the
 * hits' confirmation marks recomputed, then sorts pointers to the recognised ones by clock time
 * and folds neighbours with the same key into one record. A side list, kept in step with the
 * output, holds what merging needs but the record doesn't: the key, the last time heard, the
 * source and the file names. texto_csv and guardar_csv work from the finished records alone.
 */
#include "songs/agrupar.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <set>
#include <stdexcept>

#include "base/files.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "songs/confirmacion.h"

namespace songs {

std::string hora_local(double t) {
    // Rounding down keeps a fraction from moving the minute forward and also holds before the
    // epoch: -0.5 becomes -1, not 0.
    std::time_t tt = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M", &tm);
    return buf;
}

std::vector<json> agrupar(std::vector<json>& hechos, const std::vector<FuenteCancion>& fuentes) {
    marcar_confirmadas(hechos, fuentes);
    // These pointers refer to elements of hechos, so the vector must not grow or be reordered
    // until grouping ends.
    std::vector<const json*> hs;
    for (const auto& h : hechos)
        if (reconocido(h)) hs.push_back(&h);
    auto fuente = [&](const json& h) -> const FuenteCancion& {
        return fuentes.at(static_cast<size_t>(h.at("fuente").get<int64_t>()));
    };
    // Hits with a clock come first, by time; the rest follow by file name and then by position in
    // the file.
    std::stable_sort(hs.begin(), hs.end(), [&](const json* a, const json* b) {
        auto ra = real(*a, "reloj"), rb = real(*b, "reloj");
        if (ra.has_value() != rb.has_value()) return ra.has_value();
        if (ra) return *ra < *rb;
        const std::string& na = fuente(*a).nombre;
        const std::string& nb = fuente(*b).nombre;
        if (na != nb) return na < nb;
        return a->at("ss").get<double>() < b->at("ss").get<double>();
    });
    struct Trabajo {
        std::string t;
        std::optional<double> fin;
        int64_t f;
        std::set<std::string> nombres;
    };
    std::vector<json> out;
    std::vector<Trabajo> aux;
    for (const json* hp : hs) {
        const json& h = *hp;
        const std::string t = _clave_de(h);
        const auto reloj = real(h, "reloj");
        const int64_t fi = h.at("fuente").get<int64_t>();
        const auto& f = fuente(h);
        const bool ok = h.contains("ok") && h["ok"].is_boolean() && h["ok"].get<bool>();
        bool mismo = false;
        // Only the latest song is compared, so hearing A, B, A gives three records.
        if (!aux.empty() && aux.back().t == t) {
            const auto& p = aux.back();
            // The gap runs from the previous hit, not from the first: after one at 1000, 1599
            // joins and 1600 starts a new record. Without clocks the source must match; if just
            // one has a clock, they stay apart.
            if (reloj && p.fin) mismo = *reloj - *p.fin < 600;
            else if (!reloj && !p.fin) mismo = fi == p.f;
        }
        if (mismo) {
            json& c = out.back();
            c["veces"] = c["veces"].get<int64_t>() + 1;
            if (ok) c["confirmada"] = true;
            aux.back().fin = reloj;
            aux.back().nombres.insert(f.nombre);
            continue;
        }
        const double ss = h.at("ss").get<double>();
        const auto tc = real(h, "tc");
        double ini = ss;
        // Steps back to where the song began, but not before the file: ss 100 with tc 30 gives 70,
        // ss 10 with tc 30 gives 0.
        if (tc && *tc >= 0 && *tc <= 900) ini = std::max(0.0, ss - *tc);
        std::optional<double> reloj_ini;
        if (auto fi0 = inicio_de(f)) reloj_ini = *fi0 + ini;
        else reloj_ini = reloj;
        json c = json::object();
        c["veces"] = 1;
        // True when the song was already under way at the file's start: with ss 10, tc 13 counts
        // and tc 12 doesn't.
        c["ya_sonaba"] = tc.has_value() && *tc > ss + 2;
        c["confirmada"] = ok;
        c["titulo"] = texto(h, "titulo");
        c["artista"] = texto(h, "artista");
        c["enlace"] = texto(h, "enlace");
        c["spotify"] = texto(h, "spotify");
        c["hora"] = reloj_ini ? hora_local(*reloj_ini) : std::string();
        c["archivo"] = f.nombre;
        c["en_archivo_s"] = static_cast<int64_t>(base::round_half_even(ini));
        c["pos_tl"] = f.pos_tl ? json(*f.pos_tl + ini) : json();
        c["fuentes"] = json::array();
        out.push_back(std::move(c));
        aux.push_back(Trabajo{t, reloj, fi, {f.nombre}});
    }
    // Names are written last because later hits may add some; the set leaves them sorted and
    // without repeats.
    for (size_t i = 0; i < out.size(); ++i)
        for (const auto& n : aux[i].nombres) out[i]["fuentes"].push_back(n);
    return out;
}

namespace {

// Quotes a field only when it needs it, doubling inner quotes: a;b"c becomes "a;b""c".
std::string campo_csv(const std::string& v) {
    if (v.find_first_of(";\"\r\n") == std::string::npos) return v;
    std::string q = "\"";
    for (char c : v) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

std::string valor(const json& c, const char* k) {
    auto it = c.find(k);
    if (it == c.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    // Integers are tested first because is_number also accepts them.
    if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
    if (it->is_number()) return base::repr(it->get<double>());
    return base::dumps(*it);
}

}  // namespace

std::string texto_csv(const std::vector<json>& canciones) {
    std::string s = "\xEF\xBB\xBF";
    s += "Hora;Canción;Artista;Confirmada;Veces detectada;Archivo;Segundo en el archivo;Enlace\r\n";
    for (const auto& c : canciones) {
        const bool conf = c.contains("confirmada") && base::truth(c["confirmada"]);
        s += campo_csv(valor(c, "hora")) + ";" + campo_csv(valor(c, "titulo")) + ";" + campo_csv(valor(c, "artista")) +
             ";" + (conf ? "sí" : "dudosa") + ";" + campo_csv(valor(c, "veces")) + ";" +
             campo_csv(valor(c, "archivo")) + ";" + campo_csv(valor(c, "en_archivo_s")) + ";" +
             campo_csv(valor(c, "enlace")) + "\r\n";
    }
    return s;
}

void guardar_csv(const std::vector<json>& canciones, const std::string& ruta) {
    const std::string datos = texto_csv(canciones);
    base::PartialFile pf(base::to_path(ruta));
    // If this write throws, commit is never reached.
    base::write_file(pf.partial(), datos);
    pf.commit();
}

}  // namespace songs
