/*
 * Starts the music job, exports its markers and picks the song folder. The job can draw on loose
 * files, the synced wedding and a song folder, and needs at least one of them. Markers exist only
 * for the wedding's music, so exporting them takes a finished sync and then a music job that used
 * it.
 */
#include "app/musica_api.h"

#include <filesystem>

#include "app/desktop_api.h"
#include "app/items.h"
#include "app/jobs.h"
#include "app/musica_runner.h"
#include "app/settings.h"
#include "app/variantes.h"
#include "base/errors.h"
#include "base/format.h"
#include "platform/dialogs.h"

namespace app {

namespace {

json ok_record() {
    json r = json::object();
    r["ok"] = true;
    return r;
}

void musica_start(Exchange& ex, const json& body) {
    json items = items_de(body);
    const std::string carpeta = texto_de(body_value(body, "carpeta"));
    std::error_code ec;
    if (!carpeta.empty() && !std::filesystem::is_directory(carpeta, ec))
        throw base::InvalidInput("No encuentro la carpeta de música.");
    auto last = last_sync();
    // The wedding counts only when a finished sync is there; otherwise the request is dropped
    // quietly and another source must be given.
    const bool usar_boda = truth(body_value(body, "boda")) && last && last->job;
    if (items.empty() && !usar_boda && carpeta.empty())
        throw base::InvalidInput("Añade archivos, usa la boda sincronizada o elige tu carpeta de música.");
    // Saved before start_tool, so the folder is remembered even when a busy slot refuses the job.
    if (!carpeta.empty()) {
        try {
            json cambio = json::object();
            cambio["carpeta_musica"] = carpeta;
            almacen_ajustes().ajustes(cambio);
        } catch (...) {
            // Not being able to remember the folder does not stop the job.
        }
    }
    start_tool("musica", [carpeta, items, usar_boda](const base::Event& cancel) {
        return run_musica(cancel, carpeta, items, usar_boda);
    });
    send_json(ex, 200, ok_record());
}

void musica_marcadores(Exchange& ex, const json&) {
    auto last = last_sync();
    if (!last || !last->job) throw base::InvalidInput("Primero sincroniza una boda.");
    // Comes back empty when the stored music belongs to an earlier sync, so after a new sync the
    // music job must run again.
    exporter::Markers m = marcadores_musica();
    if (m.empty()) throw base::InvalidInput("No hay música analizada todavía.");
    send_json(ex, 200, exportar_variante(*last, *last->job, "marcadores de música", m));
}

void musica_carpeta(Exchange& ex, const json& body) {
    json r = json::object();
    std::optional<std::string> carpeta = carpeta_escrita(body);
    // The dialog opens only when the request brought no folder; closing it without a choice
    // answers with "" and no error.
    if (!carpeta) carpeta = platform::choose_folder(textos_dialogo(body).titulo_o(TITULO_MUSICA));
    r["carpeta"] = carpeta.value_or("");
    send_json(ex, 200, r);
}

}  // namespace

void add_musica_routes(PostRoutes& routes) {
    routes["/api/musica/start"] = musica_start;
    routes["/api/musica/marcadores"] = musica_marcadores;
    routes["/api/musica/carpeta"] = musica_carpeta;
}

}  // namespace app
