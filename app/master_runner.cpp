// The film mastering tool job.
#include "app/master_runner.h"

#include "ai/externo.h"
#include "app/api.h"
#include "app/ia_runner.h"
#include "app/jobs.h"
#include "app/results.h"
#include "audio/master.h"
#include "base/paths.h"

namespace app {

base::json run_master(const base::Event& cancel, const std::string& src, const std::string& objetivo, bool dialogos,
                      const std::string& referencia) {
    // Made absolute before its parent is taken: a bare "film.mov" has an empty parent path, which
    // names no folder.
    const std::string abs = base::path_str(base::absolute_path(base::to_path(src)));
    const std::string carpeta = base::path_str(dir_resultados(base::path_str(base::to_path(abs).parent_path())));
    const std::optional<bool> flag = separacion();
    // A flag without a value counts as no AI, the same as false.
    bool ia = flag.has_value() && *flag;
    // A missing model is told before any work; the film then gets its final loudness only.
    const std::optional<std::string> falta = ia && dialogos ? falta_para_dialogos(cancel) : std::nullopt;
    // A missing model turns the AI off without stopping the mastering; the text in falta is kept
    // for the notice added to the report afterwards.
    ia = ia && !falta;
    audio::ServiciosIA servicios;
    servicios.disponible = [] { return ai::separacion_disponible(); };
    servicios.pelicula = [](const std::string& s, const std::string& dir, const audio::ProgresoMaster& p,
                            const base::Event* c) { return ai::separar_externo(s, dir, {}, p, c, 0, 0, "pelicula"); };
    base::json r = audio::masterizar_pelicula(
        src, carpeta, objetivo, dialogos, referencia.empty() ? std::nullopt : std::optional<std::string>(referencia),
        {}, [](double f, const std::string& m) { tool_progress(f, m); }, &cancel, ia, servicios);
    if (falta) avisar_sin_modelo(r, *falta);
    std::vector<std::string> outs;
    // Keys that are absent, not text or empty are skipped, so a report without one of the two
    // files adds just the other. Nothing is added when the mastering throws, as this point is then
    // not reached.
    for (const char* k : {"video", "audio"})
        if (r.contains(k) && r[k].is_string() && !r[k].get<std::string>().empty()) outs.push_back(r[k].get<std::string>());
    add_outputs(outs);
    return r;
}

}  // namespace app
