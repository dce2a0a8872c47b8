/*
 * Checks, trims and masks the service keys a user types, working on the text alone.
 */
#include "app/service_keys.h"

#include "app/api.h"
#include "base/format.h"
#include "base/text.h"

namespace app {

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
    // Sixteen hyphens pass the length test but leave no letter or digit, so they are refused here.
    return any;
}

std::string texto_clave(const base::json& v) { return base::strip(texto_de(v)); }

std::string enmascarar(std::string_view clave) {
    if (clave.empty()) return {};
    // For example, "abcdefgh" is shown as "…efgh".
    return "\u2026" + base::cp_slice(clave, -4);
}

}  // namespace app
