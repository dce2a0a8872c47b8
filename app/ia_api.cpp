/*
 * Reports the AI add-on's state as JSON and registers the route that starts its install as a tool
 * job. The state joins a fresh look at the add-on with the separation answer stored earlier by
 * comprobar_separacion. The install request is answered as soon as the job starts, not when it
 * ends.
 */
#include "app/ia_api.h"

#include "ai/externo.h"
#include "ai/ia_modulo.h"
#include "app/ia_runner.h"
#include "app/jobs.h"
#include "base/errors.h"

namespace app {

base::json modelos_ia_record() {
    const auto m = ai::modelos_disponibles();
    if (!m) return nullptr;
    return base::json{{"separacion", m->separacion}, {"habla", m->habla}, {"ritmo", m->ritmo}};
}

base::json estado_ia() {
    base::json r = base::json::object();
    bool instalado = false;
    try {
        instalado = ai::estado()["instalado"].get<bool>();
    } catch (...) {
        instalado = false;  // a data folder that cannot be made: no add-on
    }
    r["instalado"] = instalado;
    const auto s = separacion();
    r["disponible"] = s ? base::json(*s) : base::json(nullptr);
    r["modelos"] = modelos_ia_record();
    base::json faltan = base::json::array();
    // With no model record the list stays empty, so "ayuda" is left out too.
    if (const auto m = ai::modelos_disponibles()) {
        const std::string dir = ai::modelos_ia().value_or("modelos");
        for (ai::Modelo k : {ai::Modelo::separacion, ai::Modelo::habla, ai::Modelo::ritmo})
            if (!m->tiene(k)) faltan.push_back(ai::frase_falta(k, dir));
    }
    // Tested before the next line moves the list away.
    if (!faltan.empty()) r["ayuda"] = std::string(AYUDA_MODELOS);
    r["faltan"] = std::move(faltan);
    return r;
}

void add_ia_routes(PostRoutes& table) {
    table["/api/ia/instalar"] = [](Exchange& ex, const base::json&) {
        try {
            // The busy check throws before a thread exists, so a 409 means that this request
            // started nothing.
            start_tool("ia", [](const base::Event& cancel) { return run_ia(cancel); });
        } catch (const base::InvalidInput& e) {
            base::json r = base::json::object();
            r["error"] = e.what();
            return send_json(ex, 409, r);
        }
        base::json ok = base::json::object();
        ok["ok"] = true;
        send_json(ex, 200, ok);
    };
}

}  // namespace app
