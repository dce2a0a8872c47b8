// Result files of the colour module: written whole under the final name plus ".parcial" and
// moved over the final name in one step, so a name never holds a half-written file.
#pragma once
#include <string>
#include <string_view>

namespace color {

// Writes bytes to path + ".parcial" and renames it onto path (replacing a file of that name).
// Throws std::runtime_error on a write or rename failure; the partial file is then removed.
void escribir_resultado(const std::string& path, std::string_view bytes);

}  // namespace color
