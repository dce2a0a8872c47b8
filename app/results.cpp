/*
 * Picks the folder a task's results go into and file names that clash with nothing on disk. The
 * short overloads take a copy of the process-wide environment under its mutex and pass it to the
 * full ones, where completo fills the empty hooks before one is called. output_paths and
 * carpeta_salida build on dir_resultados, which may create a folder and note it as the job's. The
 * free-name functions only probe the disk, so nothing holds a name they return until the caller
 * creates the file.
 */
#include "app/results.h"

#include <mutex>
#include <set>

#include "app/api.h"
#include "app/jobs.h"
#include "app/settings.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/data_dir.h"
#include "platform/folder_access.h"

namespace app {

namespace {

constexpr size_t kMaxNombre = 80;

bool reservado(char c) {
    switch (c) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        return true;
    default:
        return false;
    }
}

using base::truth;

bool is_dir(const fs::path& p) {
    std::error_code ec;
    // The error_code form makes a path that cannot be examined count as no folder instead of
    // throwing.
    return fs::is_directory(p, ec);
}

std::mutex g_entorno_lock;
EntornoResultados g_entorno;

// The environment with every empty member replaced by the built-in behaviour.
EntornoResultados completo(EntornoResultados e) {
    if (!e.destino) e.destino = [] { return std::string(); };
    if (!e.escribible) e.escribible = [](const fs::path& p) { return platform::folder_writable(p); };
    if (!e.es_tarjeta) e.es_tarjeta = [](const fs::path&) { return false; };
    if (!e.carpeta_por_defecto) e.carpeta_por_defecto = [] { return app::carpeta_por_defecto(); };
    if (!e.ajuste) e.ajuste = [](std::string_view k) { return app::ajuste(k); };
    return e;
}

// Returns a copy so that the hooks, which may touch the disk or the settings, run after the lock
// is released.
EntornoResultados entorno_proceso() {
    std::lock_guard<std::mutex> lk(g_entorno_lock);
    return g_entorno;
}

// The task folder when it still names a folder that can be written into, else "".
std::string destino_usable(const std::string& d, const EntornoResultados& e) {
    if (d.empty()) return {};
    std::string t = d;
    // Only "~" alone or before a slash means the home folder: with home "/home/u", "~/Bodas"
    // becomes "/home/u/Bodas", while "~ana/x" stays as written.
    if (t[0] == '~' && (t.size() == 1 || t[1] == '/')) t = base::path_str(platform::home_dir()) + t.substr(1);
    fs::path p = base::absolute_path(base::to_path(t));
    if (!is_dir(p) || !e.escribible(p)) return {};
    return base::path_str(p);
}

// The name goes through safe_name so that a slash in it cannot add a folder level: "Ana/Luis"
// under "/r" gives "/r/Ana-Luis".
std::string con_nombre(const fs::path& base, const std::string& nombre) {
    return base::path_str(nombre.empty() ? base : base / base::to_path(safe_name(nombre)));
}

// A candidate is taken by any entry on disk (a dangling link too) or by a source file.
bool ocupado(const fs::path& c, const std::set<std::string>& protegidos) {
    std::error_code ec;
    // Only a definite absence frees the path; a status that cannot be read has another type and
    // counts as taken.
    if (fs::symlink_status(c, ec).type() != fs::file_type::not_found) return true;
    // Both sides are compared as absolute paths, so a source given by a relative path is still
    // recognised, and one no longer on disk stays protected.
    return protegidos.count(base::path_str(base::absolute_path(c))) > 0;
}

std::set<std::string> absolutos(const std::vector<std::string>& originales) {
    std::set<std::string> out;
    for (const auto& o : originales) out.insert(base::path_str(base::absolute_path(base::to_path(o))));
    return out;
}

}  // namespace

std::string safe_name(std::string_view name) {
    std::string s = base::strip(name);
    std::string r;
    r.reserve(s.size());
    // Working byte by byte is sound because the reserved characters are ASCII and never occur
    // inside a multi-byte UTF-8 character. "Ana/Luis: 12?*" becomes "Ana-Luis- 12-", the last two
    // characters giving a single hyphen.
    for (size_t i = 0; i < s.size();) {
        if (reservado(s[i])) {
            while (i < s.size() && reservado(s[i])) ++i;
            r += '-';
        } else {
            r += s[i++];
        }
    }
    // Trimming dots as well as spaces keeps "." and ".." from coming back as names, since either
    // would point at an existing folder; both give "Boda".
    size_t a = r.find_first_not_of(" .");
    if (a == std::string::npos) return "Boda";
    size_t b = r.find_last_not_of(" .");
    r = base::cp_left(r.substr(a, b - a + 1), kMaxNombre);
    return r.empty() ? "Boda" : r;
}

fs::path carpeta_por_defecto() { return platform::fallback_results_base() / "Brisvane"; }

void configurar_resultados(EntornoResultados entorno) {
    std::lock_guard<std::mutex> lk(g_entorno_lock);
    g_entorno = std::move(entorno);
}

fs::path dir_resultados(const std::string& junto_a, const std::string& nombre) {
    return dir_resultados(entorno_proceso(), junto_a, nombre);
}

