/*
 * Judges credentials by form alone, using length, prefix and an explicit ASCII alphabet that no
 * locale can change. A key that passes may still be refused by its service.
 */
#include "songs/claves.h"

namespace songs {

namespace {

bool ascii_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool ascii_key_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '_' || c == '-';
}

}  // namespace

bool clave_spotify_valida(std::string_view cid) {
    if (cid.size() != 32) return false;
    for (char c : cid)
        if (!ascii_hex(c)) return false;
    return true;
}

bool clave_youtube_valida(std::string_view k) {
    // substr stops at the end of the text, so an input shorter than the prefix just compares
    // unequal.
    if (k.substr(0, PREFIJO_YOUTUBE.size()) != PREFIJO_YOUTUBE) return false;
    std::string_view rest = k.substr(PREFIJO_YOUTUBE.size());
    if (rest.size() < 30 || rest.size() > 40) return false;
    for (char c : rest)
        if (!ascii_key_char(c)) return false;
    return true;
}

}  // namespace songs
