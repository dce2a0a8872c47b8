/*
 * Routes a JSON request to a function held in a table of names, guarded by one mutex.
 * ejecutar_peticion checks the request, copies the chosen function out under the lock and runs it
 * once the lock is released. registrar_operacion changes the same table, so an operation must be
 * registered before a request names it.
 */
#include "ai/operaciones.h"

#include "ai/beat_this.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace ai {

namespace {

std::mutex& cerrojo() {
    static std::mutex m;
    return m;
}

// Built on the first call, so registering from another file's static initialiser works in any
// order. Callers hold cerrojo() while they use the reference.
std::map<std::string, Operacion>& tabla() {
    static std::map<std::string, Operacion> t = {
        {"tempo", [](const base::json& p, const Progreso&) { return operacion_tempo(p); }},
    };
    return t;
}

}  // namespace

void registrar_operacion(const std::string& nombre, Operacion op) {
    std::lock_guard<std::mutex> g(cerrojo());
    tabla()[nombre] = std::move(op);
}

std::string operacion_de(const base::json& peticion) {
    if (peticion.is_object()) {
        auto it = peticion.find("_fn");
        if (it != peticion.end() && it->is_string()) {
            const std::string fn = it->get<std::string>();
            if (fn == "valorar" || fn == "tempo" || fn == "pelicula") return fn;
        }
    }
    return "separar";
}

base::json ejecutar_peticion(const base::json& peticion, const Progreso& progreso) {
    if (!peticion.is_object()) throw std::invalid_argument("la petición no es un objeto JSON");
    const std::string fn = operacion_de(peticion);
    auto src = peticion.find("src");
    if (src == peticion.end() || !src->is_string()) throw std::invalid_argument("la petición no dice qué archivo usar");
    std::error_code ec;
    // With an error_code, a path that cannot be checked counts as absent instead of throwing.
    if (!fs::exists(src->get<std::string>(), ec))
        throw std::runtime_error("No se encuentra el archivo: " + src->get<std::string>());
    Operacion op;
    {
        // Copying under the lock lets long operations run without blocking registration, even when
        // their own entry is replaced meanwhile.
        std::lock_guard<std::mutex> g(cerrojo());
        auto it = tabla().find(fn);
        if (it != tabla().end()) op = it->second;
    }
    if (!op) throw std::runtime_error("esta versión del módulo de IA no sabe hacer «" + fn + "»");
    const Progreso nada = [](double, const std::string&) {};
    return op(peticion, progreso ? progreso : nada);
}

}  // namespace ai
