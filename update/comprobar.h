// The update check: the signed version list (or an unsigned test manifest), the version
// comparison, and the pieces the download, install and driver share (_get, base_url, ruta_app).
#pragma once
#include <compare>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "update/ajustes.h"

namespace update {

using base::json;

// The updater's own failures: a lower-case Spanish clause without a stop, shown unchanged.
class ErrorActualizar : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view FIRMA_NO_VALIDA =
    "la lista de versiones no lleva una firma válida (no se instala nada)";
inline constexpr std::string_view LISTA_AJENA =
    "la lista de versiones no es para este programa (no se instala nada)";

// One piece of a version: a non-negative integer of any size, kept as its decimal digits.
struct Pieza {
    std::string digitos;  // no leading zeros; "" for 0
    std::strong_ordering operator<=>(const Pieza& o) const {
        if (auto c = digitos.size() <=> o.digitos.size(); c != 0) return c;
        return digitos.compare(o.digitos) <=> 0;
    }
    bool operator==(const Pieza& o) const = default;
};
using Version = std::vector<Pieza>;

// Comparable form of a version text: pieces split at ".", each the integer of its decimal digit
// characters (any script; a piece with other digit characters, such as superscripts, is 0),
// padded with zeros to four pieces. Compare the results with <, ==. Never throws.
Version _v(std::string_view t);
// The same for a JSON value: a number is taken as its shortest decimal text, a text as itself,
// anything else as a text without digits.
Version _v(const json& t);
inline Version _v(const char* t) { return _v(std::string_view(t)); }

// Whole-transfer limit of a streamed download (each wait for data has the call's own limit).
inline constexpr double DURACION_MAXIMA_DESCARGA = 6 * 3600.0;

// GET of url with "User-Agent: Brisvane/<VERSION>" and "Cache-Control: no-cache", redirects
// followed (https only). timeout bounds the connection and the exchange; with on_body the body
// is handed over in pieces and not kept, and timeout bounds each wait for data instead of the
// whole transfer. Throws the HTTP client's errors.
base::http::Response _get(const std::string& url, double timeout = 15,
                          std::function<void(std::string_view)> on_body = {},
                          const base::Event* cancel = nullptr,
                          std::function<void(uint64_t, uint64_t)> on_progress = {});

// BRISVANE_ACTUALIZACIONES when set, else BASE_DEFECTO, without trailing "/".
std::string base_url(const Entorno& e);

// The application this copy would replace, or nothing: BRISVANE_APP_PRUEBA when set; on Windows
// the folder of the running ".exe"; on macOS the enclosing ".app" bundle. Never throws.
std::optional<std::string> ruta_app(const Entorno& e);

// The verified list object for channel and platform, or nothing when the server says
// "ninguna". Throws ErrorActualizar (FIRMA_NO_VALIDA, LISTA_AJENA), the HTTP client's errors,
// or base::InvalidInput for an answer that cannot be read.
std::optional<json> _firmada(const Entorno& e, std::string_view canal, std::string_view plat,
                             double timeout);

// The check record: "hay", "actual", "plataforma", then "error" on a failure or, for an offered
// version, "version", "notas", "bytes", "archivo", "url", "sha256", "puede_instalar". At most one
// request (none for the channel "personal" or the platform "otra"). Never throws.
json comprobar(const Entorno& e, double timeout = 10);
// The same with the environment of the running program (the page's check).
json comprobar(double timeout = 10);

}  // namespace update
