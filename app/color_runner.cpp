/*
 * Runs the two colour jobs: a grade built from references or a look, and a folder of looks made
 * from a film. Both settle the results folder first, call the colour library with a progress
 * callback and the cancel event, then hand the paths in its report to add_outputs and return the
 * report. run_color also turns video links into local thumbnails before that call and deletes them
 * afterwards, whether it succeeded or threw. Outputs are recorded after the library returns, so a
 * job that throws adds none here.
 */
#include "app/color_runner.h"

#include <ctime>
#include <filesystem>

#include "app/jobs.h"
#include "app/restos.h"
#include "app/results.h"
#include "base/files.h"
#include "base/paths.h"
#include "color/crear.h"
#include "color/looks_carpeta.h"
#include "color/youtube.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// Made absolute before the parent is taken, because a bare name such as "film.mov" has an empty
// parent.
std::string carpeta_de(const std::string& p) {
    return base::path_str(base::absolute_path(base::to_path(p)).parent_path());
}

bool es_archivo(const std::string& p) {
    std::error_code ec;
    return fs::is_regular_file(base::to_path(p), ec);
}

void progreso(double f, const std::string& m) { tool_progress(f, m); }

void anadir(std::vector<std::string>& v, const base::json& j) {
    if (j.is_string() && !j.get<std::string>().empty()) v.push_back(j.get<std::string>());
}

}  // namespace

base::json run_color(const base::Event& cancel, const ColorArgs& a) {
    std::string base_dir;
    if (!a.pelicula.empty()) {
        base_dir = carpeta_de(a.pelicula);
    } else {
        // With no film, the first reference that exists on disk decides where the results go;
        // links are passed over, and with links alone the default folder is used.
        for (const auto& r : a.refs)
            if (es_archivo(r)) {
                base_dir = carpeta_de(r);
                break;
            }
        if (base_dir.empty()) base_dir = base::path_str(carpeta_por_defecto());
    }
    const fs::path resultados = dir_resultados(base_dir);
    const fs::path tmp = resultados / ".brisvane_tmp";
    // Named with the process id in the hidden working folder, the form by which a later start-up
    // knows it as this run's: noted before it is made, so a killed run's thumbnails go too.
    const fs::path miniaturas =
        tmp / (std::to_string(este_proceso()) + "_yt_" + std::to_string(static_cast<long long>(std::time(nullptr))));
    base::json inf;
    try {
        color::PeticionColor pet;
        pet.modo = a.modo;
        pet.look = a.look;
        pet.fuerza = a.fuerza;
        pet.piel = a.piel;
        pet.salida = a.salida;
        pet.calidad = a.calidad;
        if (a.modo == "ref") {
            for (const auto& r : a.refs) {
                // The disk check keeps an existing file whose name could pass for a video link as
                // a plain reference.
                if (color::id_youtube(r) && !es_archivo(r)) {
                    tool_progress(0.0, "Mirando el vídeo de YouTube…");
                    temporal_del_trabajo(miniaturas);
                    auto [fotos, titulo] = color::miniaturas_youtube(r, base::path_str(miniaturas));
                    pet.referencias.insert(pet.referencias.end(), fotos.begin(), fotos.end());
                    // The first title that is not empty stays; later videos do not replace it.
                    if (pet.nombre_ref.empty()) pet.nombre_ref = titulo;
                } else {
                    pet.referencias.push_back(r);
                }
            }
        }
        inf = color::crear(a.pelicula, base::path_str(resultados), pet, progreso, &cancel);
    } catch (...) {
        // Cleaned here as well as below, since the rethrow skips the code after the try.
        base::remove_all_quiet(miniaturas);
        std::error_code ec;
        fs::remove(tmp, ec);  // only when empty
        throw;
    }
    base::remove_all_quiet(miniaturas);
    std::error_code ec;
    fs::remove(tmp, ec);
    std::vector<std::string> salidas;
    // Tested with contains first, because reading a missing key with [] would add it as null to
    // the returned report.
    for (const char* k : {"cube", "vista", "video"})
        if (inf.contains(k)) anadir(salidas, inf[k]);
    add_outputs(salidas);
    inf["sin_video"] = a.pelicula.empty();
    return inf;
}

base::json run_looks(const base::Event& cancel, const std::string& pelicula) {
    const fs::path resultados = dir_resultados(carpeta_de(pelicula));
    // The library makes its looks folder; noted so that a job that writes nothing leaves none.
    carpeta_del_trabajo(resultados / "Looks de cine Brisvane");
    base::json inf = color::crear_looks(pelicula, base::path_str(resultados), progreso, &cancel);
    std::vector<std::string> salidas;
    for (const auto& l : inf["looks"]) {
        anadir(salidas, l["cube"]);
        anadir(salidas, l["vista"]);
    }
    anadir(salidas, inf["original"]);
    add_outputs(salidas);
    return inf;
}

}  // namespace app
