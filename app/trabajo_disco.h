// Internal to the job layer: what the tool job of the current thread wrote where, so that a
// job's own folders and working files can be removed however it ends.
#pragma once
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/restos.h"

namespace app {

struct TrabajoEnDisco {
    double desde = 0.0;
    std::vector<std::filesystem::path> creadas;  // folders the job made, in the order made
    std::vector<Resto> notas;                     // folders noted in the record
    // The user's folders the job writes into, each with the names it held when noted: what is new
    // there when the job ends is what the job wrote.
    std::vector<std::pair<std::filesystem::path, std::set<std::string>>> previos;
    std::vector<std::string> salidas;  // outputs the job added, in order
};

// After a cancel (its working and partial files already removed): the finished files the job
// leaves, the outputs it added that are still there first, then the files that appeared in its
// folders while it ran (by name within a folder), leaving out hidden and partial files and what
// es_ajeno says another job wrote.
std::vector<std::string> archivos_guardados(const TrabajoEnDisco& d,
                                            const std::function<bool(const std::string&)>& es_ajeno);

// The record of this thread's tool job; nullptr outside one (set and cleared by the job slot).
TrabajoEnDisco*& disco_del_hilo();

}  // namespace app
