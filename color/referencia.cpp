/*
 * Derives a grade from the colour statistics of reference pictures, saves it as a .cube table and
 * draws a sheet to judge it by. Film and references are sampled first, then compared, and the
 * resulting function feeds both the table and the preview. Without a film, neutral statistics and
 * a chart take its place. The output name is settled before anything is written, so that neither
 * output replaces an input.
 */
#include "color/referencia.h"

#include <chrono>
#include <filesystem>

#include "base/errors.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "color/estadisticas.h"
#include "color/firma.h"
#include "color/lut.h"
#include "color/muestreo.h"
#include "color/transformacion.h"
#include "color/vista.h"

namespace color {

namespace fs = std::filesystem;

namespace {

// Both the stored inputs and the candidates pass through here, so paths are compared in one form.
std::string absoluto(const std::string& p) {
    return base::path_str(base::absolute_path(base::to_path(p)));
}

// A candidate is refused when it exists, when it is an input, or when a companion file sharing its
// stem would be an input. Companions are compared with the inputs only, not with the disk. cand
// must end in ext.
bool tomado(const std::string& cand, const std::string& ext, const std::set<std::string>& orig,
            const std::vector<std::string>& companeros) {
    std::error_code ec;
    // exists follows links and says no for a broken one, so links are asked about separately. The
    // error_code forms keep a failed query from throwing.
    if (fs::exists(base::to_path(cand), ec) || fs::is_symlink(base::to_path(cand), ec)) return true;
    if (orig.count(absoluto(cand))) return true;
    const std::string raiz = cand.substr(0, cand.size() - ext.size());
    for (const auto& s : companeros)
        if (orig.count(absoluto(raiz + s))) return true;
    return false;
}

}  // namespace

std::string _nombre(const std::string& carpeta, const std::string& base, const std::string& ext,
                    const std::set<std::string>& originales,
                    const std::vector<std::string>& companeros) {
    std::set<std::string> orig;
    for (const auto& o : originales) orig.insert(absoluto(o));
    auto unir = [&](const std::string& nombre) {
        return base::path_str(base::to_path(carpeta) / base::to_path(nombre));
    };
    std::string cand = unir(base + ext);
    // Tries X.cube, then X 2.cube, X 3.cube and so on. The name is only checked, not reserved.
    for (long n = 2; tomado(cand, ext, orig, companeros); ++n)
        cand = unir(base + " " + std::to_string(n) + ext);
    return cand;
}

// Stacks the rows from the top with 12 pixels between them; a narrower row leaves the dark grey
// ground on its right. Three rows of 180 make 564 pixels and start at 0, 192 and 384. Needs at
// least one row.
Imagen hoja(const std::vector<Imagen>& filas) {
    int alto = 12 * int(filas.size() - 1), ancho = 0;
    for (const auto& f : filas) alto += f.h, ancho = std::max(ancho, f.w);
    Imagen out(alto, ancho, 0.08f);
    int y0 = 0;
    for (const auto& f : filas) {
        for (int y = 0; y < f.h; ++y) std::copy_n(f.fila(y), size_t(f.w) * 3, out.fila(y0 + y));
        y0 += f.h + 12;
    }
    return out;
}

base::json lut_desde_referencia(const std::string& pelicula,
                                const std::vector<std::string>& referencias,
                                const std::string& carpeta, double fuerza, bool piel,
                                const Progreso& progreso, const base::Event* cancel,
                                const std::string& nombre_ref) {
    const auto t0 = std::chrono::steady_clock::now();
    const Progreso p = progreso ? progreso : [](double, const std::string&) {};
    fs::create_directories(base::to_path(carpeta));
    const bool hay_peli = !pelicula.empty();
    std::vector<Imagen> fp;
    if (hay_peli) {
        p(0, "Mirando tu película…");
        fp = fotogramas(pelicula, 120, 320, cancel,
                        [&](double s) { p(0.45 * s, "Mirando tu película…"); });
        if (fp.empty()) throw base::InvalidInput("no he podido leer la imagen de tu película");
    }
    std::vector<Imagen> fr;
    const size_t N = referencias.size();
    for (size_t i = 0; i < N; ++i) {
        // References share about 120 frames with a floor of 12 each: four get 30, while twenty get
        // 12 rather than 6.
        const int n = N == 1 ? 120 : std::max(12, int(120 / N));
        auto r = fotogramas(referencias[i], n, 320, cancel, [&](double s) {
            // Each reference fills an equal part of the range 0.45 to 0.9; the second of two
            // starts at 0.675.
            p(0.45 + 0.45 * (double(i) + s) / double(N), "Mirando la referencia…");
        });
        for (auto& f : r) fr.push_back(std::move(f));
    }
    // References that give no frames are passed over as long as another one gives some.
    if (fr.empty()) throw base::InvalidInput("no he podido leer la imagen de la referencia");
    _chk(cancel);
    const EstadisticasColor est_ref = analizar_fotogramas(fr);
    FuncionColor grade;
    if (hay_peli) {
        grade = transformacion(analizar_fotogramas(fp), est_ref, fuerza, piel);
    } else {
        const auto neu = neutro();
        // With no film to measure, lightness follows the reference at half strength and colour at
        // full: fuerza 0.8 gives 0.4 and 0.8.
        FuncionColor luz = transformacion(neu, est_ref, fuerza * 0.5, piel);
        FuncionColor col = transformacion(neu, est_ref, fuerza, piel);
        // Takes L from the weaker grade and a and b from the stronger. Both functions are captured
        // by value because grade outlives this block.
        grade = [luz, col](const Colores& rgb) {
            const Colores a = a_oklab(luz(rgb));
            Colores b = a_oklab(col(rgb));
            for (size_t i = 0; i < b.size(); i += 3) b[i] = a[i];
            return de_oklab(b);
        };
    }
    // referencias[0] exists here, since an empty list would have left fr empty and thrown above.
    const std::string nombre = nombre_ref.empty() ? base::stem_of(base::to_path(referencias[0]))
                                                  : nombre_ref;
    std::set<std::string> originales;
    for (const auto& r : referencias) originales.insert(absoluto(r));
    if (hay_peli) originales.insert(absoluto(pelicula));
    const std::string base_nombre =
        hay_peli ? base::stem_of(base::to_path(pelicula)) + " - como " + nombre + " Brisvane"
                 : "Como " + nombre + " Brisvane";
    const std::string cube =
        _nombre(carpeta, base_nombre, ".cube", originales, {" - vista previa.jpg"});
    // The table is written before the preview, so a later cancel or preview error leaves the .cube
    // in the folder.
    escribir_cube(grade, cube, "Brisvane - como " + nombre);
    p(0.95, "Preparando la vista previa…");
    // The last step is looked at like the others: a cancel that comes while the preview is made
    // ends the call before it reports its end.
    _chk(cancel);
    const std::vector<Imagen> muestras = hay_peli ? _elegir_muestras(fp, 3) : std::vector<Imagen>{carta()};
    // From top to bottom: the samples untouched, the same samples graded, and the reference.
    const Imagen sheet = hoja({tira(muestras), tira(muestras, grade), tira(_elegir_muestras(fr, 3))});
    _chk(cancel);
    // This suffix must match the companion given to _nombre, or the check against the inputs would
    // cover another file.
    const std::string vista = cube.substr(0, cube.size() - 5) + " - vista previa.jpg";
    _jpg(sheet, vista);
    _chk(cancel);
    p(1.0, "Hecho");
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    base::json inf;
    inf["cube"] = cube;
    inf["nombre_cube"] = base::base_name(base::to_path(cube));
    inf["vista"] = vista;
    inf["fotogramas"] = hay_peli ? distintos(fp).size() : 0;
    inf["fotogramas_ref"] = distintos(fr).size();
    inf["tiempo_s"] = base::round_to(dt, 1);
    return inf;
}

}  // namespace color
