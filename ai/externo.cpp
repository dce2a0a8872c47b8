// The caller side of the AI add-on: availability cache, worker request, protocol and worker run.
#include "ai/externo.h"

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "ai/cnn10.h"
#include "ai/modelos_ia.h"
#include "audio/cancel.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "base/threads.h"

// POSIX leaves this declaration to the program; entorno_proceso copies the array from it.
extern char** environ;

namespace ai {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;           // guards the add-on layer's functions and the probe's model record
Complemento g_complemento;
std::optional<ModelosPresentes> g_modelos_sonda;
// Availability cache: -1 unknown, 0 false, 1 true.
std::atomic<int> g_local{0};
std::atomic<int> g_ok{-1};

constexpr double PROBE_LIMIT_S = 180.0;

// Hands out a copy made under the lock, so callers invoke its callbacks with g_mutex released.
// Calling them under the lock would deadlock as soon as one came back into a function here that
// takes it.
Complemento complemento() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_complemento;
}

std::optional<RutasIA> rutas() {
#ifndef BRISVANE_PACKAGED
    // The variable wins over an installed add-on. With "/opt/x/worker" the code folder is
    // "/opt/x"; the empty models folder makes modelos_ia() answer none, so modelos_disponibles()
    // falls back on the probe's record.
    if (const char* t = std::getenv("BRISVANE_IA_TRABAJADOR"); t && *t) {
        std::string w = t;
        return RutasIA{w, fs::path(w).parent_path().string(), ""};
    }
#endif
    auto c = complemento();
    if (!c.rutas) return std::nullopt;
    try {
        return c.rutas();
    } catch (...) {
        return std::nullopt;
    }
}

Entorno entorno_proceso() {
    Entorno e;
    // The array ends with a null pointer, and environ itself may be null.
    for (char** p = environ; p && *p; ++p) e.emplace_back(*p);
    return e;
}

// The last line of text (lines end at "\n" or "\r").
std::string ultima_linea(const std::string& s) {
    // "a\nb" gives "b", but "a\n" gives an empty string, so mensaje_fallo trims its text before
    // calling this.
    size_t p = s.find_last_of("\r\n");
    return p == std::string::npos ? s : s.substr(p + 1);
}

std::atomic<bool> g_anunciar{false};
// Held for a whole write and flush, so announcements from several threads do not mix within a
// line.
std::mutex g_salida;

void anunciar(char tipo, const std::string& ruta) {
    if (!g_anunciar.load()) return;
    // JSON escapes keep the protocol to one line per record even when the path holds a line break,
    // and the output stays ASCII.
    const std::string linea = std::string(1, tipo) + " " + base::dumps(json(ruta), {.ensure_ascii = true}) + "\n";
    std::lock_guard<std::mutex> g(g_salida);
    std::fwrite(linea.data(), 1, linea.size(), stdout);
    // Output to a pipe is buffered; without the flush the caller could learn of the file after it
    // exists, or not at all if the worker is killed.
    std::fflush(stdout);
}

// What a stopped or failed run made and announced: its regular files (never a folder, never a
// link's target), then its folders, deepest first, each only when nothing else is left in it.
// An entry that cannot be deleted stays and the clean-up goes on with the others.
void limpiar_anunciados(const std::vector<std::string>& archivos, const std::vector<std::string>& carpetas) {
    for (const std::string& a : archivos) {
        std::error_code ec;
        const fs::path p = base::to_path(a);
        // symlink_status looks at the name itself, so a symbolic link is not a regular file here
        // and stays in place. The error_code overloads keep one failure from ending the loop.
        if (fs::is_regular_file(fs::symlink_status(p, ec))) fs::remove(p, ec);
    }
    // Folders are announced outermost first. Going backwards removes "a/b" before "a", which would
    // otherwise still hold its child and stay.
    for (auto it = carpetas.rbegin(); it != carpetas.rend(); ++it) {
        std::error_code ec;
        const fs::path p = base::to_path(*it);
        if (fs::is_directory(fs::symlink_status(p, ec))) fs::remove(p, ec);  // fails while anything is inside
    }
}

}  // namespace

void anunciar_archivo(const std::string& ruta) { anunciar('F', ruta); }
void anunciar_carpeta(const std::string& ruta) { anunciar('D', ruta); }
void set_anunciar(bool v) { g_anunciar.store(v); }

std::vector<std::string> crear_carpetas(const std::string& carpeta) {
    std::vector<fs::path> faltan;
    std::error_code ec;
    // Climbs from the target to the nearest existing entry, collecting what is missing: with only
    // "/a" present, "/a/b/c" collects "/a/b/c" then "/a/b", and the loop below makes them in
    // reverse. A dangling link counts as existing and stops the climb.
    for (fs::path p = base::absolute_path(base::to_path(carpeta)); !p.empty() && !fs::exists(fs::symlink_status(p, ec));
         p = p.parent_path()) {
        faltan.push_back(p);
        // A root is its own parent, so without this the climb would not end where even the root is
        // missing.
        if (p == p.parent_path()) break;
    }
    std::vector<std::string> hechas;
    for (auto it = faltan.rbegin(); it != faltan.rend(); ++it) {
        anunciar_carpeta(base::path_str(*it));
        // create_directory returns false when the folder has appeared in the meantime, so the
        // result lists just the folders this call made.
        if (fs::create_directory(*it)) hechas.push_back(base::path_str(*it));
    }
    fs::create_directories(base::to_path(carpeta));  // an existing folder is fine; a file in the way throws
    return hechas;
}

