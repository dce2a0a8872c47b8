/*
 * Turns a tempo request into a tool job. The body is read in full before start_tool is called, so
 * a request without a usable song throws and starts nothing. The reply only says that the job was
 * started; the songs' reports come from run_tempo.
 */
#include "app/tempo_api.h"

#include <array>
#include <filesystem>
#include <string_view>

#include "app/jobs.h"
#include "app/tempo_runner.h"
#include "base/errors.h"
#include "base/format.h"

namespace app {

namespace {

constexpr std::array<std::string_view, 9> FPS = {"auto", "23.976", "24", "25", "29.97", "30", "50", "59.94", "60"};

}  // namespace

PeticionTempo leer_peticion_tempo(const json& body) {
    std::vector<std::string> paths;
    const json lista = body_value(body, "paths");
    if (lista.is_array())
        for (const json& p : lista) {
            // The limit counts accepted songs, so skipped entries do not use it up: 5 missing
            // files followed by 30 good ones still give 30.
            if (paths.size() >= 30) break;
            std::error_code ec;
            // With ec, a path that cannot be examined is skipped instead of throwing.
            if (p.is_string() && !p.get<std::string>().empty() && std::filesystem::is_regular_file(p.get<std::string>(), ec))
                paths.push_back(p.get<std::string>());
        }
    if (paths.empty()) throw base::InvalidInput("Añade al menos una canción.");
    const json c = body_value(body, "cada");
    std::string cada = "tiempos";
    if (c == "compases" || c == "compases2" || c == "tiempos") cada = c.get<std::string>();
    std::string fps = texto_de(body_value(body, "fps"));
    if (fps.empty()) fps = "auto";
    bool conocido = false;
    for (std::string_view f : FPS) conocido |= (f == fps);
    if (!conocido || fps == "auto") fps = "25";
    return PeticionTempo{std::move(paths), std::move(cada), std::move(fps)};
}

namespace {

void tempo_start(Exchange& ex, const json& body) {
    PeticionTempo p = leer_peticion_tempo(body);
    // p is captured by value, so the job does not depend on this call's locals.
    start_tool("tempo", [p](const base::Event& cancel) { return run_tempo(cancel, p.paths, p.cada, p.fps); });
    json r = json::object();
    r["ok"] = true;
    send_json(ex, 200, r);
}

}  // namespace

void add_tempo_routes(PostRoutes& routes) { routes["/api/tempo/start"] = tempo_start; }

}  // namespace app
