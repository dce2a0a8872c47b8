// Grades taken from references: the .cube table and before/after preview that move a film (or a
// neutral stand-in) toward reference videos and photos, and the free-name rule of the outputs.
#pragma once
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "color/espacio.h"

namespace color {

using Progreso = std::function<void(double, const std::string&)>;

// First free path "carpeta/base ext", else "carpeta/base N ext" for N = 2, 3, …: a name is taken
// when it exists or its absolute path is in originales, or when one of the companion names
// (the candidate without ext followed by each suffix, e.g. its preview) is in originales.
std::string _nombre(const std::string& carpeta, const std::string& base, const std::string& ext,
                    const std::set<std::string>& originales = {},
                    const std::vector<std::string>& companeros = {});

// Builds the grade from the references (videos, stills, thumbnails) toward which the film
// (none or "" for a neutral stand-in) moves, writes the table and its preview in carpeta and
// returns {cube, nombre_cube, vista, fotogramas, fotogramas_ref, tiempo_s}.
// Throws base::InvalidInput "no he podido leer la imagen de tu película" / "… de la
// referencia", Cancelado, and the errors of the sampler or the writers.
base::json lut_desde_referencia(const std::string& pelicula,
                                const std::vector<std::string>& referencias,
                                const std::string& carpeta, double fuerza = 1.0, bool piel = true,
                                const Progreso& progreso = nullptr,
                                const base::Event* cancel = nullptr,
                                const std::string& nombre_ref = "");

// The preview sheet: the strips stacked 12 pixels apart on dark grey, as wide as the widest.
Imagen hoja(const std::vector<Imagen>& filas);

}  // namespace color
