// The looks folder: every built-in look as a .cube table in "Looks de cine Brisvane", with a
// preview of each on three frames of the film and one of the frames untouched.
#pragma once
#include <string>

#include "base/json.h"
#include "color/referencia.h"

namespace color {

// Writes the eight tables (fixed names, replaced by a later run) and, when the film gives
// frames, their previews; returns {carpeta, looks: [{clave, nombre, descripcion, cube, vista}],
// original}. Throws Cancelado (files written so far stay), sampler and writer errors.
base::json crear_looks(const std::string& pelicula, const std::string& carpeta,
                       const Progreso& progreso = nullptr, const base::Event* cancel = nullptr);

}  // namespace color
