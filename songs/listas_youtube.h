// Playlist links on the video site: each unique song searched once through the Data API with the
// user's key (ids found in earlier runs come from a cache file), then watch links of 50 videos.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "songs/listas.h"

namespace songs {

inline constexpr const char* FALTA_CLAVE_YOUTUBE = "Falta la clave de YouTube (ponla en «Ajustes de listas»).";
inline constexpr const char* CUOTA_YOUTUBE =
    "Se ha acabado la cuota diaria gratis de YouTube (unas 100 búsquedas). Mañana se renueva.";
inline constexpr const char* CLAVE_RECHAZADA_YOUTUBE =
    "YouTube no acepta la clave. Revisa que tenga activada la «YouTube Data API v3».";

// Search text ("artist title", trimmed) and cache key ("title|artist", lower-cased) of a song.
std::string texto_busqueda_yt(const json& c);
std::string clave_cache_yt(const json& c);

// The video id of the first search result for song c with the API key, none when nothing is
// found. Throws FaltaAjuste (quota used up, key refused), std::runtime_error "YouTube: %s", or the
// transport's failure.
std::optional<std::string> _yt_buscar(const json& c, const std::string& clave);

// The ResultadoLista (servicio, url, urls, puestas, total, faltan, videos) of the songs' watch
// links. ajustes_get is read once (youtube_clave); cache_path "" means no cache file. The cache
// is written (temporary file, then renamed) after the last song. Throws FaltaAjuste, Cancelado,
// std::runtime_error "No he encontrado ninguna de las canciones en YouTube." or what a search throws.
json lista_youtube(const std::vector<json>& canciones, const LeerAjustes& ajustes_get,
                   const std::string& cache_path = "", const base::Event* cancel = nullptr,
                   const Progreso& progreso = nullptr);

}  // namespace songs
