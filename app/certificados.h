// Trust for the process's HTTPS connections: decided once at start-up, preferring the system's
// own trust store, else the CA bundle shipped beside the program.
#pragma once
#include <string>
#include <utility>

namespace app::certificados {

// Chooses the trust source; runs once (later calls do nothing), never throws.
void activar();
// The self-test's view: (ok, short Spanish detail). Never throws.
std::pair<bool, std::string> comprobar();
// CA file an HTTPS client must load as its only trust, "" to use the system's store.
std::string ca_file();

}  // namespace app::certificados
