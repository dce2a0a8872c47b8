#include "app/destino.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "app/request_text.h"
#include "base/format.h"

namespace app {

namespace {

std::string expand_home(const std::string& p) {
    if (p.empty() || p[0] != '~') return p;
    if (p.size() > 1 && p[1] != '/') return p;  // another user's home stays as written
    const char* home = std::getenv("HOME");
    if (!home) return p;
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return h + p.substr(1);
}

}  // namespace

std::string destino_valido(const base::json& d) noexcept {
    try {
        std::string text;
        if (d.is_string()) {
            text = d.get<std::string>();
        } else if (d.is_number_integer() || d.is_number_unsigned()) {
            if (d.get<double>() == 0) return {};
            text = d.dump();
        } else if (d.is_number_float()) {
            if (d.get<double>() == 0.0) return {};
            text = base::repr(d.get<double>());
        } else {
            return {};
        }
        if (text.empty()) return {};
        std::string path = abspath(expand_home(text));
        std::error_code ec;
        if (!std::filesystem::is_directory(path, ec)) return {};
        if (::access(path.c_str(), W_OK) != 0) return {};
        return path;
    } catch (...) {
        return {};
    }
}

}  // namespace app
