/*
 * Extracts the file items of a request and refuses it when chosen files are gone. Records from
 * items_de go to rutas_de, and the resulting paths can be checked by negar_si_faltan. When that
 * returns true the response has been sent, so the caller must not answer again.
 */
#include "app/items.h"

#include <filesystem>

#include "app/api.h"
#include "app/request_text.h"
#include "base/paths.h"

namespace app {

json items_de(const json& body) {
    json v = body_value(body, "items");
    json out = json::array();
    if (!v.is_array()) return out;
    for (const auto& item : v)
        if (item.is_object()) out.push_back(item);
    return out;
}

std::vector<std::string> rutas_de(const json& items) {
    std::vector<std::string> out;
    if (!items.is_array()) return out;
    for (const auto& item : items)
        if (item.is_object())
            if (auto p = item.find("path"); p != item.end() && truth(*p)) out.push_back(texto_de(*p));
    return out;
}

std::string texto_faltan(const std::vector<std::string>& rutas) {
    std::string nombres;
    // "/a/x.mp4" and "/b/y.mp4" give "x.mp4, y.mp4".
    for (const auto& r : rutas) nombres += (nombres.empty() ? "" : ", ") + base::base_name(base::to_path(r));
    return "No encuentro en su sitio (movido o borrado): " + nombres + ".";
}

std::vector<std::string> rutas_que_faltan(const std::vector<std::string>& rutas) {
    std::vector<std::string> out;
    for (const auto& r : rutas) {
        std::error_code ec;
        // With an error code, exists returns false instead of throwing, so a path that cannot be
        // examined is listed too. The text is kept as given, not made absolute.
        if (!r.empty() && !std::filesystem::exists(base::to_path(abspath(r)), ec)) out.push_back(r);
    }
    return out;
}

bool negar_si_faltan(Exchange& ex, const std::vector<std::string>& rutas) {
    const std::vector<std::string> faltan = rutas_que_faltan(rutas);
    if (faltan.empty()) return false;
    json r = json::object();
    r["error"] = texto_faltan(faltan);
    r["faltan"] = faltan;
    send_json(ex, 400, r);
    return true;
}

}  // namespace app
