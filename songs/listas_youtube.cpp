/*
 * Turns a list of songs into YouTube watch links without needing an account. lista_youtube takes
 * each unique song's video id from the cache file or asks _yt_buscar, gathers distinct ids in song
 * order and cuts them into links. The cache is loaded before the searches and written back after
 * them, so only songs without a stored id use up quota. error_youtube sorts refusals into those
 * the user must act on and the rest.
 */
#include "songs/listas_youtube.h"

#include <algorithm>
#include <set>

#include "base/http_client.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

namespace songs {

namespace {

[[noreturn]] void error_youtube(const ErrorHttp& e) {
    const json& err = miembro(e.datos, "error");
    std::set<std::string> razones;
    const json& errs = miembro(err, "errors");
    if (errs.is_array())
        for (const auto& x : errs) razones.insert(campo_texto(x, "reason"));
    // Quota comes first because it has its own remedy, waiting; a reply that also matched the key
    // test below would otherwise tell the user to check a key that works.
    if (razones.count("quotaExceeded") || razones.count("dailyLimitExceeded")) throw FaltaAjuste(CUOTA_YOUTUBE);
    const std::string msg = campo_texto(err, "message");
    // Some refusals of the key show only in the message: status 400 with "API key not valid" and
    // no known reason still counts as one.
    if ((e.status == 400 || e.status == 403) &&
        (razones.count("forbidden") || razones.count("keyInvalid") || razones.count("accessNotConfigured") ||
         msg.find("API key") != std::string::npos))
        throw FaltaAjuste(CLAVE_RECHAZADA_YOUTUBE);
    throw std::runtime_error("YouTube: " + (msg.empty() ? std::to_string(e.status) : msg));
}

// A missing, unreadable or malformed cache counts as empty, so the worst outcome is searching
// again. The size limit passed to the read is 64 MiB.
json leer_cache(const std::string& path) {
    try {
        auto texto = base::read_regular_file(path, 64u << 20);
        if (!texto) return json::object();
        json c = base::loads(*texto);
        return c.is_object() ? c : json::object();
    } catch (const std::exception&) {
        return json::object();
    }
}

}  // namespace

std::string texto_busqueda_yt(const json& c) {
    return base::strip(campo_texto(c, "artista") + " " + campo_texto(c, "titulo"));
}

// Title "Yesterday" by "The Beatles" gives "yesterday|the beatles", so spellings that differ only
// in case share an entry. Changing this form would orphan the ids already stored.
std::string clave_cache_yt(const json& c) {
    return base::lower(campo_texto(c, "titulo") + "|" + campo_texto(c, "artista"));
}

std::optional<std::string> _yt_buscar(const json& c, const std::string& clave) {
    base::http::Request rq;
    rq.method = "GET";
    rq.url = YT_API() + "/search?" +
             form_encode({{"part", "id"},
                          {"type", "video"},
                          {"videoCategoryId", "10"},
                          {"maxResults", "1"},
                          {"q", texto_busqueda_yt(c)},
                          {"key", clave}});
    rq.headers = UA();
    json d;
    try {
        d = _json(rq);
    } catch (const ErrorHttp& e) {
        // error_youtube never returns, so d holds an answer from here on.
        error_youtube(e);
    }
    const json& items = miembro(d, "items");
    if (!items.is_array() || items.empty()) return std::nullopt;
    const json& id = miembro(items[0], "id");
    if (!id.is_object()) return std::nullopt;
    // A result without a text videoId counts as nothing found rather than as an error.
    auto it = id.find("videoId");
    if (it == id.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

json lista_youtube(const std::vector<json>& canciones, const LeerAjustes& ajustes_get, const std::string& cache_path,
                   const base::Event* cancel, const Progreso& progreso) try {
    // The job's cancel reaches every request below and ends one under way at once.
    base::http::CancelScope alcance(cancel);
    auto avisar = [&](double f, const std::string& m) {
        if (progreso) progreso(f, m);
    };
    const std::string clave = base::strip(campo_texto(ajustes_get(), "youtube_clave"));
    if (!clave_youtube_valida(clave)) throw FaltaAjuste(FALTA_CLAVE_YOUTUBE);
    json cache = cache_path.empty() ? json::object() : leer_cache(cache_path);
    const std::vector<json> lista = unicas(canciones);
    const size_t n = lista.size();
    std::vector<std::string> ids;
    json faltan = json::array();
    for (size_t i = 0; i < n; ++i) {
        if (cancel && cancel->is_set()) throw Cancelado();
        avisar(0.05 + 0.9 * static_cast<double>(i) / static_cast<double>(std::max<size_t>(1, n)),
               base::format("Buscando en YouTube… %d de %d", static_cast<int64_t>(i + 1), static_cast<int64_t>(n)));
        const json& c = lista[i];
        const std::string k = clave_cache_yt(c);
        std::string vid = campo_texto(cache, k.c_str());
        if (vid.empty()) {
            if (auto v = _yt_buscar(c, clave)) {
                vid = *v;
                // Only found ids are stored; a song without a result is searched again on the next
                // run.
                if (!vid.empty()) cache[k] = vid;
            }
        }
        if (!vid.empty()) {
            // Different songs can lead to the same video, which is kept once, at its first
            // position. puestas therefore counts videos, and together with faltan it can be less
            // than total.
            if (std::find(ids.begin(), ids.end(), vid) == ids.end()) ids.push_back(vid);
        } else {
            faltan.push_back(linea_falta(c));
        }
    }
    if (!cache_path.empty()) {
        // The links do not depend on the file, so a failed write is ignored and only means
        // repeated searches later.
        try {
            // Through a temporary file: a write cut short must never leave a cache that reads
            // back as empty, losing ids that cost daily quota.
            base::write_atomic(cache_path, base::dumps(cache, {false, -1}), ".tmp");
        } catch (const std::exception&) {
        }
    }
    if (ids.empty()) throw std::runtime_error("No he encontrado ninguna de las canciones en YouTube.");
    json urls = json::array(), videos = json::array();
    // 120 ids make three links of 50, 50 and 20 videos; the comma is left out before the first id
    // of each.
    for (size_t a = 0; a < ids.size(); a += 50) {
        std::string u = YT_WEB() + "/watch_videos?video_ids=";
        for (size_t j = a; j < std::min(ids.size(), a + 50); ++j) u += (j > a ? "," : "") + ids[j];
        urls.push_back(u);
    }
    for (const auto& v : ids) videos.push_back(YT_WEB() + "/watch?v=" + v);
    avisar(1.0, "Hecho");
    json r = json::object();
    r["servicio"] = "youtube";
    // urls has at least one element here, because an empty ids has already thrown.
    r["url"] = urls[0];
    r["urls"] = urls;
    r["puestas"] = ids.size();
    r["total"] = n;
    r["faltan"] = faltan;
    r["videos"] = videos;
    return r;
} catch (const base::http::Cancelled&) {
    // Turns the transport's cancel into the type that the loop above throws itself.
    throw Cancelado();
}

}  // namespace songs
