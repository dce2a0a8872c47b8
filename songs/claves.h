// Form checks of the two playlist credentials the user types into the playlist settings: the
// music service's client id and the video site's Data API key.
#pragma once
#include <string_view>

namespace songs {

// The prefix every key of the video site's Data API begins with (the vendor's published prefix).
inline constexpr std::string_view PREFIJO_YOUTUBE = "AIza";

// Music-service client id: exactly 32 hexadecimal digits, either case; no trimming.
bool clave_spotify_valida(std::string_view cid);

// Video-site Data API key: PREFIJO_YOUTUBE (same case) followed by 30 to 40 ASCII letters,
// digits, "_" or "-", and nothing else; no trimming.
bool clave_youtube_valida(std::string_view k);

}  // namespace songs
