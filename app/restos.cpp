#include "app/restos.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// Records are short lists; anything larger is not ours to trust.
constexpr size_t MAX_REGISTRO = 16u << 20;
constexpr std::string_view PREFIJO = "trabajos_en_curso";
constexpr std::string_view EXTENSION = ".json";
const char* const CARPETAS_TRABAJO[] = {".dravenel_tmp", ".brisvane_tmp"};
// Change times are compared with a little slack for coarse file-system clocks.
constexpr double HOLGURA_S = 2.0;

std::mutex g_lock;
fs::path g_datos;
int g_fd = -1;       // this copy's record, open and locked
fs::path g_registro;  // its name
std::vector<Resto> g_restos;

bool mismo(const Resto& a, const Resto& b) {
    return a.tipo == b.tipo && a.ruta == b.ruta && a.pid == b.pid && a.desde == b.desde;
}

// A process id as the system gives them; a larger number (2^32 + n read back as n) names no one.
bool pid_posible(int64_t pid) { return pid > 0 && pid <= INT32_MAX; }

const char* nombre_tipo(Resto::Tipo t) {
    switch (t) {
        case Resto::archivo: return "archivo";
        case Resto::carpeta: return "carpeta";
        case Resto::propia: return "propia";
    }
    return "";
}

std::string linea(const Resto& r) {
    return base::dumps(base::json{{"tipo", nombre_tipo(r.tipo)}, {"ruta", r.ruta}, {"pid", r.pid}, {"desde", r.desde}},
                       {.ensure_ascii = true}) +
           "\n";
}

