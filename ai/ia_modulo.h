// The AI add-on on disk: its folder in the data folder, the installed root's paths and marker,
// the interpreter's environment, and the installer (manifest, download, hash, safe unpack, test, swap).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "base/json.h"
#include "base/threads.h"

namespace ai {

namespace fs = std::filesystem;

// The installer's error: a Spanish clause the job layer shows unchanged.
class ErrorModulo : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view MARCA = "modulo.json";
// True in the Windows build; tests switch it to check the Windows form of the paths.
extern bool IS_WIN;

// Base address of the add-on source (a build setting; non-packaged builds honour the environment
// variable BRISVANE_MODULO_URL, which tests point at a loopback server).
std::string modulo_url();
// Address of the speech-model weights (build setting; BRISVANE_HABLA_URL likewise).
std::string habla_url();

using MapaEntorno = std::map<std::string, std::string>;
// Progress of an operation: fraction 0-1 and message.
using Progreso = std::function<void(double, const std::string&)>;

// The add-on folder: the data folder joined with "modulo_ia" (not created here). Passes on the data
// folder's error.
fs::path carpeta();
// The interpreter inside the add-on root `base`, in the Windows form when is_win. Checks nothing.
fs::path _interprete(const fs::path& base, bool is_win = IS_WIN);
struct Rutas {
    fs::path interprete, codigo, modelos;
};
// (interpreter, "codigo", "modelos") of the root at `base` ("actual" when empty), or nothing when
// its marker, its interpreter or its "codigo" folder is missing.
std::optional<Rutas> rutas(const fs::path& base = {});
// A new environment for the interpreter over `env` (the process's own when none or empty).
MapaEntorno entorno(const fs::path& modelos, const std::optional<MapaEntorno>& env = std::nullopt);
// The process environment as a map.
MapaEntorno mapa_entorno_proceso();
// The installed version, 0 when none can be read.
int64_t version_instalada();
// {"instalado": bool, "version": int}; local files only, never throws for a broken add-on.
base::json estado();
// Deletes the whole add-on folder, ignoring every error.
void quitar();
// Probes the installed add-on: its interpreter runs the probe program (engine and media libraries
// only) with the add-on's environment within 180 s. False without an add-on or on any failure; never throws.
bool sondear();

// Installs the add-on from the add-on source; returns the installed version. Throws ErrorModulo
// with the user's text, or passes other errors on with their own text. Nothing of a failed install
// stays but what its text says; an existing add-on keeps working.
int64_t instalar(const Progreso& progreso = {}, const base::Event* cancel = nullptr);
// The manifest for this platform, validated; throws ErrorModulo when it lacks "archivo" or "sha256",
// ErrorModulo("cancelado") when cancel is set during its download.
base::json _manifiesto(const base::Event* cancel = nullptr);
// Downloads `nombre` from the add-on source into `destino` (through destino + ".descargando").
// progreso gets the fraction received when the length is known; a set cancel ends the transfer
// within about 0.1 s with ErrorModulo("cancelado"); a server silent for the stall limit (60 s)
// ends it with an error saying so. Network and HTTP errors name their cause. Every failure
// removes the partial file.
void _descargar(const std::string& nombre, const fs::path& destino,
                const std::function<void(double)>& progreso = {}, const base::Event* cancel = nullptr);
// Lower-case hexadecimal SHA-256 of a file, read in pieces of 1 MiB; cancel as above.
std::string _sha256(const fs::path& path, const std::function<void(double)>& progreso = {}, uint64_t total = 0,
                    const base::Event* cancel = nullptr);
// Unpacks the gzip tar `paquete` into the existing folder `destino`, refusing any member or link
// that would land outside it (ErrorModulo "el módulo descargado no es válido"); devices and FIFOs are
// skipped; set-id, sticky and group/other write bits are cleared.
void _extraer(const fs::path& paquete, const fs::path& destino, const std::function<void(double)>& progreso = {},
              const base::Event* cancel = nullptr);
// Follows every symbolic link under the unpacked add-on `raiz` now that all of them exist (a link
// checked while unpacking may lead through a later one); throws ErrorModulo "el módulo descargado
// no es válido" when any ends outside `raiz` or cannot be followed (a loop).
void _comprobar_enlaces(const fs::path& raiz);
// Runs the install test of the add-on at `base`: (true, "") or (false, why). A set cancel kills it.
std::pair<bool, std::string> _probar(const fs::path& base, const base::Event* cancel = nullptr);

}  // namespace ai
