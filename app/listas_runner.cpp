/*
 * Runs the playlist job on the tool thread, from the songs of the last search to a result whose
 * link is opened in the browser. Both services receive the songs, a settings reader, the cancel
 * event and a progress callback; Spotify also gets a way to save settings, and YouTube a cache
 * path.
 */
#include "app/listas_runner.h"

#include "app/canciones_runner.h"
#include "app/settings.h"
#include "base/log.h"
#include "platform/data_dir.h"
#include "platform/desktop.h"
#include "songs/listas_spotify.h"
#include "songs/listas_youtube.h"

namespace app {

json run_lista(const base::Event& cancel, const std::string& servicio) {
    auto cs = canciones_last();
    std::vector<json> canciones;
    if (cs && cs->lista_canciones.is_array())
        canciones.assign(cs->lista_canciones.begin(), cs->lista_canciones.end());
    // Asks the settings store at each call instead of keeping a copy from the start of the job.
    auto leer = [] { return almacen_ajustes().ajustes(); };
    auto progreso = [](double f, const std::string& m) { tool_progress(f, m); };
    json r;
    if (servicio == "spotify") {
        const std::string nombre = cs && !cs->lista_nombre.empty() ? cs->lista_nombre : NOMBRE_LISTA_DEFECTO;
        auto guardar = [](const json& cambios) {
            try {
                almacen_ajustes().ajustes(cambios);
            } catch (const std::exception& e) {
                // The playlist is still made; the next run signs in again.
                base::log_exception("Guardar el permiso de Spotify", e);
            }
        };
        r = songs::lista_spotify(canciones, nombre, leer, guardar, &cancel, progreso);
    } else {
        const std::string cache = (platform::dir_datos() / "youtube_cache.json").string();
        r = songs::lista_youtube(canciones, leer, cache, &cancel, progreso);
    }
    // The try covers just the link: a cancel or an error from the library calls above passes on to
    // the job layer.
    try {
        const std::string url = r.value("url", "");
        if (!url.empty()) platform::open_url(url);
    } catch (const std::exception&) {
        // Opening the browser is a courtesy; the links are in the result.
    }
    return r;
}

}  // namespace app