// Writes all of data at the end of fd; false when it cannot.
bool escribir_todo(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Under g_lock: this copy's record, made at the first note. It is made and locked under a name
// no start-up reads, then given its own name, so no other copy ever sees it unlocked.
bool abrir_propio() {
    if (g_fd >= 0) return true;
    if (g_datos.empty()) return false;
    std::error_code ec;
    fs::create_directories(g_datos, ec);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string sello = std::to_string(este_proceso()) + "." + std::to_string(us);
    const fs::path nuevo = g_datos / ("." + std::string(PREFIJO) + "." + sello + ".nuevo");
    const fs::path final_ = g_datos / (std::string(PREFIJO) + "." + sello + std::string(EXTENSION));
    const int fd = ::open(nuevo.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        base::log_line("No se puede crear el registro de trabajos sin terminar en " + base::path_str(g_datos));
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(nuevo.c_str(), final_.c_str()) != 0) {
        ::unlink(nuevo.c_str());
        ::close(fd);
        return false;
    }
    g_fd = fd;
    g_registro = final_;
    return true;
}

// Under g_lock: the record rewritten from the notes held (nothing left: emptied).
void reescribir() {
    if (g_fd < 0) return;
    std::string todo;
    for (const Resto& r : g_restos) todo += linea(r);
    if (::ftruncate(g_fd, 0) != 0 || !escribir_todo(g_fd, todo))
        base::log_line("No se puede escribir el registro de trabajos sin terminar " + base::path_str(g_registro));
}

// Under g_lock.
void cerrar_propio() {
    if (g_fd < 0) return;
    ::unlink(g_registro.c_str());
    ::close(g_fd);
    g_fd = -1;
    g_registro.clear();
}

// The notes of one record's text: JSON lines, or the older single array of folder entries (a
// folder the job made counts as a folder note, a private one as a private folder note, a user's
// folder gives nothing: nothing in it was named). Entries of any other shape are passed over.
std::vector<Resto> leer_notas(const std::string& texto) {
    std::vector<Resto> out;
    auto entrada = [&out](const base::json& e) {
        if (!e.is_object() || !e.contains("pid") || !e["pid"].is_number_integer()) return;
        Resto r;
        r.pid = e["pid"].is_number_unsigned() && e["pid"].get<uint64_t>() > INT64_MAX ? 0 : e["pid"].get<int64_t>();
        if (e.contains("desde") && e["desde"].is_number()) r.desde = e["desde"].get<double>();
        if (e.contains("tipo") && e["tipo"].is_string() && e.contains("ruta") && e["ruta"].is_string()) {
            const std::string t = e["tipo"].get<std::string>();
            if (t == "archivo") r.tipo = Resto::archivo;
            else if (t == "carpeta") r.tipo = Resto::carpeta;
            else if (t == "propia") r.tipo = Resto::propia;
            else return;
            r.ruta = e["ruta"].get<std::string>();
        } else if (e.contains("carpeta") && e["carpeta"].is_string()) {
            r.ruta = e["carpeta"].get<std::string>();
            if (e.value("propia", false) == true) r.tipo = Resto::propia;
            else if (e.value("creada", false) == true) r.tipo = Resto::carpeta;
            else return;
        } else {
            return;
        }
        out.push_back(std::move(r));
    };
    try {
        const base::json j = base::loads(texto);
        if (j.is_array()) {
            for (const auto& e : j) entrada(e);
            return out;
        }
    } catch (const std::exception&) {
        // Not one JSON value: read line by line.
    }
    size_t i = 0;
    while (i < texto.size()) {
        size_t f = texto.find('\n', i);
        if (f == std::string::npos) f = texto.size();
        try {
            entrada(base::loads(texto.substr(i, f - i)));
        } catch (const std::exception&) {
            // A line cut short by a killed run, or not ours: passed over.
        }
        i = f + 1;
    }
    return out;
}

// An absolute path in its plain form, without "." or ".." parts and not the root itself.
std::optional<fs::path> ruta_plana(const std::string& texto) {
    if (texto.empty() || texto.find('\0') != std::string::npos) return std::nullopt;
    const fs::path p = base::to_path(texto);
    if (!p.is_absolute() || !p.has_relative_path()) return std::nullopt;
    if (p.lexically_normal() != p || base::path_str(p).back() == '/') return std::nullopt;
    for (const fs::path& parte : p.relative_path())
        if (parte.empty() || parte == "." || parte == "..") return std::nullopt;
    return p;
}

// The path's kind when no part of it, from the root down to itself, is a link; none otherwise or
// when it does not exist.
std::optional<mode_t> tipo_sin_enlaces(const fs::path& p) {
    fs::path hasta = p.root_path();
    struct stat st {};
    for (const fs::path& parte : p.relative_path()) {
        hasta /= parte;
        if (::lstat(hasta.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
    }
    return st.st_mode & S_IFMT;
}

bool empieza(std::string_view s, std::string_view pre) { return s.substr(0, pre.size()) == pre; }

bool es_carpeta_de_trabajo(const fs::path& p) {
    const std::string n = base::path_str(p.filename());
    return std::any_of(std::begin(CARPETAS_TRABAJO), std::end(CARPETAS_TRABAJO), [&](const char* c) { return n == c; });
}

// Names the program gives its partial and temporary files, and its working files ("<pid>_…",
// only ever inside a hidden working folder, directly or in a folder of its own there).
bool nombre_de_archivo_propio(const fs::path& p, int64_t pid) {
    const std::string n = base::path_str(p.filename());
    if (n.find(".parcial") != std::string::npos || (n.size() > 4 && n.ends_with(".tmp"))) return true;
    const std::string suyo = std::to_string(pid) + "_";
    if (!empieza(n, suyo) || n.size() == suyo.size()) return false;
    return es_carpeta_de_trabajo(p.parent_path()) || es_carpeta_de_trabajo(p.parent_path().parent_path());
}

// Made since the job started (its birth time where the file system keeps one, else its last
// change): a folder that was there before the job is not the job's, empty or not.
bool hecha_desde(const fs::path& p, double desde) {
    if (desde <= 0) return false;
    struct statx sx {};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &sx) != 0) return false;
    const struct statx_timestamp& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9 >= desde - HOLGURA_S;
}

// Changed (made, written or renamed) since the job started: an older file was there before it.
bool cambiado_desde(const fs::path& p, double desde) {
    struct stat st {};
    if (desde <= 0 || ::lstat(p.c_str(), &st) != 0) return false;
    const double t = static_cast<double>(st.st_ctim.tv_sec) + static_cast<double>(st.st_ctim.tv_nsec) * 1e-9;
    return t >= desde - HOLGURA_S;
}

// Names the program gives its private folders, with the process id of the run that made them.
bool nombre_de_carpeta_privada(const fs::path& p, int64_t pid) {
    const std::string n = base::path_str(p.filename());
    const std::string id = std::to_string(pid) + "_";
    for (const std::string& pre : {"dravenel_mus_" + id, "dravenel_" + id})
        if (empieza(n, pre) && n.size() > pre.size()) return true;
    return es_carpeta_de_trabajo(p.parent_path()) && empieza(n, id) && n.size() > id.size();
}

// The records in the data folder, this copy's own left out.
std::vector<fs::path> registros_en(const fs::path& datos) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(datos, ec), fin; !ec && it != fin; it.increment(ec)) {
        const std::string n = base::path_str(it->path().filename());
        if (!empieza(n, PREFIJO) || !n.ends_with(EXTENSION)) continue;
        std::error_code ec2;
        if (it->symlink_status(ec2).type() != fs::file_type::regular) continue;
        out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The process id in a record's name ("trabajos_en_curso.<pid>.<n>.json"); none for the older
// shared record "trabajos_en_curso.json".
std::optional<int64_t> pid_del_registro(const fs::path& p) {
    const std::string n = base::path_str(p.filename());
    const std::string medio = n.substr(PREFIJO.size(), n.size() - PREFIJO.size() - EXTENSION.size());
    if (medio.empty() || medio[0] != '.') return std::nullopt;
    int64_t v = 0;
    size_t i = 1;
    for (; i < medio.size() && medio[i] >= '0' && medio[i] <= '9' && i < 12; ++i) v = v * 10 + (medio[i] - '0');
    if (i == 1) return -1;
    return v;
}

// Reads and cleans one record that no running copy holds, then removes it.
void limpiar_registro(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    // Held: the copy that keeps it is running.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    std::string texto;
    if (static_cast<uint64_t>(st.st_size) <= MAX_REGISTRO) {
        texto.resize(static_cast<size_t>(st.st_size));
        size_t hecho = 0;
        while (hecho < texto.size()) {
            const ssize_t n = ::pread(fd, texto.data() + hecho, texto.size() - hecho, static_cast<off_t>(hecho));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            hecho += static_cast<size_t>(n);
        }
        texto.resize(hecho);
    } else {
        base::log_line("Registro de trabajos sin terminar demasiado grande, no se lee: " + base::path_str(p));
    }
    const std::optional<int64_t> dueno = pid_del_registro(p);
    std::vector<Resto> notas;
    for (Resto& r : leer_notas(texto)) {
        // A copy's record names only its own process; the older shared record names any, and a
        // note of a copy that still runs is that copy's to clean.
        if (dueno ? r.pid != *dueno : (r.pid != este_proceso() && proceso_vivo(r.pid))) continue;
        notas.push_back(std::move(r));
    }
    limpiar_restos(notas);
    ::unlink(p.c_str());
    ::close(fd);
}

}  // namespace

