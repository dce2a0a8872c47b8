// The run's environment over the build settings.
#include "update/ajustes.h"

#include <cstdlib>
#include <filesystem>

#include "base/paths.h"
#include "platform/platform_id.h"
#include "platform/script_start.h"

namespace update {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string hex_bytes(std::string_view hex) {
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    if (hex.size() % 2) return std::string(hex);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int a = nib(hex[i]), b = nib(hex[i + 1]);
        if (a < 0 || b < 0) return std::string(hex);
        out += static_cast<char>(a * 16 + b);
    }
    return out;
}

}  // namespace

bool empaquetado() {
#ifdef BRISVANE_PACKAGED
    return true;
#else
    return false;
#endif
}

namespace {
std::string plataforma_de(bool packaged) {
    if (!packaged) {
        std::string p = env(ENV_PLATAFORMA);
        if (!p.empty()) return p;
    }
    return platform::plataforma();
}
}  // namespace

std::string plataforma() { return plataforma_de(empaquetado()); }

Entorno entorno(bool modo_prueba) { return entorno_de(empaquetado(), modo_prueba); }

Entorno entorno_de(bool packaged, bool modo_prueba) {
    Entorno e;
    std::string clave_hex(CLAVE_PUBLICA);
    if (!packaged) {
        if (auto v = env(ENV_SERVIDOR); !v.empty()) e.servidor = v;
        if (auto v = env(ENV_PREFIJO); !v.empty()) e.prefijo = v;
        if (auto v = env(ENV_CANAL); !v.empty()) e.canal = v;
        if (auto v = env(ENV_CLAVE); !v.empty()) clave_hex = v;
    }
    e.clave = hex_bytes(clave_hex);
    e.plataforma = plataforma_de(packaged);
    // Whoever sets the environment of a shipped copy must not get unsigned code installed by
    // the page: only the command-line test mode reads these there.
    if (!packaged || modo_prueba) {
        e.actualizaciones = env(ENV_ACTUALIZACIONES);
        e.app_prueba = env(ENV_APP_PRUEBA);
        // The swap script runs in the temporary folder: a relative path would name another place.
        if (!e.app_prueba.empty() && !base::to_path(e.app_prueba).is_absolute())
            e.app_prueba = base::path_str(base::absolute_path(base::to_path(e.app_prueba)));
    }
    e.programa = platform::executable_path();
    return e;
}

}  // namespace update