void usar_complemento(Complemento c) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_complemento = std::move(c);
}

bool ia_local() { return g_local.load() == 1; }
void set_ia_local(bool v) { g_local.store(v ? 1 : 0); }

std::optional<std::pair<std::string, std::string>> ia_externa() {
    auto r = rutas();
    if (!r) return std::nullopt;
    return std::make_pair(r->trabajador, r->codigo);
}

Entorno env_ia(const std::optional<Entorno>& env) {
    auto r = rutas();
    auto c = complemento();
    // The worker named by the environment variable also gets here, with an empty models folder. If
    // the builder throws, the plain base environment below is used.
    if (r && c.entorno) {
        try {
            return c.entorno(r->modelos, env);
        } catch (...) {
        }
    }
    if (env && !env->empty()) return *env;
    return entorno_proceso();
}

// A negative answer is cached like a positive one, so an add-on installed later is not noticed
// until olvidar_disponibilidad() is called. A local runtime answers at once, without a probe and
// without touching the probe's model record.
bool separacion_disponible() {
    int v = g_ok.load();
    if (v >= 0) return v == 1;
    bool ok = ia_local();
    if (!ok) {
        if (auto ext = ia_externa()) {
            try {
                base::RunOptions o;
                o.timeout_s = PROBE_LIMIT_S;
                o.env = env_ia();
                const base::RunResult r = base::run({ext->first, "--probar"}, o);
                ok = r.ok();
                std::optional<ModelosPresentes> dicho;
                for (size_t a = 0; a < r.out.size();) {
                    size_t b = r.out.find('\n', a);
                    // A last line without "\n" runs to the end of the text; a then becomes size +
                    // 1 and the loop ends.
                    if (b == std::string::npos) b = r.out.size();
                    std::string linea = r.out.substr(a, b - a);
                    if (!linea.empty() && linea.back() == '\r') linea.pop_back();
                    if (linea.rfind("M ", 0) == 0) dicho = leer_modelos_json(linea.substr(2));
                    a = b + 1;
                }
                // Taken only once the worker has finished, so a slow probe does not hold up other
                // users of the mutex. A probe without an "M " line clears the earlier record.
                std::lock_guard<std::mutex> lock(g_mutex);
                g_modelos_sonda = dicho;
            } catch (...) {
                ok = false;
            }
        }
    }
    g_ok.store(ok ? 1 : 0);
    return ok;
}

// The probe's model record stays as it was until the next probe replaces it.
void olvidar_disponibilidad() { g_ok.store(-1); }

std::optional<std::string> modelos_ia() {
    auto r = rutas();
    if (!r || r->modelos.empty()) return std::nullopt;
    return r->modelos;
}

std::optional<ModelosPresentes> modelos_disponibles() {
    try {
        if (!ia_externa()) return std::nullopt;
        // The folder goes first because it shows the present state; the record only tells what was
        // there at the last probe.
        if (auto m = modelos_ia()) return modelos_en(base::to_path(*m));
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_modelos_sonda;
    } catch (...) {
        return std::nullopt;
    }
}

bool modelo_disponible(Modelo m) {
    const auto p = modelos_disponibles();
    // Not knowing counts as having the model: the job goes ahead, and separar_externo reports a
    // missing model if the worker fails on one.
    return !p || p->tiene(m);
}

void exigir_modelo(Modelo m) {
    if (modelo_disponible(m)) return;
    throw FaltaModelo(frase_falta(m, base::to_path(modelos_ia().value_or("modelos"))));
}

void preparar_pesos_habla(const base::Event* cancel) {
    const auto dir = modelos_ia();
    if (!dir || modelo_disponible(Modelo::habla)) return;
    const fs::path modelos = base::to_path(*dir);
    try {
        descargar_pesos_habla(modelos / std::string(RUTA_PESOS_HABLA), cancel);
    } catch (const audio::Cancelado&) {
        // Caught ahead of the general handler so that a cancel keeps its own type and is not
        // reported as a missing model.
        throw;
    } catch (const std::exception& e) {
        base::log_line(std::string("Pesos del modelo de habla: ") + e.what());
        throw FaltaModelo(frase_falta(Modelo::habla, modelos));
    }
}

std::string peticion_ia(const std::string& fn, const std::string& src, const std::string& carpeta,
                        const std::vector<std::string>& originales, double trozo_s, double solape_s,
                        const json& extra) {
    std::vector<std::string> orig = originales;
    // Sorting a copy makes the request independent of the order in which the caller lists the
    // originals.
    std::sort(orig.begin(), orig.end());  // byte order of UTF-8 is code-point order
    json req = json::object();
    req["_fn"] = fn;
    req["src"] = src;
    req["carpeta"] = carpeta;
    req["originales"] = orig;
    req["trozo_s"] = trozo_s;
    req["solape_s"] = solape_s;
    // The default extra is a null JSON value, which adds nothing.
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it) req[it.key()] = it.value();
    return base::dumps(req, {.ensure_ascii = true});
}

