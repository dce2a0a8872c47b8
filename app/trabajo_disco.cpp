// The folders and working files a tool job notes as its own (see app/jobs.h).
#include "app/trabajo_disco.h"

#include <algorithm>
#include <set>
#include <string>
#include <system_error>

#include "app/jobs.h"
#include "base/paths.h"

namespace app {

namespace {

// The regular files directly in dir (links and folders left out); none when it cannot be read.
std::vector<std::filesystem::path> archivos_de(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), fin;
    for (; !ec && it != fin; it.increment(ec)) {
        std::error_code ec2;
        if (it->symlink_status(ec2).type() == fs::file_type::regular) out.push_back(it->path());
    }
    return out;
}

// Hidden files (the working folders' kin) and files still being written are not results.
bool es_resultado(const std::string& nombre) {
    return !nombre.empty() && nombre[0] != '.' && nombre.find(".parcial") == std::string::npos &&
           nombre.find(".descargando") == std::string::npos;
}

}  // namespace

std::vector<std::string> archivos_guardados(const TrabajoEnDisco& d,
                                            const std::function<bool(const std::string&)>& es_ajeno) {
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::set<std::string> vistos;
    auto anadir = [&](const std::string& ruta) {
        std::error_code ec;
        if (fs::symlink_status(base::to_path(ruta), ec).type() != fs::file_type::regular) return;
        if (vistos.insert(base::path_str(base::absolute_path(base::to_path(ruta)))).second) out.push_back(ruta);
    };
    for (const std::string& s : d.salidas) anadir(s);
    for (const auto& [dir, antes] : d.previos) {
        std::vector<std::string> nuevos;
        for (const fs::path& p : archivos_de(dir)) {
            const std::string nombre = base::path_str(p.filename());
            if (antes.count(nombre) || !es_resultado(nombre)) continue;
            const std::string ruta = base::path_str(p);
            if (!es_ajeno(ruta)) nuevos.push_back(ruta);
        }
        std::sort(nuevos.begin(), nuevos.end());
        for (const std::string& r : nuevos) anadir(r);
    }
    return out;
}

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
    std::set<std::string> antes;
    for (const fs::path& p : archivos_de(abs)) antes.insert(base::path_str(p.filename()));
    d->previos.emplace_back(abs, std::move(antes));
}

void temporal_del_trabajo(const std::filesystem::path& dir) {
    TrabajoEnDisco* d = disco_del_hilo();
    if (!d || dir.empty()) return;
    Resto r{base::path_str(base::absolute_path(dir)), este_proceso(), d->desde, true, false};
    d->notas.push_back(r);
    anotar_resto(r);
}

}  // namespace app
