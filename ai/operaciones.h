// The AI operations a worker can be asked for, by name: the code of each operation registers
// itself here, and the worker's plugin hands each request to the one it names.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "ai/ia_modulo.h"
#include "base/json.h"

namespace ai {

// Runs one request (the whole request record) with its progress callback; returns the result record.
using Operacion = std::function<base::json(const base::json& peticion, const Progreso& progreso)>;

// Registers (or replaces) the operation `nombre`: "separar", "valorar", "pelicula" or "tempo".
void registrar_operacion(const std::string& nombre, Operacion op);

// The operation a request names: "_fn" when it is "valorar", "tempo" or "pelicula", else "separar"
// (also when "_fn" is missing).
std::string operacion_de(const base::json& peticion);

// Runs the request: a source "src" that does not exist fails with "No se encuentra el archivo: <src>",
// an operation this build does not carry with "esta versión del módulo de IA no sabe hacer «<op>»".
// Whatever the operation throws passes on.
base::json ejecutar_peticion(const base::json& peticion, const Progreso& progreso);

}  // namespace ai
