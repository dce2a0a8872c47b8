/*
 * Builds a private Spotify playlist from a list of songs. lista_spotify obtains a token by
 * renewing the saved permission or through _sp_autorizar, resolves each unique song to a track id,
 * creates the playlist and adds the tracks in order. Its Web API calls go through _sp, which sits
 * out rate limits and turns refusals into messages for the user. Nothing is created in the account
 * until at least one track is known. The replaceable wait function is the one piece of changeable
 * shared state, guarded by its own mutex.
 */
#include "songs/listas_spotify.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "base/http_client.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/text.h"

namespace songs {

namespace {

std::mutex g_espera_lock;
std::function<void(double)> g_espera;

// The replacement is copied under the lock and called outside it, so a long wait does not block
// usar_espera.
void dormir(double s) {
    std::function<void(double)> f;
    {
        std::lock_guard<std::mutex> g(g_espera_lock);
        f = g_espera;
    }
    if (f) return f(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(s * 1000)));
}

// Seconds to wait after a 429: min(10, Retry-After) when it holds whole seconds, else 2.
double espera_429(const std::string& valor) {
    const std::string v = base::strip(valor);
    int64_t s = 0;
    // The digit test turns away signs, decimals and the date form of Retry-After, so "1.5" gives
    // 2, while "7" gives 7 and "120" is held to 10. Digits that parse_int refuses also give 2.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || !base::parse_int(v, s)) return 2;
    return static_cast<double>(std::min<int64_t>(10, s));
}

// Makes a host name literal inside a pattern: "a.b" becomes "a\.b", so the dot no longer matches
// just any character.
std::string escapar_regex(const std::string& s) {
    static const std::string especiales = R"(\^$.|?*+()[]{}/)";
    std::string out;
    for (char c : s) {
        if (especiales.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

void usar_espera(std::function<void(double)> f) {
    std::lock_guard<std::mutex> g(g_espera_lock);
    g_espera = std::move(f);
}

json _sp(const std::string& metodo, const std::string& ruta, const std::string& token, const json& cuerpo,
         const Campos& query) {
    base::http::Request rq;
    rq.method = metodo;
    rq.url = SP_API() + ruta;
    if (!query.empty()) rq.url += "?" + form_encode(query);
    if (!cuerpo.is_null()) rq.body = base::dumps(cuerpo);
    rq.headers = UA();
    rq.headers.emplace_back("Authorization", "Bearer " + token);
    rq.headers.emplace_back("Content-Type", "application/json");
    // The request is built once and sent again unchanged. Attempts 0, 1 and 2 may wait and repeat;
    // a 429 on attempt 3 falls through to the error text, so the waits add up to 30 s at most.
    for (int intento = 0;; ++intento) {
        try {
            return _json(rq);
        } catch (const ErrorHttp& e) {
            if (e.status == 429 && intento < 3) {
                std::string ra;
                // Compares with the lower-case name, so it depends on e.headers holding names in
                // lower case. The first match wins.
                for (const auto& [k, v] : e.headers)
                    if (k == "retry-after") {
                        ra = v;
                        break;
                    }
                dormir(espera_429(ra));
                continue;
            }
            // rfind with position 0 tests for a prefix, so "/playlists/x/items" gets the adding
            // text, while "/me/playlists" gets the one about creating the list.
            if (e.status == 403)
                throw std::runtime_error(ruta == "/search"                 ? SPOTIFY_403_BUSCAR
                                         : ruta.rfind("/playlists/", 0) == 0 ? SPOTIFY_403_ANADIR
                                                                             : SPOTIFY_403);
            // The service sends errors in two shapes, an object with a message or a plain value;
            // both are read, and the status stands in when neither gives text.
            const json& err = miembro(e.datos, "error");
            std::string m = err.is_object() ? campo_texto(err, "message")
                                            : (err.is_string() ? err.get<std::string>() : base::scalar_text(err).value_or(""));
            if (m.empty()) m = std::to_string(e.status);
            throw std::runtime_error("Spotify: " + m);
        }
    }
}

std::optional<std::string> _sp_id(const std::string& url) {
    static const std::regex patron = [] {
        std::string web = SP_WEB();
        const size_t p = web.find("://");
        std::string host = p == std::string::npos ? web : web.substr(p + 3);
        host = host.substr(0, host.find('/'));
        return std::regex(escapar_regex(host) + "/(?:intl-[a-z]+/)?track/([A-Za-z0-9]{22})");
    }();
    std::smatch m;
    if (url.empty() || !std::regex_search(url, m, patron)) return std::nullopt;
    return m[1].str();
}

json lista_spotify(const std::vector<json>& canciones, const std::string& nombre, const LeerAjustes& ajustes_get,
                   const GuardarAjustes& ajustes_set, const base::Event* cancel, const Progreso& progreso,
                   double espera_s) try {
    // The job's cancel reaches every request below and ends one under way at once.
    base::http::CancelScope alcance(cancel);
    // A do-nothing function replaces a missing one, so the calls below need no check.
    Progreso avisar = progreso ? progreso : Progreso([](double, const std::string&) {});
    const json aj = ajustes_get();
    const std::string cid = base::strip(campo_texto(aj, "spotify_client_id"));
    if (!clave_spotify_valida(cid)) throw FaltaAjuste(FALTA_CLIENT_ID);

    json tok = json::object();
    const std::string guardado = campo_texto(aj, "spotify_refresh");
    // A refresh token belongs to the client id it was issued for; after the user changes the id,
    // the saved one is not even tried.
    if (!guardado.empty() && campo_texto(aj, "spotify_refresh_cid") == cid) {
        try {
            tok = _sp_token({{"grant_type", "refresh_token"}, {"refresh_token", guardado}, {"client_id", cid}});
        } catch (const FaltaAjuste&) {
            // A refused renewal leaves tok empty, which leads to the sign-in below. Other
            // failures, such as a lost connection, are not caught here, so they do not send the
            // user to the consent page.
            tok = json::object();
        }
    }
    if (!base::truth(tok)) tok = _sp_autorizar(cid, cancel, avisar, espera_s);
    const std::string nuevo = campo_texto(tok, "refresh_token");
    // Saved before the searches so that a later failure does not cost another sign-in. When the
    // answer brings no refresh token, the saved one stays in place.
    if (!nuevo.empty()) ajustes_set(json{{"spotify_refresh", nuevo}, {"spotify_refresh_cid", cid}});
    const std::string token = campo_texto(tok, "access_token");

    const std::vector<json> lista = unicas(canciones);
    const size_t n = lista.size();
    json uris = json::array(), faltan = json::array();
    for (size_t i = 0; i < n; ++i) {
        if (cancel && cancel->is_set()) throw Cancelado();
        // The searches fill the bar from 0.15 towards 0.75: with 4 songs it shows 0.15, 0.30, 0.45
        // and 0.60.
        avisar(0.15 + 0.6 * static_cast<double>(i) / static_cast<double>(std::max<size_t>(1, n)),
               base::format("Buscando en Spotify… %d de %d", static_cast<int64_t>(i + 1), static_cast<int64_t>(n)));
        const json& c = lista[i];
        const std::string titulo = campo_texto(c, "titulo"), artista = campo_texto(c, "artista");
        // A usable link gives the id without spending a request on a search.
        std::optional<std::string> id = _sp_id(campo_texto(c, "spotify"));
        if (!id) {
            auto buscar = [&](const std::string& q) -> std::optional<std::string> {
                json d = _sp("GET", "/search", token, json(), {{"q", q}, {"type", "track"}, {"limit", "1"}});
                const json& items = miembro(miembro(d, "tracks"), "items");
                if (!items.is_array() || items.empty()) return std::nullopt;
                std::string tid = campo_texto(items[0], "id");
                if (tid.empty()) return std::nullopt;
                return tid;
            };
            // The first search ties words to the title and artist fields; the second uses the
            // plain, uncut text and can find songs whose names are written differently in the
            // catalogue.
            std::string q1 = "track:" + base::cp_left(titulo, 80) + " artist:" + base::cp_left(artista, 60);
            id = buscar(q1);
            if (!id) id = buscar(titulo + " " + artista);
        }
        if (id) {
            uris.push_back("spotify:track:" + *id);
        } else {
            faltan.push_back(linea_falta(c));
        }
    }
    // Tested before the playlist is created, so a run without matches leaves no empty list in the
    // account.
    if (uris.empty()) throw std::runtime_error("No he encontrado ninguna de las canciones en Spotify.");
    avisar(0.8, "Creando la lista en tu cuenta…");
    json cuerpo = json::object();
    cuerpo["name"] = base::cp_left(nombre, 100);
    cuerpo["public"] = false;
    cuerpo["description"] = DESCRIPCION_LISTA;
    const json pl = _sp("POST", "/me/playlists", token, cuerpo);
    const std::string pid = campo_texto(pl, "id");
    // Tracks go in groups of 100, the most the Web API takes per call: 250 tracks make groups of
    // 100, 100 and 50. Sending one group after another keeps the song order.
    for (size_t k = 0; k < uris.size(); k += 100) {
        json grupo = json::object();
        grupo["uris"] = json(std::vector<json>(uris.begin() + static_cast<std::ptrdiff_t>(k),
                                               uris.begin() + static_cast<std::ptrdiff_t>(std::min(uris.size(), k + 100))));
        _sp("POST", "/playlists/" + pid + "/items", token, grupo);
    }
    std::string url = campo_texto(miembro(pl, "external_urls"), "spotify");
    if (url.empty()) url = SP_WEB() + "/playlist/" + pid;
    avisar(1.0, "Hecho");
    json r = json::object();
    r["servicio"] = "spotify";
    r["url"] = url;
    r["urls"] = json::array({url});
    r["nombre"] = nombre;
    // Every song lands either in uris or in faltan, so puestas plus the length of faltan equals
    // total. Two songs that resolve to the same track are both added.
    r["puestas"] = uris.size();
    r["total"] = n;
    r["faltan"] = faltan;
    return r;
} catch (const base::http::Cancelled&) {
    // Callers see one cancel type, whether the stop was noticed between songs or inside a request.
    throw Cancelado();
}

}  // namespace songs
