// Internal to the job layer: what the tool job of the current thread made where, so that a job's
// own folders, partial and working files can be removed however it ends, and its finished files
// named after a cancel.
#pragma once
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/restos.h"

namespace app {

struct TrabajoEnDisco {
    double desde = 0.0;
    // Announcements may come from another thread (a worker's output reader): notas, anunciados and
    // vistos are changed under m.
    std::mutex m;
    std::vector<Resto> notas;                     // what the job noted in the record, in order
    std::vector<std::filesystem::path> anunciados;  // its files as announced (absolute), in order
    std::set<std::string> vistos;                 // notes already taken (kind and path)
    std::vector<std::string> salidas;             // outputs the job added, in order
};

// Takes one announcement of the job: notes it in the record (absolute, links in the folders above
// it resolved) unless a private folder of the job already holds it.
void anotar_en(TrabajoEnDisco& d, const std::filesystem::path& p, Resto::Tipo tipo);

// After a cancel (its working and partial files already removed): the finished files the job
// leaves: the outputs it added that are still there, then the files its own partial files became
// (a partial "<name>.parcial…" renamed onto "<name>" since the job started), leaving out hidden
// files and what es_ajeno says another job wrote. A file the job did not write is never named.
std::vector<std::string> archivos_guardados(TrabajoEnDisco& d,
                                            const std::function<bool(const std::string&)>& es_ajeno);

// The record of this thread's tool job; nullptr outside one (set and cleared by the job slot).
TrabajoEnDisco*& disco_del_hilo();

}  // namespace app
