// The stored battery of the regression tests, generated from seeds: "manifiesto.json" and one
// folder per case (short, long, drift, odd files, many files).
#pragma once
#include <string>

namespace bateria {

// Writes the battery into carpeta (created). Throws on any write failure.
void generar(const std::string& carpeta);

}  // namespace bateria
