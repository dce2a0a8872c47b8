/*
 * Serves the song search to the page: it starts the search job, estimates its queries beforehand,
 * and turns found songs into timeline markers. Start and estimate read the same items, boda and
 * limite fields, so both work from the same choices. The markers route ignores its body and
 * depends on what canciones_last still holds, so a search that used the wedding has to finish
 * before it.
 */
#include "app/canciones_api.h"

#include "app/canciones_runner.h"
#include "app/jobs.h"
#include "app/settings.h"
#include "app/variantes.h"
#include "base/errors.h"
#include "base/numbers.h"
#include "base/text.h"
#include "exporter/markers.h"
#include "songs/plan.h"


namespace app {

namespace {

// Entries that are not objects are dropped without an error and a value that is not a list gives
// an empty one, so callers need no check beyond empty().
json solo_objetos(const json& v) {
    json out = json::array();
    if (v.is_array())
        for (const auto& e : v)
            if (e.is_object()) out.push_back(e);
    return out;
}

bool hay_boda() {
    auto last = last_sync();
    return last && last->job;
}

void canciones_start(Exchange& ex, const json& body) {
    json aj = almacen_ajustes().ajustes();
    const std::string clave =
        aj.contains("audd_clave") && aj["audd_clave"].is_string() ? base::strip(aj["audd_clave"].get<std::string>()) : "";
    // The missing key is answered here with its own record instead of an exception, so that the
    // audd flag can go along with the text.
    if (clave.empty()) {
        json r = json::object();
        r["error"] = "Primero conecta tu cuenta de AudD (los pasos de arriba, en la pestaña Canciones).";
        r["audd"] = true;
        send_json(ex, 400, r);
        return;
    }
    json items = solo_objetos(body_value(body, "items"));
    // Asking for the wedding without a finished sync counts as not asking, so the request is then
    // refused unless it brings files.
    const bool usar_boda = base::truth(body_value(body, "boda")) && hay_boda();
    if (items.empty() && !usar_boda) throw base::InvalidInput("Añade archivos o usa la boda sincronizada.");
    const int limite = almacen_ajustes().limite_audd(body_value(body, "limite"));
    try {
        almacen_ajustes().ajustes(json{{"audd_limite", limite}});
    } catch (const std::exception&) {
        // A failed save of the limit does not keep the search from starting.
    }
    const json modo_v = body_value(body, "modo");
    // Anything but the text "fondo", including a missing value, means the normal mode.
    const std::string modo = modo_v.is_string() && modo_v.get<std::string>() == "fondo" ? "fondo" : "normal";
    start_tool("canciones", [items, usar_boda, modo, limite](const base::Event& cancel) {
        return run_canciones(cancel, items, usar_boda, modo, limite);
    });
    send_json(ex, 200, json{{"ok", true}});
}

void canciones_estimar(Exchange& ex, const json& body) {
    json items = solo_objetos(body_value(body, "items"));
    const bool usar_boda = base::truth(body_value(body, "boda")) && hay_boda();
    auto fuentes = _fuentes_canciones(items, usar_boda).first;
    // A plan of 100 entries gives 108 here; with a limite of 50 the page receives 50 for both
    // modes and 108 as sin_limite.
    const auto sin_limite = base::trunc_int(1.08 * static_cast<double>(songs::planificar(fuentes).size()));
    const int limite = almacen_ajustes().limite_audd(body_value(body, "limite"));
    json r = json::object();
    r["normal"] = std::min<int64_t>(limite, sin_limite);
    r["fondo"] = std::min<int64_t>(limite, sin_limite);
    r["sin_limite"] = sin_limite;
    r["limite"] = limite;
    r["archivos"] = fuentes.size();
    send_json(ex, 200, r);
}

void canciones_marcadores(Exchange& ex, const json&) {
    auto last = last_sync();
    auto cs = canciones_last();
    exporter::Markers marcas;
    if (cs)
        for (const auto& c : cs->canciones) {
            // A song without a timeline position has no place for a marker.
            if (!c.contains("pos_tl") || c["pos_tl"].is_null()) continue;
            engine::Marker m;
            m.t = c["pos_tl"].get<double>();
            m.name = "Canción: " + songs::texto(c, "titulo") + " \u2013 " + songs::texto(c, "artista");
            m.comment = songs::texto(c, "enlace");
            marcas.push_back(std::move(m));
        }
    // One message covers several cases: no search yet, a sync finished since, a search without the
    // wedding, or no song with a position.
    if (marcas.empty() || !last || !last->job)
        throw base::InvalidInput("Busca primero las canciones usando la boda sincronizada.");
    send_json(ex, 200, exportar_variante(*last, *last->job, "canciones", marcas));
}

}  // namespace

void add_canciones_routes(PostRoutes& routes) {
    routes["/api/canciones/start"] = canciones_start;
    routes["/api/canciones/estimar"] = canciones_estimar;
    routes["/api/canciones/marcadores"] = canciones_marcadores;
}

}  // namespace app
