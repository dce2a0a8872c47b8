// The command-line entries of the self-test modes: default folders, and an error that escapes a
// mode printed with its description on the error output (exit status 1).
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "autoprueba/autoprueba.h"

namespace autoprueba {

// "--autoprueba [folder]": folder "" means "Brisvane autoprueba" in the home folder; certificados
// is the trust set-up's check. Returns the exit status; never throws.
int modo_autoprueba(const std::string& folder, std::function<std::pair<bool, std::string>()> certificados);

// "--pruebas CASES OUT [--larga]" with the process's arguments. Returns the exit status; never
// throws (an escaping error goes to the error output with status 1).
int modo_pruebas(const std::vector<std::string>& args);

}  // namespace autoprueba
