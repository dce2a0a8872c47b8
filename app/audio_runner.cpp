/*
 * Takes a list of selected files through a media tool one by one, then writes a variant timeline
 * when files of the synced wedding got replacement audio. The loop in run_por_archivo knows
 * nothing about the tool itself: run_audio hands it a set of callbacks, and for a given file
 * operar runs first, relacionar may note a replacement, and salidas names what was written. The
 * replacements gather in cambios and dividir across the files and are applied once, after the
 * loop.
 */
#include "app/audio_runner.h"

#include "app/jobs.h"
#include "app/results.h"
#include "audio/mejoras.h"
#include "base/paths.h"

namespace app {

json run_por_archivo(const base::Event& cancel, const json& items, bool secuencia, const HerramientaPorArchivo& h) {
    // One snapshot of the last sync serves the whole job, even when a sync finishes meanwhile.
    const std::shared_ptr<const LastSync> last = last_sync();
    const Seleccion sel = preparar(items, last.get());
    const std::vector<std::string> orig = originales(sel, last.get());

    json informes = json::array();
    Cambios cambios;
    Dividir dividir;
    const size_t n = sel.size();
    for (size_t k = 0; k < n; ++k) {
        const ItemSel& it = sel[k];
        const std::string nombre = base::base_name(base::to_path(it.path));
        // With n = 4, the third file (k = 2) at f = 0.5 reports (2 + 0.5) / 4 = 0.625.
        const ProgresoArchivo prog = [k, n, nombre](double f, const std::string& m) {
            tool_progress((static_cast<double>(k) + f) / static_cast<double>(n), nombre + " · " + m);
        };
        const bool de_boda = it.clip && last && last->job;
        const std::string carpeta =
            de_boda ? base::path_str(base::to_path(last->dir) / base::to_path(last->name + h.sufijo_boda))
                    : base::path_str(carpeta_salida(it.path, h.sufijo_suelto));
        // The tool makes this folder itself; the job layer removes it again if nothing lands in it.
        carpeta_del_trabajo(base::to_path(carpeta));
        json informe = h.operar(it.path, carpeta, orig, prog, cancel);
        informes.push_back(informe);
        // A clip with video gets its processed file but keeps its own source in the variant.
        if (de_boda && !it.clip->has_video()) h.relacionar(*it.clip, informe, cambios, dividir);
        // Registered inside the loop, so files already finished stay known as outputs if a later
        // one throws.
        add_outputs(h.salidas(informe));
    }

    json r = json::object();
    r[h.clave] = std::move(informes);
    if (secuencia && (!cambios.empty() || !dividir.empty()) && last && last->job) {
        const engine::SyncResult copia = copia_job(*last->job, cambios, dividir);
        const json variante = exportar_variante(*last, copia, h.sufijo_variante);
        for (const auto& [k, v] : variante.items()) r[k] = v;
    }
    return r;
}

json run_audio(const base::Event& cancel, const json& items, const std::string& limpieza, bool realzar,
               const std::string& master, bool secuencia) {
    HerramientaPorArchivo h;
    h.sufijo_boda = " - audio mejorado Brisvane";
    h.sufijo_suelto = "audio mejorado";
    h.sufijo_variante = "audio mejorado";
    h.clave = "archivos";
    // Capturing by reference works because run_por_archivo returns before these parameters go out
    // of scope.
    h.operar = [&](const std::string& path, const std::string& carpeta, const std::vector<std::string>& orig,
                   const ProgresoArchivo& prog, const base::Event& ev) {
        audio::OpcionesMejora op;
        op.limpieza = limpieza;
        op.realzar = realzar;
        op.master = master;
        op.originales = orig;
        op.progreso = prog;
        op.cancel = &ev;
        return audio::mejorar_archivo(path, carpeta, op);
    };
    h.salidas = [](const json& informe) { return std::vector<std::string>{informe.at("archivo").get<std::string>()}; };
    // Enhancement gives one file per clip, so a swap by clip id is enough and dividir stays empty.
    h.relacionar = [](const engine::Clip& clip, const json& informe, Cambios& cambios, Dividir&) {
        cambios[clip.id] = informe.at("archivo").get<std::string>();
    };
    return run_por_archivo(cancel, items, secuencia, h);
}

}  // namespace app
