// The caller side of the AI add-on: whether AI operations can run here, and running one
// operation in the add-on's worker process with its progress lines, result line and cancel.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace base { class Event; }

namespace ai {

using base::json;

// Progress of an operation: fraction 0-1 and message.
using Progreso = std::function<void(double, const std::string&)>;
// A child's whole environment as "NAME=value" entries.
using Entorno = std::vector<std::string>;

// Where the installed add-on lives: its worker executable, its code folder (the worker's first
// argument) and its models folder.
struct RutasIA {
    std::string trabajador;
    std::string codigo;
    std::string modelos;
};

// What the add-on layer tells this module: where the installed add-on is (none when it is not
// installed; an exception counts as none) and the worker's environment built from the models
// folder and a base environment (none: the process's own).
struct Complemento {
    std::function<std::optional<RutasIA>()> rutas;
    std::function<Entorno(const std::string& modelos, const std::optional<Entorno>& env)> entorno;
};
// Installs the add-on layer's answers (start-up does this once, before any AI call).
void usar_complemento(Complemento c);

// True when the model runtime is in this process (the worker sets it; false in the application).
// Cached once read.
bool ia_local();
// For the worker executable: declares that the model runtime is present in this process.
void set_ia_local(bool v);

// (worker executable, code folder) of the installed add-on, or none. In builds that are not
// packaged, the environment variable BRISVANE_IA_TRABAJADOR names a worker executable instead
// (its folder is the code folder). Never throws.
std::optional<std::pair<std::string, std::string>> ia_externa();
// A new environment for a worker: the add-on's environment over env (none or empty: the
// process's environment); a copy of that base when no add-on is installed. Never throws.
Entorno env_ia(const std::optional<Entorno>& env = std::nullopt);

// Whether AI operations can run: the runtime is in this process, or the installed worker
// answers its probe (worker "--probar", exit status 0 within 180 s). Cached for the process;
// never throws.
bool separacion_disponible();
// Drops the cached answer so the next separacion_disponible() probes again.
void olvidar_disponibilidad();

// The worker request: one JSON object ("_fn", "src", "carpeta", sorted "originales",
// "trozo_s", "solape_s", then the keys of extra, an equal key replacing a fixed one in place),
// as pure-ASCII JSON text.
std::string peticion_ia(const std::string& fn, const std::string& src, const std::string& carpeta,
                        const std::vector<std::string>& originales, double trozo_s, double solape_s,
                        const json& extra = json());

// One line of the worker's output, read by the protocol: "P <fraction> <message>" progress,
// "R <json>" result, anything else ignored.
struct LineaIA {
    enum Tipo { otra, progreso, resultado } tipo = otra;
    double fraccion = 0;     // progreso
    std::string mensaje;     // progreso
    json valor;              // resultado
};
// Reads one output line (its line end optional). A "P" line whose fraction is not a number
// reads as otra. Throws base::InvalidInput for an "R" line that is not JSON.
LineaIA leer_linea_ia(const std::string& linea);

// The message of a worker that printed no result: "la separación ha fallado", plus ": " and the
// last line of the last 600 characters of its error output (white space trimmed) when any.
std::string mensaje_fallo(const std::string& err);

// Runs operation fn in a worker: argv = worker, code folder, request. Progress lines go to
// progreso (a callback's std::invalid_argument drops the line); cancel kills the worker and
// throws audio::Cancelado; the last "R" record is returned whatever the exit status. Throws
// std::runtime_error (mensaje_fallo) when no record came, or when no add-on is installed. After
// a failure of "separar", ".parcial" entries of carpeta and the separation's work files in its
// ".dravenel_tmp" are removed.
json separar_externo(const std::string& src, const std::string& carpeta,
                     const std::vector<std::string>& originales, const Progreso& progreso,
                     const base::Event* cancel, double trozo_s = 0, double solape_s = 0,
                     const std::string& fn = "separar", const json& extra = json());

}  // namespace ai
