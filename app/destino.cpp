/*
 * Turns the folder value of a request into an absolute path the process can write to, or into
 * empty text for whatever reason it is unusable.
 */
#include "app/destino.h"

#include <cstdlib>
#include <filesystem>

#include "app/request_text.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/folder_access.h"

namespace app {

namespace {

std::string expand_home(const std::string& p) {
    if (p.empty() || p[0] != '~') return p;
    if (p.size() > 1 && p[1] != '/') return p;  // another user's home stays as written
    const char* home = std::getenv("HOME");
    if (!home) return p;
    // Trailing slashes go so that "~/x" with HOME "/home/u/" gives "/home/u/x"; a lone "/" is
    // kept.
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    return h + p.substr(1);
}

}  // namespace

std::string destino_valido(const base::json& d) noexcept {
    try {
        if (!base::truth(d)) return {};
        const std::optional<std::string> given = base::scalar_text(d);
        if (!given) return {};
        const std::string& text = *given;
        std::string path = abspath(expand_home(text));
        if (!platform::folder_writable(path)) return {};
        return path;
    } catch (...) {
        return {};
    }
}

}  // namespace app
