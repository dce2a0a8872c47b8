// The caller side of the AI add-on: availability cache, worker request, protocol and worker run.
#include "ai/externo.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "audio/cancel.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "base/threads.h"

extern char** environ;

namespace ai {

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;           // guards the add-on layer's functions
Complemento g_complemento;
// Availability cache: -1 unknown, 0 false, 1 true.
std::atomic<int> g_local{0};
std::atomic<int> g_ok{-1};

constexpr double PROBE_LIMIT_S = 180.0;

Complemento complemento() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_complemento;
}

std::optional<RutasIA> rutas() {
#ifndef BRISVANE_PACKAGED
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
    for (char** p = environ; p && *p; ++p) e.emplace_back(*p);
    return e;
}

// The last line of text (lines end at "\n" or "\r").
std::string ultima_linea(const std::string& s) {
    size_t p = s.find_last_of("\r\n");
    return p == std::string::npos ? s : s.substr(p + 1);
}

// Removes what a cancelled or failed separation leaves in its output folder. An entry that
// cannot be deleted is left and the clean-up goes on with the others; the temporary folder is
// removed only when nothing else is left in it.
void limpiar_separacion(const std::string& carpeta) {
    auto ends = [](const std::string& n, std::string_view suf) {
        return n.size() >= suf.size() && n.compare(n.size() - suf.size(), suf.size(), suf) == 0;
    };
    // The entries of `dir` whose names end with one of `sufijos` (listed first, deleted after).
    auto quitar = [&](const fs::path& dir, std::initializer_list<std::string_view> sufijos) {
        std::error_code ec;
        std::vector<fs::path> victimas;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            for (auto suf : sufijos)
                if (ends(name, suf)) {
                    victimas.push_back(it->path());
                    break;
                }
        }
        for (const auto& v : victimas) {
            std::error_code e;
            fs::remove_all(v, e);
        }
    };
    fs::path dir = base::to_path(carpeta);
    quitar(dir, {".parcial"});
    std::error_code ec;
    fs::path tmp = dir / ".dravenel_tmp";
    if (!fs::is_directory(tmp, ec)) return;
    quitar(tmp, {"_sep.f32", "_sepv.f32"});
    fs::remove(tmp, ec);  // fails, and keeps it, while anything else is inside
}

}  // namespace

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
    if (r && c.entorno) {
        try {
            return c.entorno(r->modelos, env);
        } catch (...) {
        }
    }
    if (env && !env->empty()) return *env;
    return entorno_proceso();
}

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
                ok = base::run({ext->first, "--probar"}, o).ok();
            } catch (...) {
                ok = false;
            }
        }
    }
    g_ok.store(ok ? 1 : 0);
    return ok;
}

void olvidar_disponibilidad() { g_ok.store(-1); }

std::string peticion_ia(const std::string& fn, const std::string& src, const std::string& carpeta,
                        const std::vector<std::string>& originales, double trozo_s, double solape_s,
                        const json& extra) {
    std::vector<std::string> orig = originales;
    std::sort(orig.begin(), orig.end());  // byte order of UTF-8 is code-point order
    json req = json::object();
    req["_fn"] = fn;
    req["src"] = src;
    req["carpeta"] = carpeta;
    req["originales"] = orig;
    req["trozo_s"] = trozo_s;
    req["solape_s"] = solape_s;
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
        if (!base::parse_double(frac, f)) return out;
        out.tipo = LineaIA::progreso;
        out.fraccion = f;
        out.mensaje = sp == std::string::npos ? "" : rest.substr(sp + 1);
    } else if (s.rfind("R ", 0) == 0) {
        out.tipo = LineaIA::resultado;
        out.valor = base::loads(s.substr(2));
    }
    return out;
}

std::string mensaje_fallo(const std::string& err) {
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
    o.on_line = [&](const std::string& line) {
        LineaIA l = leer_linea_ia(line);
        if (l.tipo == LineaIA::progreso) {
            if (!progreso) return;
            try {
                progreso(l.fraccion, l.mensaje);
            } catch (const std::invalid_argument&) {
            }
        } else if (l.tipo == LineaIA::resultado) {
            result = std::move(l.valor);
        }
    };
    base::RunResult r;
    try {
        r = base::run({ext->first, ext->second, req}, o);
    } catch (...) {
        if (fn == "separar") limpiar_separacion(carpeta);
        throw;
    }
    if (!r.started) throw std::runtime_error(r.err);
    if (!r.cancelled && !result.is_null()) return result;
    if (fn == "separar") limpiar_separacion(carpeta);
    if (r.cancelled) throw audio::Cancelado();
    throw std::runtime_error(mensaje_fallo(r.err));
}

}  // namespace ai
