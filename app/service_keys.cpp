#include "app/service_keys.h"

#include "base/format.h"
#include "base/text.h"

namespace app {

namespace {

bool ascii_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool ascii_key_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '_' || c == '-';
}

// Truth of a body value as the page means it.
using base::truth;

}  // namespace

bool clave_audd_valida(std::string_view clave) {
    std::string k = base::strip(clave);
    size_t n = base::cp_len(k);
    if (n < 16 || n > 80) return false;
    bool any = false;
    for (char32_t c : base::to_u32(k)) {
        if (c == U'-') continue;
        // Letters and digits: the word class without its underscore.
        if (c == U'_' || !base::is_word_cp(c)) return false;
        any = true;
    }
    return any;
}

bool clave_spotify_valida(std::string_view cid) {
    if (cid.size() != 32) return false;
    for (char c : cid)
        if (!ascii_hex(c)) return false;
    return true;
}

bool clave_youtube_valida(std::string_view k) {
    if (k.substr(0, PREFIJO_YOUTUBE.size()) != PREFIJO_YOUTUBE) return false;
    std::string_view rest = k.substr(PREFIJO_YOUTUBE.size());
    if (rest.size() < 30 || rest.size() > 40) return false;
    for (char c : rest)
        if (!ascii_key_char(c)) return false;
    return true;
}

std::string texto_clave(const base::json& v) {
    if (!truth(v)) return {};
    return base::strip(base::scalar_text(v).value_or(v.dump()));
}

std::string enmascarar(std::string_view clave) {
    if (clave.empty()) return {};
    return "\u2026" + base::cp_slice(clave, -4);
}

}  // namespace app
