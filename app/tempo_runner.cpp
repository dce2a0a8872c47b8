/*
 * Marks the songs one after another and gathers their reports in one JSON object. Each song's
 * files join the outputs as soon as it is done, so a failure in a later song does not take them
 * off the list.
 */
#include "app/tempo_runner.h"

#include <filesystem>

#include "app/jobs.h"
#include "app/results.h"
#include "music/tempo.h"

namespace app {

namespace fs = std::filesystem;

json run_tempo(const base::Event& cancel, const std::vector<std::string>& paths, const std::string& cada,
               const std::string& fps) {
    json canciones = json::array();
    const double n = static_cast<double>(std::max<size_t>(1, paths.size()));
    for (size_t k = 0; k < paths.size(); ++k) {
        const std::string& ruta = paths[k];
        std::error_code ec;
        fs::path abs = fs::absolute(ruta, ec);
        // When no absolute path can be worked out, the path is used as it was given.
        if (ec) abs = ruta;
        const fs::path carpeta = dir_resultados(abs.lexically_normal().parent_path().string());
        const std::string nombre = fs::path(ruta).filename().string();
        // Each song fills an equal share of the bar: with 4 songs, the third (k = 2) halfway
        // through reports (2 + 0.5) / 4 = 0.625.
        json r = music::marcar_cancion(
            ruta, carpeta.string(), cada, fps, true,
            [&, k](double f, const std::string& m) { tool_progress((static_cast<double>(k) + f) / n, nombre + " · " + m); },
            &cancel);
        std::vector<std::string> salidas;
        for (const char* key : {"xml", "fcpxml", "claqueta"})
            if (r[key].is_string() && !r[key].get<std::string>().empty()) salidas.push_back(r[key]);
        add_outputs(salidas);
        canciones.push_back(std::move(r));
    }
    json out = json::object();
    out["canciones"] = std::move(canciones);
    return out;
}

}  // namespace app
