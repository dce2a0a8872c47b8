#include "app/ia_api.h"

#include "ai/ia_modulo.h"
#include "app/ia_runner.h"
#include "app/jobs.h"
#include "base/errors.h"

namespace app {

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
    return r;
}

void add_ia_routes(PostRoutes& table) {
    table["/api/ia/instalar"] = [](Exchange& ex, const base::json&) {
        try {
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
