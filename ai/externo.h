// The caller side of the AI add-on: whether AI operations can run here, and running one
// operation in the add-on's worker process with its progress lines, result line and cancel.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/modelos_ia.h"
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

// The installed add-on's models folder; none without an add-on, or for a worker named by
// BRISVANE_IA_TRABAJADOR.
std::optional<std::string> modelos_ia();
// Which models the installed add-on holds: its models folder read now (models added by hand count
// at once), else what its last probe said ("M <record>" line); none without an add-on or when
// nothing tells. Never throws.
std::optional<ModelosPresentes> modelos_disponibles();
// False only when the installed add-on is known to lack model m.
bool modelo_disponible(Modelo m);
// Throws FaltaModelo (frase_falta's sentence) when the installed add-on is known to lack m.
void exigir_modelo(Modelo m);
// Before a job that needs the speech model: its weights, when missing from the add-on's models
// folder, are fetched now with the job's cancel event (audio::Cancelado) and the stall limit, so a
// cancel ends the fetch at once and leaves no partial file. A failed fetch throws FaltaModelo with
// the speech model's sentence (its cause goes to the log). Nothing without an add-on.
void preparar_pesos_habla(const base::Event* cancel);

// The worker request: one JSON object ("_fn", "src", "carpeta", sorted "originales",
// "trozo_s", "solape_s", then the keys of extra, an equal key replacing a fixed one in place),
// as pure-ASCII JSON text.
std::string peticion_ia(const std::string& fn, const std::string& src, const std::string& carpeta,
                        const std::vector<std::string>& originales, double trozo_s, double solape_s,
                        const json& extra = json());

// One line of the worker's output, read by the protocol: "P <fraction> <message>" progress,
// "R <json>" result, "F <json text>" a file and "D <json text>" a folder the run is about to make,
// anything else ignored.
struct LineaIA {
    enum Tipo { otra, progreso, resultado, archivo, carpeta } tipo = otra;
    double fraccion = 0;     // progreso
    std::string mensaje;     // progreso; the path for archivo and carpeta
    json valor;              // resultado
};

// Inside the worker: tells the calling program, before the file exists, that this run makes the
// regular file `ruta`, so a caller that stops the run or sees it fail removes exactly what it made.
// Outside the worker it does nothing.
void anunciar_archivo(const std::string& ruta);
// Likewise for a folder this run creates; the caller removes it only when it is empty.
void anunciar_carpeta(const std::string& ruta);
// The worker's plugin turns the announcements on for its process.
void set_anunciar(bool v);
// Creates `carpeta` with its parents, first announcing each folder it is about to make (deepest
// last). Returns the folders made, outermost first.
std::vector<std::string> crear_carpetas(const std::string& carpeta);
// Reads one output line (its line end optional). A "P" line whose fraction is not a number
// reads as otra. Throws base::InvalidInput for an "R" line that is not JSON.
LineaIA leer_linea_ia(const std::string& linea);

// The message of a worker that printed no result: "la separación ha fallado", plus ": " and the
// last line of the last 600 characters of its error output (white space trimmed) when any.
std::string mensaje_fallo(const std::string& err);

// Runs operation fn in a worker: argv = worker, code folder, request. Progress lines go to
// progreso (a callback's std::invalid_argument drops the line); cancel kills the worker and
// throws audio::Cancelado; the last "R" record is returned whatever the exit status. Throws
// std::runtime_error (mensaje_fallo) when no record came, or when no add-on is installed; a
// worker that ended on a missing model throws FaltaModelo with its sentence. After a failure or
// a cancel, what the run announced it made is removed: those regular files, then those folders
// when empty; nothing else is touched.
json separar_externo(const std::string& src, const std::string& carpeta,
                     const std::vector<std::string>& originales, const Progreso& progreso,
                     const base::Event* cancel, double trozo_s = 0, double solape_s = 0,
                     const std::string& fn = "separar", const json& extra = json());

}  // namespace ai
