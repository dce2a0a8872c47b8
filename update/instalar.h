// The install: the package unpacked beside the application and the swap left to a command script
// that runs once the program has exited (Windows); on macOS the bundle is swapped at once.
#pragma once
#include <string>
#include <string_view>

#include "platform/script_start.h"
#include "update/ajustes.h"

namespace update {

inline constexpr std::string_view NO_INSTALABLE =
    "esta copia no se puede actualizar sola: descarga la versión nueva desde la web";

// The folders of one install, all derived from the application folder app.
struct Rutas {
    std::string app, raiz, nueva, tmp, anterior;
};
// app's parent, and app without trailing "\" or "/" followed by " (nueva)", " (nueva).tmp",
// " (anterior)". Pure.
Rutas rutas(std::string_view app);

// The swap script's text (UTF-8, CR LF after every line): waits until app can be moved to
// anterior (180 tries about a second apart), moves nueva in, rolls back when that fails, starts
// app's Brisvane.exe when reabrir, deletes itself. Every "%" of a path is doubled. Pure.
std::string script_intercambio(std::string_view log, const Rutas& r, bool reabrir);

// Puts the verified package in the place of the application ruta_app(e) and returns that path
// as ruta_app gave it. Windows: unpacks beside it, writes the script into the temporary folder
// and starts it with starter. Throws ErrorActualizar (NO_INSTALABLE, "no tengo permiso para
// escribir en %s", "sistema no compatible", "el paquete no contiene Brisvane.exe", the
// extraction's texts of extraer_zip, or the macOS texts); archive and process errors pass on
// unchanged. The package unpacks to at most tope_extraido(its size); a failed extraction
// removes its folder "<app> (nueva).tmp".
std::string instalar(const std::string& paquete, bool reabrir, const Entorno& e,
                     const platform::ScriptStarter& starter = platform::system_script_starter());

// Moves actual aside to "<stem> (anterior)<ext>" (an older one removed first) and nueva into
// its place; when the second move fails the first is undone and the error passed on. Returns
// the kept path.
std::string _intercambiar(const std::string& actual, const std::string& nueva);

}  // namespace update