int64_t este_proceso() { return static_cast<int64_t>(::getpid()); }

bool proceso_vivo(int64_t pid) {
    if (!pid_posible(pid)) return false;
    if (pid == este_proceso()) return true;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void usar_registro_restos(const fs::path& carpeta_datos) {
    std::lock_guard<std::mutex> g(g_lock);
    cerrar_propio();
    g_restos.clear();
    g_datos = carpeta_datos;
}

void anotar_resto(const Resto& r) {
    std::lock_guard<std::mutex> g(g_lock);
    for (const Resto& x : g_restos)
        if (mismo(x, r)) return;
    g_restos.push_back(r);
    // A note that cannot be written only costs the clean-up after a killed run.
    if (abrir_propio() && !escribir_todo(g_fd, linea(r)))
        base::log_line("No se puede escribir el registro de trabajos sin terminar " + base::path_str(g_registro));
}

void olvidar_restos(int64_t pid, double desde) {
    std::lock_guard<std::mutex> g(g_lock);
    const size_t antes = g_restos.size();
    std::erase_if(g_restos, [&](const Resto& r) { return r.pid == pid && r.desde == desde; });
    if (g_restos.size() != antes) reescribir();
}

std::vector<Resto> restos_anotados() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_restos;
}

fs::path registro_propio() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_registro;
}

bool limpiar_resto(const Resto& r) {
    try {
        if (!pid_posible(r.pid)) return false;
        const std::optional<fs::path> p = ruta_plana(r.ruta);
        if (!p) return false;
        const std::optional<mode_t> tipo = tipo_sin_enlaces(*p);
        if (!tipo) return false;
        std::error_code ec;
        switch (r.tipo) {
            case Resto::archivo: {
                if (*tipo != S_IFREG || !nombre_de_archivo_propio(*p, r.pid) || !cambiado_desde(*p, r.desde))
                    return false;
                const bool quitado = fs::remove(*p, ec);
                if (es_carpeta_de_trabajo(p->parent_path())) fs::remove(p->parent_path(), ec);  // only when empty
                return quitado;
            }
            case Resto::carpeta:
                if (*tipo != S_IFDIR || !hecha_desde(*p, r.desde)) return false;
                return fs::remove(*p, ec);  // only when empty
            case Resto::propia: {
                if (*tipo != S_IFDIR || !nombre_de_carpeta_privada(*p, r.pid)) return false;
                // Links inside are removed as links, never followed.
                fs::remove_all(*p, ec);
                if (es_carpeta_de_trabajo(p->parent_path())) fs::remove(p->parent_path(), ec);
                return !ec;
            }
        }
    } catch (const std::exception& e) {
        base::log_exception("Limpieza de archivos de trabajo", e);
    }
    return false;
}

void limpiar_restos(const std::vector<Resto>& notas) {
    for (Resto::Tipo t : {Resto::archivo, Resto::propia})
        for (const Resto& r : notas)
            if (r.tipo == t) limpiar_resto(r);
    std::vector<Resto> carpetas;
    for (const Resto& r : notas)
        if (r.tipo == Resto::carpeta) carpetas.push_back(r);
    std::stable_sort(carpetas.begin(), carpetas.end(),
                     [](const Resto& a, const Resto& b) { return a.ruta.size() > b.ruta.size(); });
    for (const Resto& r : carpetas) limpiar_resto(r);
}

void limpiar_restos_al_arrancar() {
    fs::path datos, propio;
    {
        std::lock_guard<std::mutex> g(g_lock);
        datos = g_datos;
        propio = g_registro;
    }
    if (datos.empty()) return;
    for (const fs::path& p : registros_en(datos))
        if (p != propio) limpiar_registro(p);
}

void limpiar_restos_de_este_proceso() {
    std::vector<Resto> notas;
    {
        std::lock_guard<std::mutex> g(g_lock);
        for (const Resto& r : g_restos)
            if (r.pid == este_proceso()) notas.push_back(r);
    }
    limpiar_restos(notas);
    std::lock_guard<std::mutex> g(g_lock);
    std::erase_if(g_restos, [](const Resto& r) { return r.pid == este_proceso(); });
    reescribir();
}

}  // namespace app
