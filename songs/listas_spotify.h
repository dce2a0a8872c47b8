// A private playlist in the user's music-service account: a token by renewal or sign-in, each
// unique song found by its link or by the Web API search, then one playlist filled in order.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "songs/listas_acceso.h"

namespace songs {

inline constexpr const char* FALTA_CLIENT_ID = "Falta el «Client ID» de Spotify (ponlo en «Ajustes de listas»).";
// A 403 names the step Spotify refused (a search comes before the list exists); the reason is the same.
inline constexpr const char* SPOTIFY_403 =
    "Spotify no deja crear la lista (403). Para las apps propias Spotify exige que la cuenta dueña tenga Premium "
    "y que tu usuario esté añadido en «User Management» de la app.";
inline constexpr const char* SPOTIFY_403_BUSCAR =
    "Spotify no deja buscar las canciones (403). Para las apps propias Spotify exige que la cuenta dueña tenga "
    "Premium y que tu usuario esté añadido en «User Management» de la app.";
inline constexpr const char* SPOTIFY_403_ANADIR =
    "Spotify no deja añadir las canciones a la lista (403). Para las apps propias Spotify exige que la cuenta dueña "
    "tenga Premium y que tu usuario esté añadido en «User Management» de la app.";
inline constexpr const char* DESCRIPCION_LISTA = "Canciones reconocidas por Brisvane, en el orden en que sonaron.";

// The waits between rate-limited attempts (seconds); tests replace the real sleep. nullptr
// restores it.
void usar_espera(std::function<void(double)> dormir);

// One Web API call: metodo "GET" or "POST" on SP_API + ruta with the query keys in order and the
// JSON body (\u escapes) when cuerpo is not null. Up to 4 attempts on 429 (waits of min(10,
// Retry-After) s, 2 when missing or not whole seconds). Returns the parsed answer ({} when
// empty). Throws std::runtime_error "Spotify: %s" or the 403 text, or the transport's failure.
json _sp(const std::string& metodo, const std::string& ruta, const std::string& token, const json& cuerpo = json(),
         const Campos& query = {});

// The 22-character track id of a web-player track link (locale segment allowed), none otherwise.
std::optional<std::string> _sp_id(const std::string& url);

// The ResultadoLista (servicio, url, urls, nombre, puestas, total, faltan) of a new private
// playlist named nombre (cut to 100 in the call). ajustes_get is read once; ajustes_set receives
// spotify_refresh and spotify_refresh_cid when the service hands out a refresh token. espera_s
// bounds the sign-in's wait. Throws FaltaAjuste, Cancelado or std::runtime_error.
json lista_spotify(const std::vector<json>& canciones, const std::string& nombre, const LeerAjustes& ajustes_get,
                   const GuardarAjustes& ajustes_set, const base::Event* cancel = nullptr,
                   const Progreso& progreso = nullptr, double espera_s = 240);

}  // namespace songs
