/*
 * Keeps the recognition address and dashboard host as values fixed on first call, and supplies the
 * lenient field readers for JSON records. A missing key or a value of the wrong kind reads as
 * empty, so callers can test a half-filled record without catching anything.
 */
#include "songs/canciones.h"

#include <cstdlib>

namespace songs {

const std::string& AUDD_URL() {
    static const std::string url = [] {
#ifndef BRISVANE_PACKAGED
        const char* e = std::getenv("DRAVENEL_AUDD_URL");
        if (e && *e) return std::string(e);
#endif
        return std::string(BV_AUDD_URL);
    }();
    return url;
}

const std::string& AUDD_PANEL() {
    static const std::string host = BV_AUDD_PANEL;
    return host;
}

std::optional<double> inicio_de(const FuenteCancion& f) {
    if (!f.inicio || *f.inicio == 0.0) return std::nullopt;
    return f.inicio;
}

json fuente_json(const FuenteCancion& f) {
    json r = json::object();
    r["path"] = f.path;
    r["duracion"] = f.duracion;
    r["nombre"] = f.nombre;
    // An absent time is written as null, so the record keeps all five keys. A start of 0 is stored
    // as 0 here, although inicio_de treats it as absent.
    r["inicio"] = f.inicio ? json(*f.inicio) : json();
    r["pos_tl"] = f.pos_tl ? json(*f.pos_tl) : json();
    return r;
}

std::string texto(const json& r, const char* k) {
    auto it = r.find(k);
    if (it == r.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

std::optional<double> real(const json& r, const char* k) {
    auto it = r.find(k);
    if (it == r.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

bool reconocido(const json& r) { return !texto(r, "titulo").empty(); }

}  // namespace songs
