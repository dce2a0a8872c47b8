// Form checks of the online services' keys the user types in (song recognition, music service,
// video site) and the dashboard names the refusal messages point to.
#pragma once
#include <string>
#include <string_view>

#include "base/json.h"
#include "songs/claves.h"

namespace app {

// Build settings named in the messages: where the user copies each key (host names, shown
// without scheme), and the prefix every key of the video site's Data API begins with.
inline constexpr std::string_view PANEL_AUDD = "dashboard.audd.io";
inline constexpr std::string_view PANEL_SPOTIFY = "developer.spotify.com";
using songs::PREFIJO_YOUTUBE;

// Song-recognition key: trimmed of white space, 16 to 80 characters (hyphens counted), and
// what remains without its hyphens is non-empty and only Unicode letters and digits.
bool clave_audd_valida(std::string_view clave);

// The playlist credentials' form checks live with the playlists (songs/claves.h).
using songs::clave_spotify_valida;
using songs::clave_youtube_valida;

// Text form of a key sent in a request body (texto_de of app/api.h), trimmed of white space.
std::string texto_clave(const base::json& v);

// Masked form the page sees of a key: "" when empty, else "…" and the last 4 characters.
std::string enmascarar(std::string_view clave);

}  // namespace app