fs::path dir_resultados(const EntornoResultados& entorno, const std::string& junto_a,
                        const std::string& nombre) {
    const EntornoResultados e = completo(entorno);

    // 1. The folder chosen in the page for this task, as it is.
    if (std::string d = destino_usable(e.destino(), e); !d.empty()) {
        carpeta_del_trabajo(base::to_path(d));
        return base::to_path(d);
    }

    const std::string fija = solo_texto(e.ajuste("carpeta_fija"));
    // Tested once for two uses: "fija" mode below and the last fallback. When the fixed folder is
    // gone, "fija" mode falls through to the later rules and the folder is not created again.
    const bool fija_existe = !fija.empty() && is_dir(base::to_path(fija));

    std::string elegida;
    if (solo_texto(e.ajuste("carpeta_modo")) == "fija" && fija_existe) {
        // 2. The fixed folder of the settings.
        elegida = con_nombre(base::to_path(fija), nombre);
    } else if (!junto_a.empty() && junto_a != "/" && is_dir(base::to_path(junto_a)) &&
               e.escribible(base::to_path(junto_a)) &&
               !(truth(e.ajuste("evitar_tarjetas")) && e.es_tarjeta(base::to_path(junto_a)))) {
        // 3. Beside the sources.
        carpeta_del_trabajo(base::to_path(junto_a));
        // The name is not added here: results lie directly beside the sources, and the folder is
        // already known to exist, so nothing needs creating.
        return base::to_path(junto_a);
    } else {
        // 4. The fixed folder as a fallback whatever the mode, else the fallback folder.
        elegida = con_nombre(fija_existe ? base::to_path(fija) : e.carpeta_por_defecto(), nombre);
    }
    fs::path out = base::to_path(elegida);
    // Noted first: a job that ends without writing into a folder it made leaves no empty folder.
    carpeta_del_trabajo(out);
    std::error_code ec;
    // An existing folder is not an error, so a second task with the same name shares the folder of
    // the first.
    fs::create_directories(out, ec);
    if (ec) throw base::write_error(out, ec.value());
    return out;
}

std::pair<fs::path, fs::path> output_paths(const std::string& folder, const std::string& name) {
    return output_paths(entorno_proceso(), folder, name);
}

std::pair<fs::path, fs::path> output_paths(const EntornoResultados& entorno,
                                           const std::string& folder, const std::string& name) {
    // The extensions are appended as text because replacing one would cut a name such as "Boda
    // 12.5" at its dot. No free name is searched for: the same folder and name give the same two
    // paths again.
    const std::string base = safe_name(name) + " - Brisvane";
    const fs::path dir = dir_resultados(entorno, folder, name);
    return {dir / base::to_path(base + ".xml"), dir / base::to_path(base + " - informe.csv")};
}

fs::path carpeta_salida(const std::string& path, std::string_view sufijo) {
    return carpeta_salida(entorno_proceso(), path, sufijo);
}

fs::path carpeta_salida(const EntornoResultados& entorno, const std::string& path,
                        std::string_view sufijo) {
    // Made absolute first because a bare "clip.mov" has an empty parent, which dir_resultados does
    // not accept as a folder beside the sources.
    const fs::path abs = base::absolute_path(base::to_path(path));
    const fs::path dir = dir_resultados(entorno, base::path_str(abs.parent_path()));
    return dir / base::to_path("Brisvane - " + std::string(sufijo));
}

std::string stem_salida(const fs::path& src) {
    const std::string name = base::path_str(src.filename());
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return name;
    // As Python's splitext: leading dots never start an extension.
    const size_t first = name.find_first_not_of('.');
    // The last dot counts only when something other than a dot comes before it: ".notas" has its
    // dot at 0 and its first other character at 1, so it stays whole, while "a.tar.gz" gives
    // "a.tar".
    if (first == std::string::npos || first > dot) return name;
    return name.substr(0, dot);
}

fs::path nombre_nuevo(const fs::path& carpeta, const fs::path& src, std::string_view sufijo,
                      const std::vector<std::string>& originales) {
    return nombre_salida(carpeta, src, sufijo, ".wav", originales);
}

fs::path nombre_salida(const fs::path& carpeta, const fs::path& src, std::string_view sufijo,
                       std::string_view ext, const std::vector<std::string>& originales) {
    return nombre_libre(carpeta, stem_salida(src) + " - " + std::string(sufijo), ext, originales);
}

fs::path nombre_libre(const fs::path& carpeta, std::string_view base, std::string_view ext,
                      const std::vector<std::string>& originales) {
    const std::set<std::string> protegidos = absolutos(originales);
    const std::string b(base), x(ext);
    fs::path c = carpeta / base::to_path(b + x);
    // The plain name counts as the first, so numbering starts at 2. With "X.wav" and "X 2.wav"
    // taken the result is "X 3.wav"; with "X.wav" and "X 3.wav" taken, the gap "X 2.wav" is used.
    for (long n = 2; ocupado(c, protegidos); ++n)
        c = carpeta / base::to_path(b + " " + std::to_string(n) + x);
    return c;
}

}  // namespace app
