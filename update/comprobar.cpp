// The update check against the signed version list or the unsigned test manifest.
#include "update/comprobar.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <utility>

#include "base/errors.h"
#include "base/text.h"
#include "base/version.h"
#include "update/permiso.h"

namespace update {

namespace {

// Decimal value of a digit character (0-9 in any script), -1 for a digit character that is not
// decimal (superscripts and the like), -2 for anything else.
int digit_value(UChar32 c) {
    int t = u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
    if (t == U_NT_DECIMAL) return u_charDigitValue(c);
    if (t == U_NT_DIGIT) return -1;
    return -2;
}

Pieza pieza(std::string_view s) {
    std::string digits;
    int32_t i = 0;
    const int32_t n = static_cast<int32_t>(s.size());
    const auto* b = reinterpret_cast<const uint8_t*>(s.data());
    while (i < n) {
        UChar32 c;
        U8_NEXT(b, i, n, c);
        if (c < 0) continue;
        int v = digit_value(c);
        if (v == -1) return {};
        if (v >= 0) digits += static_cast<char>('0' + v);
    }
    size_t nz = digits.find_first_not_of('0');
    return {nz == std::string::npos ? std::string() : digits.substr(nz)};
}

// Text of a value as the list's checks read it.
std::string texto(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    return base::dumps(v);
}

json get_or(const json& o, const char* key, json dflt) {
    auto it = o.find(key);
    return it == o.end() ? dflt : *it;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        char a = s[s.size() - suffix.size() + i], b = suffix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The published size: a number truncated toward zero, or decimal integer text; 0 for none.
int64_t bytes_de(const json& v) {
    if (!base::truth(v)) return 0;
    if (v.is_boolean()) return 1;
    // Unsigned first: every whole JSON number counts as an integer, and one past int64 must not wrap.
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            throw ErrorActualizar("el tamaño publicado no es un número entero");
        return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        double d = std::trunc(v.get<double>());
        if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    } else if (v.is_string()) {
        std::string t = base::strip(v.get<std::string>());
        size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        if (i < t.size() && t.size() - i <= 18 &&
            t.find_first_not_of("0123456789", i) == std::string::npos)
            return std::stoll(t);
    }
    throw ErrorActualizar("el tamaño publicado no es un número entero");
}

json parse_object(const std::string& body, const char* what) {
    json j = base::loads(body);
    if (!j.is_object()) throw base::InvalidInput(std::string(what) + " no es un objeto JSON");
    return j;
}

}  // namespace

Version _v(std::string_view t) {
    Version v;
    size_t start = 0;
    while (true) {
        size_t dot = t.find('.', start);
        v.push_back(pieza(t.substr(start, dot == std::string_view::npos ? dot : dot - start)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    while (v.size() < 4) v.push_back({});
    return v;
}

Version _v(const json& t) {
    if (t.is_string()) return _v(std::string_view(t.get_ref<const std::string&>()));
    if (t.is_number()) return _v(std::string_view(base::dumps(t)));
    return _v(std::string_view());
}

base::http::Response _get(const std::string& url, double timeout,
                          std::function<void(std::string_view)> on_body, const base::Event* cancel,
                          std::function<void(uint64_t, uint64_t)> on_progress) {
    base::http::Request r;
    r.url = url;
    r.headers = {{"User-Agent", base::http::user_agent()},
                 {"Cache-Control", "no-cache"}};
    r.connect_timeout_s = timeout;
    r.timeout_s = timeout;
    r.cancel = cancel;
    if (on_body) {
        // A streamed package may take long as a whole: the limit then applies to each wait for data.
        r.timeout_s = DURACION_MAXIMA_DESCARGA;
        r.stall_s = timeout;
    }
    r.on_progress = std::move(on_progress);
    r.on_body = std::move(on_body);
    return base::http::request(r);
}

std::string base_url(const Entorno& e) {
    std::string b = e.actualizaciones.empty() ? e.base_defecto : e.actualizaciones;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
}

std::optional<std::string> ruta_app(const Entorno& e) {
    namespace fs = std::filesystem;
    if (!e.app_prueba.empty()) return e.app_prueba;
    // The program's own real path (see Entorno::programa), never the first command-line argument:
    // whoever starts the process chooses argv[0], and the install replaces the folder this
    // function names. Windows reports the real file, so a copy started as "…\Brisvane" is seen
    // as "…\Brisvane.exe" and the ".exe" rule below judges the file that actually runs. When the
    // system cannot say where the program is, there is nothing this copy may replace.
    if (e.programa.empty()) return std::nullopt;
    std::error_code ec;
    fs::path prog = fs::absolute(fs::path(e.programa), ec);
    if (e.plataforma == "win_x64") {
        if (ends_with_ci(prog.string(), ".exe")) return prog.parent_path().string();
        return std::nullopt;
    }
    if (e.plataforma.rfind("mac_", 0) == 0) {
        for (fs::path p = prog; p.has_relative_path(); p = p.parent_path()) {
            const std::string t = p.string();
            if (t.size() >= 4 && t.compare(t.size() - 4, 4, ".app") == 0) return t;
            if (p == p.parent_path()) break;
        }
    }
    return std::nullopt;
}

std::optional<json> _firmada(const Entorno& e, std::string_view canal, std::string_view plat,
                             double timeout) {
    const std::string url = e.servidor + "/v1/actualizacion?app=brisvane-" + std::string(canal) +
                            "&plat=" + std::string(plat);
    json answer = parse_object(_get(url, timeout).body, "la respuesta del servidor");
    if (base::truth(get_or(answer, "ninguna", nullptr))) return std::nullopt;

    json firmado = get_or(answer, "firmado", "");
    const std::string texto_firmado = firmado.is_string() ? firmado.get<std::string>() : "";
    const size_t dot = texto_firmado.find('.');
    if (dot == std::string::npos || texto_firmado.find('.', dot + 1) != std::string::npos)
        throw base::InvalidInput("la lista de versiones no está bien formada");
    const std::string cuerpo = texto_firmado.substr(0, dot);
    for (unsigned char c : cuerpo)
        if (c >= 0x80) throw base::InvalidInput("la lista de versiones no está bien formada");
    const std::string firma = _b64(std::string_view(texto_firmado).substr(dot + 1));
    if (!ed25519_ok(e.clave, cuerpo, firma)) throw ErrorActualizar(std::string(FIRMA_NO_VALIDA));

    json lista = parse_object(_b64(cuerpo), "la lista de versiones");
    const bool suya = get_or(lista, "t", nullptr) == "act" &&
                      get_or(lista, "app", nullptr) == "brisvane-" + std::string(canal) &&
                      get_or(lista, "plat", nullptr) == std::string(plat) &&
                      texto(get_or(lista, "url", "")).rfind(e.prefijo, 0) == 0 &&
                      base::cp_len(texto(get_or(lista, "sha256", ""))) == 64;
    if (!suya) throw ErrorActualizar(std::string(LISTA_AJENA));
    return lista;
}

json comprobar(const Entorno& e, double timeout) {
    json r = json::object();
    r["hay"] = false;
    r["actual"] = std::string(base::VERSION);
    r["plataforma"] = e.plataforma;
    // A build of its own or a system without packages is never offered updates: said ("ofrecidas": false), so
    // that no page tells the user he has "the latest published" when nothing was asked.
    if (e.canal == "personal" || e.plataforma == "otra") {
        r["ofrecidas"] = false;
        return r;
    }
    try {
        json cand;
        if (!e.actualizaciones.empty()) {
            const std::string dir = base_url(e) + "/" + e.canal + "/" + e.plataforma;
            cand = parse_object(_get(dir + "/manifiesto.json", timeout).body, "el manifiesto");
            json archivo = get_or(cand, "archivo", nullptr);
            if (base::truth(archivo)) cand["url"] = dir + "/" + texto(archivo);
        } else {
            cand = _firmada(e, e.canal, e.plataforma, timeout).value_or(json::object());
            json url = get_or(cand, "url", nullptr);
            if (base::truth(url)) {
                std::string u = texto(url);
                cand["archivo"] = u.substr(u.rfind('/') + 1);
            }
        }
        const bool nueva = _v(get_or(cand, "version", 0)) > _v(std::string_view(base::VERSION)) &&
                           base::truth(get_or(cand, "archivo", nullptr)) &&
                           base::truth(get_or(cand, "sha256", nullptr));
        if (nueva) {
            json sha = get_or(cand, "sha256", nullptr);
            if (!sha.is_string()) throw ErrorActualizar("la huella publicada no es un texto");
            json oferta = json::object();
            oferta["version"] = get_or(cand, "version", nullptr);
            oferta["notas"] = get_or(cand, "notas", "");
            oferta["bytes"] = bytes_de(get_or(cand, "bytes", nullptr));
            oferta["archivo"] = get_or(cand, "archivo", nullptr);
            oferta["url"] = get_or(cand, "url", nullptr);
            oferta["sha256"] = base::lower(sha.get<std::string>());
            oferta["puede_instalar"] = ruta_app(e).has_value();
            r["hay"] = true;
            for (auto& [k, v] : oferta.items()) r[k] = v;
        }
    } catch (const std::exception& ex) {
        r = json::object();
        r["hay"] = false;
        r["actual"] = std::string(base::VERSION);
        r["plataforma"] = e.plataforma;
        r["error"] = std::string(ex.what());
    }
    return r;
}

json comprobar(double timeout) { return comprobar(entorno(), timeout); }

}  // namespace update
