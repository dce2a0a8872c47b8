/*
 * Exports the built-in looks to one folder, a .cube table each and, when the film gives frames, a
 * preview strip next to it. The film is sampled once before the loop and the same chosen frames
 * serve every strip, so the previews can be compared with each other and with the untouched one.
 * Progress spends its first 0.4 on sampling and the rest on the looks.
 */
#include "color/looks_carpeta.h"

#include <filesystem>

#include "base/format.h"
#include "base/paths.h"
#include "color/looks.h"
#include "color/lut.h"
#include "color/muestreo.h"
#include "color/vista.h"

namespace color {

namespace fs = std::filesystem;

base::json crear_looks(const std::string& pelicula, const std::string& carpeta,
                       const Progreso& progreso, const base::Event* cancel) {
    // Calling an empty std::function throws, so a no-op takes its place and later calls need no
    // test.
    const Progreso p = progreso ? progreso : [](double, const std::string&) {};
    const fs::path dir = base::to_path(carpeta) / "Looks de cine Brisvane";
    fs::create_directories(dir);
    std::vector<Imagen> fr;
    if (!pelicula.empty())
        fr = fotogramas(pelicula, 24, 320, cancel, [&](double s) { p(0.4 * s, "Mirando tu película…"); });
    const std::vector<Imagen> muestras = fr.empty() ? std::vector<Imagen>{} : _elegir_muestras(fr, 3);
    // A fixed name that is the film itself is never written over.
    const std::string peli_abs =
        pelicula.empty() ? "" : base::path_str(base::absolute_path(base::to_path(pelicula)));
    auto es_peli = [&](const std::string& ruta) {
        return !peli_abs.empty() && base::path_str(base::absolute_path(base::to_path(ruta))) == peli_abs;
    };
    base::json looks = base::json::array();
    const auto& tabla = LOOKS();
    const int total = int(tabla.size());
    for (int i = 0; i < total; ++i) {
        _chk(cancel);
        const Look& l = tabla[i];
        std::string nombre;
        for (char c : l.nombre) {
            // The ampersand becomes y in the file name only; the title and the returned nombre
            // start from the look's own name.
            if (c == '&') nombre += "y";
            else nombre.push_back(c);
        }
        const std::string cube = base::path_str(dir / base::to_path("Brisvane - " + nombre + ".cube"));
        base::json entrada;
        entrada["clave"] = l.clave;
        entrada["nombre"] = l.nombre;
        entrada["descripcion"] = l.descripcion;
        if (!es_peli(cube)) escribir_cube(l.fn, cube, "Brisvane - " + l.nombre);
        entrada["cube"] = cube;
        entrada["vista"] = nullptr;
        if (!muestras.empty()) {
            // Drops the five characters of .cube, so X.cube gets X - vista previa.jpg.
            const std::string vista = cube.substr(0, cube.size() - 5) + " - vista previa.jpg";
            if (!es_peli(vista)) {
                _jpg(tira(muestras, l.fn, 180), vista);
                entrada["vista"] = vista;
            }
        }
        looks.push_back(std::move(entrada));
        // With eight looks the first ends at 0.4 + 0.6 / 8 = 0.475 and the last at 1.0.
        p(0.4 + 0.6 * (i + 1) / total, base::format("Creando looks… %d de %d", i + 1, total));
    }
    base::json inf;
    inf["carpeta"] = base::path_str(dir);
    inf["looks"] = std::move(looks);
    inf["original"] = nullptr;
    if (!muestras.empty()) {
        const std::string orig = base::path_str(dir / "Original - vista previa.jpg");
        if (!es_peli(orig)) {
            _jpg(tira(muestras, nullptr, 180), orig);
            inf["original"] = orig;
        }
    }
    return inf;
}

}  // namespace color
