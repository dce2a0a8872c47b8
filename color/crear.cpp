/*
 * Runs one colour job from request to report. Depending on pet.modo it either exports a built-in
 * look or matches references through lut_desde_referencia, and both routes leave the table's path
 * and file name in the same JSON object. When a video copy is wanted, the second stage reads those
 * two entries back to apply the table and to name the result, so the table has to be written
 * first. Progress from both stages is scaled into one 0–1 range.
 */
#include "color/crear.h"

#include <chrono>
#include <filesystem>

#include "base/errors.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "color/looks.h"
#include "color/lut.h"
#include "color/muestreo.h"
#include "color/video.h"
#include "color/vista.h"

namespace color {

namespace fs = std::filesystem;

namespace {

std::string sin_ampersand(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '&') o += "y";
        else o.push_back(c);
    }
    return o;
}

// Each search restarts at the beginning, so an occurrence formed by joining the text around an
// erased one goes too. q must not be empty: an empty string is found at once and the loop would
// not end.
std::string quitar_todas(std::string s, const std::string& q) {
    for (size_t i; (i = s.find(q)) != std::string::npos;) s.erase(i, q.size());
    return s;
}

std::string absoluto(const std::string& p) { return base::path_str(base::absolute_path(base::to_path(p))); }

}  // namespace

base::json crear(const std::string& pelicula, const std::string& carpeta, const PeticionColor& pet,
                 const Progreso& progreso, const base::Event* cancel) {
    const auto t0 = std::chrono::steady_clock::now();
    // Calling an empty std::function throws, so a do-nothing callback stands in and later steps
    // can report without a test.
    const Progreso p = progreso ? progreso : [](double, const std::string&) {};
    fs::create_directories(base::to_path(carpeta));
    const bool hay_peli = !pelicula.empty();
    if (pet.salida == "video" && !hay_peli)
        throw base::InvalidInput("para aplicarlo directamente hay que elegir tu vídeo (paso 1)");
    const std::string stem = hay_peli ? base::stem_of(base::to_path(pelicula)) : "";
    std::set<std::string> originales;
    for (const auto& r : pet.referencias) originales.insert(absoluto(r));
    if (hay_peli) originales.insert(absoluto(pelicula));
    // Share of the progress bar given to the table. With a video the copy fills the rest:
    // rendering at 0.5 reports 0.3 + 0.7 × 0.5 = 0.65.
    const double reparto = pet.salida == "video" ? 0.3 : 1.0;
    const std::vector<std::string> vista_previa = {" - vista previa.jpg"};

    base::json inf;
    if (pet.modo == "look") {
        const Look* look = buscar_look(pet.look);
        // LOOKS() contains this key, so look is not null below even when the request names an
        // unknown one.
        if (!look) look = buscar_look("natural");
        std::vector<Imagen> fr;
        if (hay_peli) {
            p(0.0, "Mirando tu película…");
            fr = fotogramas(pelicula, 24, 320, cancel,
                            [&](double x) { p(x * 0.8 * reparto, "Mirando tu película…"); });
        }
        const std::string nombre = sin_ampersand(look->nombre);
        const std::string base_n = hay_peli ? stem + " - " + nombre + " Brisvane" : "Brisvane - " + nombre;
        const std::string cube = _nombre(carpeta, base_n, ".cube", originales, vista_previa);
        _chk(cancel);
        escribir_cube(look->fn, cube, "Brisvane - " + look->nombre);
        const std::string vista = cube.substr(0, cube.size() - 5) + " - vista previa.jpg";
        const std::vector<Imagen> muestras = fr.empty() ? std::vector<Imagen>{carta()} : _elegir_muestras(fr, 3);
        _jpg(hoja({tira(muestras), tira(muestras, look->fn)}), vista);
        inf["cube"] = cube;
        inf["nombre_cube"] = base::base_name(base::to_path(cube));
        inf["vista"] = vista;
        inf["como"] = look->nombre;
        inf["filas"] = 2;
    } else {
        inf = lut_desde_referencia(pelicula, pet.referencias, carpeta, pet.fuerza, pet.piel,
                                   [&](double x, const std::string& m) { p(x * reparto, m); }, cancel,
                                   pet.nombre_ref);
        inf["como"] = !pet.nombre_ref.empty() ? pet.nombre_ref
                                              : base::stem_of(base::to_path(pet.referencias.at(0)));
        inf["filas"] = 3;
    }
    inf["video"] = nullptr;
    if (pet.salida == "video") {
        const auto [codec, ext] = _codificador(pet.calidad, pet.codificadores);
        (void)codec;
        const std::string nombre_cube = inf["nombre_cube"].get<std::string>();
        // Cuts the five characters of ".cube" and the suffix the table name already carries, so
        // the suffix appears once, at the end of the video's name.
        const std::string base_v =
            quitar_todas(nombre_cube.substr(0, nombre_cube.size() - 5), " Brisvane") + " - coloreado Brisvane";
        const std::string dst = _nombre(carpeta, base_v, ext, originales);
        aplicar_a_video(pelicula, inf["cube"].get<std::string>(), dst, pet.calidad,
                        [&](double x, const std::string& m) { p(reparto + (1 - reparto) * x, m); }, cancel,
                        pet.codificadores);
        inf["video"] = dst;
        inf["nombre_video"] = base::base_name(base::to_path(dst));
    }
    // Nothing reports after the last step: a cancel that came during it is honoured here.
    _chk(cancel);
    p(1.0, "Hecho");
    const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    inf["tiempo_s"] = base::round_to(dt, 1);  // keeps its place in a reference report
    return inf;
}

}  // namespace color