LineaIA leer_linea_ia(const std::string& linea) {
    LineaIA out;
    std::string s = linea;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.rfind("P ", 0) == 0) {
        std::string rest = s.substr(2);
        size_t sp = rest.find(' ');
        std::string frac = sp == std::string::npos ? rest : rest.substr(0, sp);
        double f = 0;
        // tipo is set only after the number has been read, so a bad fraction leaves the line as
        // otra. "P 0.25 Cargando" gives 0.25 and "Cargando"; "P 0.25" gives an empty message.
        if (!base::parse_double(frac, f)) return out;
        out.tipo = LineaIA::progreso;
        out.fraccion = f;
        out.mensaje = sp == std::string::npos ? "" : rest.substr(sp + 1);
    } else if (s.rfind("R ", 0) == 0) {
        out.tipo = LineaIA::resultado;
        out.valor = base::loads(s.substr(2));
    } else if (s.rfind("F ", 0) == 0 || s.rfind("D ", 0) == 0) {
        // Unlike a bad "R" line, an unreadable or empty path is dropped without an exception: it
        // only means that clean-up will not know of that entry.
        try {
            const json v = base::loads(s.substr(2));
            if (v.is_string() && !v.get<std::string>().empty()) {
                out.tipo = s[0] == 'F' ? LineaIA::archivo : LineaIA::carpeta;
                out.mensaje = v.get<std::string>();
            }
        } catch (const std::exception&) {
        }
    }
    return out;
}

std::string mensaje_fallo(const std::string& err) {
    // Trimming first removes the final line break, so "Traceback\nValueError: x\n" ends as "la
    // separación ha fallado: ValueError: x".
    std::string tail = base::strip(base::cp_slice(err, -600));
    if (tail.empty()) return "la separación ha fallado";
    return "la separación ha fallado: " + ultima_linea(tail);
}

json separar_externo(const std::string& src, const std::string& carpeta,
                     const std::vector<std::string>& originales, const Progreso& progreso,
                     const base::Event* cancel, double trozo_s, double solape_s,
                     const std::string& fn, const json& extra) {
    auto ext = ia_externa();
    if (!ext) throw std::runtime_error("el módulo de IA no está instalado");
    std::string req = peticion_ia(fn, src, carpeta, originales, trozo_s, solape_s, extra);

    base::RunOptions o;
    o.timeout_s = 0;  // an operation on a long film may take hours
    o.cancel = cancel;
    o.env = env_ia();
    json result;
    // Filled by on_line while the worker runs and read afterwards by the clean-up, so both lists
    // are declared outside the try block.
    std::vector<std::string> archivos, carpetas;  // what the run said it makes
    // The worker's names are the calling job's too: a job whose program is killed loses them
    // only with this process's record of them.
    const base::OwnNameWatcher vigia = base::own_name_watcher();
    // Passes a path to the calling job's watcher, if there is one. Its exceptions are swallowed
    // because failing to record a name must not stop the operation.
    auto contar = [&vigia](const std::string& ruta, base::OwnName tipo) {
        if (!vigia) return;
        try {
            vigia(base::to_path(ruta), tipo);
        } catch (...) {
        }
    };
    o.on_line = [&](const std::string& line) {
        LineaIA l = leer_linea_ia(line);
        if (l.tipo == LineaIA::archivo) {
            // Must come before the move below, which leaves l.mensaje without a dependable value.
            contar(l.mensaje, base::OwnName::file);
            archivos.push_back(std::move(l.mensaje));
        } else if (l.tipo == LineaIA::carpeta) {
            contar(l.mensaje, base::OwnName::folder);
            carpetas.push_back(std::move(l.mensaje));
        } else if (l.tipo == LineaIA::progreso) {
            if (!progreso) return;
            try {
                progreso(l.fraccion, l.mensaje);
            } catch (const std::invalid_argument&) {
            }
        } else if (l.tipo == LineaIA::resultado) {
            // A later "R" line replaces an earlier one.
            result = std::move(l.valor);
        }
    };
    base::RunResult r;
    try {
        r = base::run({ext->first, ext->second, req}, o);
    } catch (...) {
        // Covers whatever leaves run as an exception; the announced entries are removed before it
        // goes on to the caller.
        limpiar_anunciados(archivos, carpetas);
        throw;
    }
    if (!r.started) throw std::runtime_error(r.err);
    // A cancel wins over a result already received: the files are removed and Cancelado is thrown.
    // "R null" counts as no result.
    if (!r.cancelled && !result.is_null()) return result;
    limpiar_anunciados(archivos, carpetas);
    if (r.cancelled) throw audio::Cancelado();
    // Tested before the general error so the caller gets the missing model's own sentence and
    // type.
    if (auto falta = falta_modelo_en(r.err)) throw FaltaModelo(*falta);
    throw std::runtime_error(mensaje_fallo(r.err));
}

}  // namespace ai
