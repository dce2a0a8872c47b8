// The results folder a page request names for its task, checked before any job uses it.
#pragma once
#include <string>

#include "base/json.h"

namespace app {

// "" for none, false, zero or empty; otherwise the value as text with a leading "~" expanded
// to the home folder, made absolute, when it names an existing folder the process may write
// to, else "". Never throws, whatever the value's type.
std::string destino_valido(const base::json& d) noexcept;

}  // namespace app
