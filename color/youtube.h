// Video-site references: the video id of a link, and the site's public thumbnails and title
// fetched as still images (the video itself is never downloaded).
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace color {

// The 11-character video id of the first watch, short, shorts, embed, live or v link in texto,
// or none.
std::optional<std::string> id_youtube(const std::string& texto);
// Saves the link's thumbnails into carpeta (created) and returns (image paths, clean title; the
// id when no title). Throws base::InvalidInput "ese enlace no parece de YouTube" (no request
// made) or "no he podido ver ese vídeo de YouTube (comprueba el enlace y tu conexión)".
std::pair<std::vector<std::string>, std::string> miniaturas_youtube(const std::string& texto,
                                                                    const std::string& carpeta);
// The title made safe for a file name: no control or path characters, one space between words,
// at most 40 characters, no trailing separator; the id when nothing is left.
std::string titulo_limpio(const std::string& titulo, const std::string& id);

// Builds that are not packaged: request bases (http allowed only to loopback) for the site's
// web host and its thumbnail host, and the time limit per request; "" / 0 restore the defaults.
// Also read from BRISVANE_YT_WEB, BRISVANE_YT_IMG and BRISVANE_YT_LIMITE_S. No effect in the
// packaged build.
void configurar_youtube(const std::string& base_web, const std::string& base_miniaturas, double limite_s);

}  // namespace color
