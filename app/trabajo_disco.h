// Internal to the job layer: what the tool job of the current thread wrote where, so that a
// job's own folders and working files can be removed however it ends.
#pragma once
#include <filesystem>
#include <vector>

#include "app/restos.h"

namespace app {

struct TrabajoEnDisco {
    double desde = 0.0;
    std::vector<std::filesystem::path> creadas;  // folders the job made, in the order made
    std::vector<Resto> notas;                     // folders noted in the record
};

// The record of this thread's tool job; nullptr outside one (set and cleared by the job slot).
TrabajoEnDisco*& disco_del_hilo();

}  // namespace app
