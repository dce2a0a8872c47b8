// The playlist module: service addresses and sign-in callback read once, its exceptions, the
// unique-song list every output starts from, the import CSV and the JSON request of every call.
#pragma once
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/threads.h"
#include "songs/canciones.h"
#include "songs/claves.h"

namespace songs {

// ---- Module values, computed on first use; later changes of the environment do not count.

// Sign-in callback port: DRAVENEL_SPOTIFY_PORT when it holds a decimal port number, else 47812.
int SP_PUERTO();
// "http://127.0.0.1:%d/callback" with SP_PUERTO.
const std::string& SP_REDIRECT();
// Accounts service base (no path), Web API base ("/v1" included), Data API base ("/youtube/v3"
// included): the DRAVENEL_SP_AUTH, DRAVENEL_SP_API, DRAVENEL_YT_API variables when set and not
// empty (never in the packaged build), else the build's public addresses.
const std::string& SP_AUTH();
const std::string& SP_API();
const std::string& YT_API();
// Public web player of the music service and web address of the video site (build settings).
const std::string& SP_WEB();
const std::string& YT_WEB();
inline constexpr std::string_view SP_PERMISOS = "playlist-modify-private playlist-modify-public";
// The "User-Agent" header every request of the module carries.
const base::http::Headers& UA();
// The playlist-transfer page that imports the CSV, for "spotify" and "youtube" (build
// settings); "" for any other service.
std::string IMPORTAR_DESTINO(std::string_view servicio);

// A playlist setting is missing, malformed or refused, or the video site's daily quota is used
// up. The message is the user's sentence.
class FaltaAjuste : public std::exception {
public:
    explicit FaltaAjuste(std::string msg) : msg_(std::move(msg)) {}
    const char* what() const noexcept override { return msg_.c_str(); }
private:
    std::string msg_;
};
// The playlist builders raise songs::Cancelado (canciones.h) when the cancel event is set.

// An error status of a service: the HTTP client's error with the body parsed in `datos` ({}
// when the body is empty, unreadable or not JSON).
struct ErrorHttp : base::http::HttpError {
    ErrorHttp(const base::http::HttpError& e, json d) : base::http::HttpError(e), datos(std::move(d)) {}
    json datos;
};

// The callables the playlist builders receive.
using LeerAjustes = std::function<json()>;
using GuardarAjustes = std::function<void(const json&)>;
using Progreso = std::function<void(double, const std::string&)>;

// ---- Playlist basics.

// The songs without repeats, in their order (first wins): two songs are one when the title
// (lower-cased, non-word characters removed, first 30) and the artist (same, first 20) agree;
// songs whose title part is empty are left out. Returns copies of the records.
std::vector<json> unicas(const std::vector<json>& canciones);
std::vector<json> unicas(const json& canciones);
// The unique-song key of a song: (title part, artist part).
std::pair<std::string, std::string> clave_unica(const json& c);

// The import CSV of the unique songs: "Track name,Artist name,Album", UTF-8, CRLF, quoted only
// when needed. Written to ruta + ".parcial" and moved over ruta. Throws std::runtime_error when it
// cannot be written (an earlier file at ruta stays; the partial file is removed).
void guardar_para_importar(const std::vector<json>& canciones, const std::string& ruta);
// The CSV text guardar_para_importar writes.
std::string csv_para_importar(const std::vector<json>& canciones);

// Form encoding (application/x-www-form-urlencoded): UTF-8 bytes, space "+", letters, digits
// and "_.-~" as they are, every other byte "%XX".
std::string form_quote(std::string_view s);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& campos);

// One JSON request: sends req (timeout applies to connecting and to the exchange; redirects
// followed) and returns the parsed answer ({} for an empty body). Throws ErrorHttp for an
// error status, base::InvalidInput for a success body that is not JSON, and the client's
// NetworkError otherwise; no error text carries the request's query (it may hold a key).
json _json(base::http::Request req, double timeout = 30);

// "%s – %s" of a song's title and artist (the line of `faltan`).
std::string linea_falta(const json& c);
// A record's member, an empty object when the record is no object or the member is missing or
// empty (null, false, 0, "", [] or {}).
const json& miembro(const json& r, const char* k);
// A record's text field, "" when missing, null or empty.
std::string campo_texto(const json& r, const char* k);

}  // namespace songs
