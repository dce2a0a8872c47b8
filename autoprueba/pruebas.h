// The regression battery mode: "--pruebas CASES OUT [--larga]" runs the stored cases and the
// extra tests, prints an account and writes "informe_pruebas.json".
#pragma once
#include <string>
#include <vector>

#include "base/json.h"

namespace autoprueba {

// The whole battery, given the process's arguments (program first): 0 when nothing failed,
// else 1. Malformed arguments, manifests and cases throw (the caller prints and exits 1).
int pruebas_main(const std::vector<std::string>& args);
// The manifest of a battery folder. Throws for a missing or unreadable file, a byte-order mark,
// bad JSON or no "casos".
base::json leer_manifiesto(const std::string& carpeta);
// One detail line of a case: "   %-46s esperado %-18s -> %-8s %s %s".
std::string linea_detalle(const base::json& d);
// The summary line of a case: "   -> BIEN|CON PROBLEMAS · peor X ms · Y s".
std::string linea_resumen(const base::json& r);

}  // namespace autoprueba
