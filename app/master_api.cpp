// The film mastering endpoint.
#include "app/master_api.h"

#include <filesystem>

#include "app/jobs.h"
#include "app/master_runner.h"
#include "audio/master.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/paths.h"

namespace app {

namespace {

// Gives false for an empty path, a folder, or a path that cannot be examined, since the error_code
// form does not throw on file-system errors.
bool es_archivo(const std::string& p) {
    std::error_code ec;
    return !p.empty() && std::filesystem::is_regular_file(base::to_path(p), ec);
}

void master_start(Exchange& ex, const json& body) {
    const std::string path = texto_de(body_value(body, "path"));
    std::string referencia = texto_de(body_value(body, "referencia"));
    json obj = body_value(body, "objetivo");
    const bool dialogos = salvo_falso(body_value(body, "dialogos"));
    if (!es_archivo(path)) throw base::InvalidInput("Elige la película exportada.");
    // A reference that cannot be used is dropped without an error; run_master then passes the
    // empty text on as no reference.
    if (!referencia.empty() && !es_archivo(referencia)) referencia = "";
    const std::string objetivo =
        obj.is_string() && audio::es_objetivo_master(obj.get<std::string>()) ? obj.get<std::string>() : "redes";
    // The values are captured as copies because the job thread goes on after this handler returns.
    start_tool("master", [path, objetivo, dialogos, referencia](const base::Event& cancel) {
        return run_master(cancel, path, objetivo, dialogos, referencia);
    });
    send_json(ex, 200, json{{"ok", true}});
}

}  // namespace

void add_master_routes(PostRoutes& routes) { routes["/api/master/start"] = master_start; }

}  // namespace app
