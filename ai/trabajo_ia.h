// The worker's separation operations: "separar", "valorar" and "pelicula" registered with the
// operation table, for the add-on's plugin (where the model runtime is in the process).
#pragma once

namespace ai {

// Declares the model runtime present in this process (ia_local) and registers the three
// operations; each reads its arguments from the request record. Harmless when called again.
void registrar_operaciones_separacion();

}  // namespace ai
