/*
 * Turns the two separation requests into calls: one starts a tool job and answers without waiting
 * for its result, the other returns the ratings known so far. Both ask separacion() first, but
 * without AI the job request is refused while the rating request gets an empty record.
 */
#include "app/separar_api.h"

#include <filesystem>

#include "app/items.h"
#include "app/jobs.h"
#include "app/separar_runner.h"
#include "base/errors.h"
#include "base/paths.h"

namespace app {

namespace fs = std::filesystem;

PeticionSeparar leer_peticion_separar(const json& body, bool disponible) {
    PeticionSeparar p;
    p.items = items_de(body);
    p.secuencia = salvo_falso(body_value(body, "secuencia"));
    p.solo_habla = salvo_falso(body_value(body, "solo_habla"));
    if (!disponible)
        throw base::InvalidInput("La separación de voces necesita el módulo de IA, que no está instalado en esta versión.");
    if (p.items.empty()) throw base::InvalidInput("Añade al menos un archivo.");
    return p;
}

std::vector<std::string> rutas_a_valorar(const json& body) {
    std::vector<std::string> out;
    const json paths = body_value(body, "paths");
    if (!paths.is_array()) return out;
    for (const auto& p : paths) {
        // The limit counts accepted paths, so skipped entries use none of it: 45 entries with 10
        // missing files give 35 paths.
        if (out.size() >= 40) break;
        if (!p.is_string()) continue;
        std::error_code ec;
        if (fs::is_regular_file(base::to_path(p.get<std::string>()), ec)) out.push_back(p.get<std::string>());
    }
    return out;
}

void add_separar_routes(PostRoutes& routes) {
    routes["/api/audio/separar"] = [](Exchange& ex, const json& body) {
        // An empty optional differs from true, so an undetermined state counts as not available.
        const PeticionSeparar p = leer_peticion_separar(body, separacion() == std::optional<bool>(true));
        if (negar_si_faltan(ex, rutas_de(p.items))) return;
        // The request is captured by value because the job can outlive this handler.
        start_tool("separar", [p](const base::Event& cancel) {
            return run_separar(cancel, p.items, p.secuencia, p.solo_habla);
        });
        send_json(ex, 200, json{{"ok", true}});
    };
    routes["/api/separar/valorar"] = [](Exchange& ex, const json& body) {
        if (separacion() != std::optional<bool>(true)) {
            send_json(ex, 200, json{{"valoracion", json::object()}});
            return;
        }
        send_json(ex, 200, json{{"valoracion", valorar(rutas_a_valorar(body))}});
    };
}

}  // namespace app
