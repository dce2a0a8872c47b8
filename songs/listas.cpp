/*
 * Supplies the playlist code with service addresses, a song list without repeats, an import CSV
 * and JSON requests. Addresses, port and redirect are fixed at their first call, so they stay
 * consistent for the life of the process. Songs pass through unicas into csv_para_importar and
 * from there to guardar_para_importar, with fields read by campo_texto so that odd records give
 * empty text instead of exceptions. _json returns parsed answers and attaches the parsed body to
 * status errors.
 */
#include "songs/listas.h"

#include <cstdlib>
#include <set>

#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/text.h"

namespace songs {

namespace {

// An address from the environment (not in the packaged build), else the build's.
std::string direccion(const char* var, const char* defecto) {
#ifndef BRISVANE_PACKAGED
    const char* e = std::getenv(var);
    if (e && *e) return std::string(e);
#else
    (void)var;
#endif
    return std::string(defecto);
}

// Lower-cased text with every character that is not a word character removed, cut to n.
std::string parte_clave(const std::string& s, size_t n) {
    std::string out;
    size_t k = 0;
    for (char32_t c : base::to_u32(base::lower(s))) {
        if (!base::is_word_cp(c)) continue;
        // k counts kept characters only, so punctuation does not use up the limit; testing before
        // the append leaves at most n.
        if (k++ == n) break;
        base::append_utf8(out, c);
    }
    return out;
}

std::string campo_csv(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        // A quote inside a quoted field is doubled, so a "b" is written as "a ""b""".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The address without its query, for error texts.
std::string sin_query(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

int SP_PUERTO() {
    static const int port = [] {
        const char* e = std::getenv("DRAVENEL_SPOTIFY_PORT");
        int64_t v = 0;
        // Text that is no number, or one outside 1 to 65535, falls back to the default. Unlike the
        // addresses, this variable is read in the packaged build too.
        if (e && base::parse_int(base::strip(e), v) && v >= 1 && v <= 65535) return static_cast<int>(v);
        return 47812;
    }();
    return port;
}

const std::string& SP_REDIRECT() {
    // Built from SP_PUERTO, so the redirect names the same port that any other caller of it gets.
    static const std::string s = base::format("http://127.0.0.1:%d/callback", SP_PUERTO());
    return s;
}

const std::string& SP_AUTH() {
    static const std::string s = direccion("DRAVENEL_SP_AUTH", BV_SP_AUTH);
    return s;
}
const std::string& SP_API() {
    static const std::string s = direccion("DRAVENEL_SP_API", BV_SP_API);
    return s;
}
const std::string& YT_API() {
    static const std::string s = direccion("DRAVENEL_YT_API", BV_YT_API);
    return s;
}
const std::string& SP_WEB() {
    static const std::string s = BV_SP_WEB;
    return s;
}
const std::string& YT_WEB() {
    static const std::string s = BV_YT_WEB;
    return s;
}

const base::http::Headers& UA() {
    static const base::http::Headers h = {{"User-Agent", base::http::user_agent()}};
    return h;
}

std::string IMPORTAR_DESTINO(std::string_view servicio) {
    if (servicio == "spotify") return BV_IMPORTAR_SPOTIFY;
    if (servicio == "youtube") return BV_IMPORTAR_YOUTUBE;
    return "";
}

const json& miembro(const json& r, const char* k) {
    // Static, so the fallback reference stays valid after the call; otherwise the result points
    // into r, which must outlive it. A non-empty member of another kind is returned as it is, and
    // campo_texto then reads "" from it.
    static const json vacio = json::object();
    if (!r.is_object()) return vacio;
    auto it = r.find(k);
    if (it == r.end() || !base::truth(*it)) return vacio;
    return *it;
}

std::string campo_texto(const json& r, const char* k) {
    if (!r.is_object()) return "";
    auto it = r.find(k);
    if (it == r.end() || !base::truth(*it)) return "";
    if (it->is_string()) return it->get<std::string>();
    // A number or other non-text value is used as text when scalar_text can give one; otherwise
    // the field reads as "".
    return base::scalar_text(*it).value_or("");
}

std::string linea_falta(const json& c) {
    return campo_texto(c, "titulo") + " \u2013 " + campo_texto(c, "artista");
}

std::pair<std::string, std::string> clave_unica(const json& c) {
    return {parte_clave(campo_texto(c, "titulo"), 30), parte_clave(campo_texto(c, "artista"), 20)};
}

std::vector<json> unicas(const std::vector<json>& canciones) {
    std::set<std::pair<std::string, std::string>> vistas;
    std::vector<json> out;
    for (const auto& c : canciones) {
        auto k = clave_unica(c);
        // Only the title part must be non-empty: a song without an artist is kept, and matches
        // others with the same title part and no artist. The empty test comes first, so such keys
        // never enter the set.
        if (k.first.empty() || !vistas.insert(k).second) continue;
        out.push_back(c);
    }
    return out;
}

std::vector<json> unicas(const json& canciones) {
    std::vector<json> v;
    // Anything but an array, null included, counts as an empty list.
    if (canciones.is_array()) v.assign(canciones.begin(), canciones.end());
    return unicas(v);
}

std::string csv_para_importar(const std::vector<json>& canciones) {
    std::string out = "Track name,Artist name,Album\r\n";
    // Repeats are removed here, so callers can pass the raw list; with no songs left, the text is
    // just the heading row.
    for (const auto& c : unicas(canciones))
        out += campo_csv(campo_texto(c, "titulo")) + "," + campo_csv(campo_texto(c, "artista")) + "," +
               campo_csv(campo_texto(c, "album")) + "\r\n";
    return out;
}

void guardar_para_importar(const std::vector<json>& canciones, const std::string& ruta) {
    base::write_result(ruta, csv_para_importar(canciones));
}

std::string form_quote(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: as a signed char, a byte above 127 would give a negative index
    // into hex. The two UTF-8 bytes of "é", C3 and A9, become "%C3%A9".
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
            c == '-' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& campos) {
    std::string out;
    for (const auto& [k, v] : campos) {
        // Testing out is enough to spot the first pair, since even an empty name and value leave
        // "=" behind.
        if (!out.empty()) out += '&';
        out += form_quote(k) + "=" + form_quote(v);
    }
    return out;
}

json _json(base::http::Request req, double timeout) {
    req.timeout_s = timeout;
    req.connect_timeout_s = timeout;
    base::http::Response r;
    try {
        r = base::http::request(req);
    } catch (const base::http::HttpError& e) {
        json datos = json::object();
        try {
            datos = base::loads(e.body.empty() ? std::string_view("{}") : std::string_view(e.body));
        } catch (const std::exception&) {
            // An error body that is not JSON must not hide the HTTP status, so the parse failure
            // is dropped and ErrorHttp still goes out, with empty `datos`.
            datos = json::object();
        }
        throw ErrorHttp(e, std::move(datos));
    } catch (const base::http::NetworkError& e) {
        std::string t = e.what();
        const std::string corta = sin_query(req.url);
        for (size_t p; (p = t.find(req.url)) != std::string::npos;) t.replace(p, req.url.size(), corta);
        throw base::http::NetworkError(t);
    }
    // Handled before parsing because empty text is not valid JSON; a success reply without content
    // would otherwise look like a failure.
    if (r.body.empty()) return json::object();
    return base::loads(r.body);
}

}  // namespace songs
