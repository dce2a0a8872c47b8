// The folders and working files a tool job notes as its own (see app/jobs.h).
#include "app/trabajo_disco.h"

#include <algorithm>
#include <system_error>

#include "app/jobs.h"
#include "base/paths.h"

namespace app {

TrabajoEnDisco*& disco_del_hilo() {
    thread_local TrabajoEnDisco* d = nullptr;
    return d;
}

void carpeta_del_trabajo(const std::filesystem::path& dir) {
    TrabajoEnDisco* d = disco_del_hilo();
    if (!d || dir.empty()) return;
    namespace fs = std::filesystem;
    const fs::path abs = base::absolute_path(dir);
    std::vector<fs::path> nuevas;
    std::error_code ec;
    for (fs::path p = abs; p.has_relative_path(); p = p.parent_path()) {
        if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) break;
        nuevas.push_back(p);
    }
    for (auto it = nuevas.rbegin(); it != nuevas.rend(); ++it)
        if (std::find(d->creadas.begin(), d->creadas.end(), *it) == d->creadas.end()) d->creadas.push_back(*it);
    Resto r{base::path_str(abs), este_proceso(), d->desde, false, !nuevas.empty()};
    for (const Resto& x : d->notas)
        if (x.carpeta == r.carpeta) return;
    d->notas.push_back(r);
    anotar_resto(r);
}

void temporal_del_trabajo(const std::filesystem::path& dir) {
    TrabajoEnDisco* d = disco_del_hilo();
    if (!d || dir.empty()) return;
    Resto r{base::path_str(base::absolute_path(dir)), este_proceso(), d->desde, true, false};
    d->notas.push_back(r);
    anotar_resto(r);
}

}  // namespace app
