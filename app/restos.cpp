#include "app/restos.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// The record file is a short list; anything larger or unreadable is not ours to trust.
constexpr size_t MAX_REGISTRO = 1 << 20;
// Modification times are compared with a little slack for coarse file-system clocks.
constexpr double HOLGURA_S = 2.0;
const char* const CARPETAS_TRABAJO[] = {".dravenel_tmp", ".brisvane_tmp"};

std::mutex g_lock;
fs::path g_archivo;
std::vector<Resto> g_restos;
bool g_leido = false;

bool mismo(const Resto& a, const Resto& b) {
    return a.carpeta == b.carpeta && a.pid == b.pid && a.desde == b.desde;
}

std::vector<Resto> leer(const fs::path& archivo) {
    std::vector<Resto> out;
    if (archivo.empty()) return out;
    const std::optional<std::string> texto = base::read_regular_file(archivo, MAX_REGISTRO);
    if (!texto) return out;
    try {
        const base::json j = base::loads(*texto);
        if (!j.is_array()) return out;
        for (const auto& e : j) {
            if (!e.is_object() || !e.contains("carpeta") || !e["carpeta"].is_string()) continue;
            Resto r;
            r.carpeta = e["carpeta"].get<std::string>();
            r.pid = e.value("pid", int64_t{0});
            r.desde = e.value("desde", 0.0);
            r.propia = e.value("propia", false);
            r.creada = e.value("creada", false);
            if (!r.carpeta.empty() && r.pid > 0) out.push_back(std::move(r));
        }
    } catch (const std::exception& e) {
        base::log_exception("Registro de trabajos sin terminar", e);
    }
    return out;
}

// Under g_lock.
void cargar() {
    if (g_leido) return;
    g_leido = true;
    g_restos = leer(g_archivo);
}

// Under g_lock. A record that cannot be written only costs the clean-up after a killed run.
void guardar() {
    if (g_archivo.empty()) return;
    try {
        if (g_restos.empty()) {
            std::error_code ec;
            fs::remove(g_archivo, ec);
            return;
        }
        base::json j = base::json::array();
        for (const Resto& r : g_restos)
            j.push_back({{"carpeta", r.carpeta}, {"pid", r.pid}, {"desde", r.desde}, {"propia", r.propia},
                         {"creada", r.creada}});
        fs::create_directories(g_archivo.parent_path());
        base::write_atomic(g_archivo, base::dumps(j));
    } catch (const std::exception& e) {
        base::log_exception("Registro de trabajos sin terminar", e);
    }
}

double mtime(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// A regular file (not a link, FIFO or folder) changed since desde.
bool archivo_reciente(const fs::path& p, double desde) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return mtime(st) >= desde - HOLGURA_S;
}

// The process id a working file's name starts with ("<digits>_…"), or 0.
int64_t pid_de(const std::string& nombre) {
    size_t i = 0;
    int64_t v = 0;
    while (i < nombre.size() && nombre[i] >= '0' && nombre[i] <= '9' && i < 10) v = v * 10 + (nombre[i++] - '0');
    return (i > 0 && i < nombre.size() && nombre[i] == '_') ? v : 0;
}

bool termina_en(const std::string& s, std::string_view suf) {
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

std::vector<fs::path> entradas(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
}

}  // namespace

int64_t este_proceso() { return static_cast<int64_t>(::getpid()); }

bool proceso_vivo(int64_t pid) {
    if (pid <= 0) return false;
    if (pid == este_proceso()) return true;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void usar_registro_restos(const fs::path& archivo) {
    std::lock_guard<std::mutex> g(g_lock);
    g_archivo = archivo;
    g_leido = false;
    g_restos.clear();
}

void anotar_resto(const Resto& r) {
    std::lock_guard<std::mutex> g(g_lock);
    cargar();
    for (const Resto& x : g_restos)
        if (mismo(x, r)) return;
    g_restos.push_back(r);
    guardar();
}

void olvidar_restos(int64_t pid, double desde) {
    std::lock_guard<std::mutex> g(g_lock);
    cargar();
    const size_t antes = g_restos.size();
    std::erase_if(g_restos, [&](const Resto& r) { return r.pid == pid && r.desde == desde; });
    if (g_restos.size() != antes) guardar();
}

std::vector<Resto> restos_anotados() {
    std::lock_guard<std::mutex> g(g_lock);
    cargar();
    return g_restos;
}

void limpiar_resto(const Resto& r, bool parciales) {
    try {
        const fs::path dir = base::to_path(r.carpeta);
        std::error_code ec;
        if (r.propia) {
            // Only a real folder: a link put in its place is removed, not followed.
            if (fs::is_symlink(dir, ec)) fs::remove(dir, ec);
            else base::remove_all_quiet(dir);
            return;
        }
        for (const char* nombre : CARPETAS_TRABAJO) {
            const fs::path tmp = dir / nombre;
            if (fs::is_symlink(tmp, ec) || !fs::is_directory(tmp, ec)) continue;
            for (const fs::path& p : entradas(tmp)) {
                const int64_t pid = pid_de(base::path_str(p.filename()));
                if (pid == 0 || (pid != r.pid && proceso_vivo(pid))) continue;
                if (archivo_reciente(p, r.desde)) fs::remove(p, ec);
            }
            fs::remove(tmp, ec);  // only when left empty
        }
        if (parciales)
            for (const fs::path& p : entradas(dir))
                if (termina_en(base::path_str(p.filename()), ".parcial") && archivo_reciente(p, r.desde))
                    fs::remove(p, ec);
        if (r.creada) fs::remove(dir, ec);  // only when left empty
    } catch (const std::exception& e) {
        base::log_exception("Limpieza de archivos de trabajo", e);
    }
}

namespace {

// Cleans and drops every noted folder for which quitar holds.
template <class Pred>
void limpiar_si(Pred quitar) {
    std::vector<Resto> elegidos;
    {
        std::lock_guard<std::mutex> g(g_lock);
        cargar();
        for (const Resto& r : g_restos)
            if (quitar(r)) elegidos.push_back(r);
    }
    for (const Resto& r : elegidos) limpiar_resto(r, true);
    std::lock_guard<std::mutex> g(g_lock);
    std::erase_if(g_restos, [&](const Resto& r) {
        return std::any_of(elegidos.begin(), elegidos.end(), [&](const Resto& x) { return mismo(x, r); });
    });
    guardar();
}

}  // namespace

void limpiar_restos_al_arrancar() {
    // A noted process id that is this run's own belongs to an earlier run (ids are reused).
    limpiar_si([](const Resto& r) { return r.pid == este_proceso() || !proceso_vivo(r.pid); });
}

void limpiar_restos_de_este_proceso() {
    limpiar_si([](const Resto& r) { return r.pid == este_proceso(); });
}

}  // namespace app
