// The folders and files a tool job notes as its own (see app/jobs.h).
#include "app/trabajo_disco.h"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "app/jobs.h"
#include "base/paths.h"

namespace app {

namespace {

namespace fs = std::filesystem;

// Change times are compared with a little slack for coarse file-system clocks.
constexpr double HOLGURA_S = 2.0;

// The absolute path with the links of the folders above it resolved (the record then names no
// link; a link at the name itself is the program's to replace, never to follow).
fs::path resuelta(const fs::path& abs) {
    std::error_code ec;
    const fs::path arriba = fs::weakly_canonical(abs.parent_path(), ec);
    return ec ? abs : arriba / abs.filename();
}

bool dentro_de(const std::string& ruta, const std::string& carpeta) {
    return ruta.size() > carpeta.size() && ruta.compare(0, carpeta.size(), carpeta) == 0 && ruta[carpeta.size()] == '/';
}

}  // namespace

void anotar_en(TrabajoEnDisco& d, const fs::path& p, Resto::Tipo tipo) {
    if (p.empty()) return;
    const fs::path abs = base::absolute_path(p);
    const std::string ruta = base::path_str(resuelta(abs));
    std::lock_guard<std::mutex> g(d.m);
    for (const Resto& r : d.notas)
        if (r.tipo == Resto::propia && dentro_de(ruta, r.ruta)) return;  // goes with its folder
    if (!d.vistos.insert(std::to_string(static_cast<int>(tipo)) + ruta).second) return;
    Resto r{tipo, ruta, este_proceso(), d.desde};
    d.notas.push_back(r);
    if (tipo == Resto::archivo) d.anunciados.push_back(abs);
    anotar_resto(r);
}

std::vector<std::string> archivos_guardados(TrabajoEnDisco& d,
                                            const std::function<bool(const std::string&)>& es_ajeno) {
    std::vector<std::string> out;
    std::set<std::string> listados;
    auto anadir = [&](const std::string& ruta) {
        std::error_code ec;
        if (fs::symlink_status(base::to_path(ruta), ec).type() != fs::file_type::regular) return;
        if (listados.insert(base::path_str(base::absolute_path(base::to_path(ruta)))).second) out.push_back(ruta);
    };
    for (const std::string& s : d.salidas) anadir(s);
    std::vector<fs::path> anunciados;
    {
        std::lock_guard<std::mutex> g(d.m);
        anunciados = d.anunciados;
    }
    for (const fs::path& a : anunciados) {
        const std::string nombre = base::path_str(a.filename());
        const size_t corte = nombre.rfind(".parcial");
        if (corte == std::string::npos || corte == 0 || nombre[0] == '.') continue;
        const fs::path final_ = a.parent_path() / base::to_path(nombre.substr(0, corte));
        const std::string ruta = base::path_str(final_);
        if (es_ajeno(ruta)) continue;
        // The rename that finished it is the last change of the file: an older one is not the job's.
        struct stat st {};
        if (::lstat(final_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const double cambio = static_cast<double>(st.st_ctim.tv_sec) + static_cast<double>(st.st_ctim.tv_nsec) * 1e-9;
        if (cambio >= d.desde - HOLGURA_S) anadir(ruta);
    }
    return out;
}

TrabajoEnDisco*& disco_del_hilo() {
    thread_local TrabajoEnDisco* d = nullptr;
    return d;
}

void carpeta_del_trabajo(const fs::path& dir) {
    TrabajoEnDisco* d = disco_del_hilo();
    if (!d || dir.empty()) return;
    const fs::path abs = base::absolute_path(dir);
    // The folders of its path that are not there yet are the job's to make: noted outermost first.
    std::vector<fs::path> nuevas;
    std::error_code ec;
    for (fs::path p = abs; p.has_relative_path(); p = p.parent_path()) {
        if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) break;
        nuevas.push_back(p);
    }
    for (auto it = nuevas.rbegin(); it != nuevas.rend(); ++it) anotar_en(*d, *it, Resto::carpeta);
}

void temporal_del_trabajo(const fs::path& dir) {
    TrabajoEnDisco* d = disco_del_hilo();
    if (!d || dir.empty()) return;
    anotar_en(*d, dir, Resto::propia);
}

}  // namespace app
