// The colour job's single entry: a .cube table and its before/after preview from references or
// from a built-in look, and on request the coloured copy of the film.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "color/referencia.h"

namespace color {

struct PeticionColor {
    std::string modo = "ref";              // "look", or anything else: match references
    std::vector<std::string> referencias;
    std::string look = "natural";          // a key of LOOK_FN; others count as "natural"
    double fuerza = 0.8;
    bool piel = true;
    std::string nombre_ref;                // display name of the reference ("" for none)
    std::string salida = "lut";            // "video" also renders the coloured copy
    std::string calidad = "mp4";           // "prores" for a ProRes copy where possible
    const std::set<std::string>* codificadores = nullptr;  // encoder set (tests); none: the libraries'
};

// Writes the table, its preview and (salida "video") the copy into carpeta; returns the report
// {cube, nombre_cube, vista, [fotogramas, fotogramas_ref,] como, filas, video, [nombre_video,]
// tiempo_s} in the documented key order. Throws base::InvalidInput("para aplicarlo
// directamente hay que elegir tu vídeo (paso 1)") before any file, the encoder error after the
// table and preview, Cancelado and the errors of the steps unchanged.
base::json crear(const std::string& pelicula, const std::string& carpeta, const PeticionColor& pet,
                 const Progreso& progreso = nullptr, const base::Event* cancel = nullptr);

}  // namespace color
