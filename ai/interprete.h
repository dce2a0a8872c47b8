// The add-on's interpreter as the program and its worker both know it: where it sits in an add-on
// root, its options, the three program texts it runs, and the names of its environment variables.
#pragma once
#include <string_view>

namespace ai {

// Relative path of the interpreter inside an add-on root (the Windows build takes the ".exe" form).
inline constexpr std::string_view INTERPRETE_REL = "motor/bin/brisvane-ia";
inline constexpr std::string_view INTERPRETE_REL_WIN = "motor\\bin\\brisvane-ia.exe";
// The plugin inside "codigo" that holds the program's own AI operations.
inline constexpr std::string_view PLUGIN_MEJORAS = "libmejoras_ia.so";

// Options: unbuffered standard streams; run the program text that follows.
inline constexpr std::string_view OPCION_SIN_BUFER = "-u";
inline constexpr std::string_view OPCION_PROGRAMA = "-c";

// Program texts. The worker: arguments code folder and request, protocol lines on its output.
inline constexpr std::string_view PROGRAMA_AYUDANTE = "brisvane-ia:ayudante";
// The availability probe: loads the engine and the media libraries, nothing else, exit status 0;
// it also prints "M <record>" of the trained models its models folder holds.
inline constexpr std::string_view PROGRAMA_SONDA = "brisvane-ia:sonda";
// The install test: argument code folder; loads the engine and the plugin, prints "ok".
inline constexpr std::string_view PROGRAMA_COMPROBAR = "brisvane-ia:comprobar";

// Environment variables of the interpreter.
inline constexpr std::string_view VAR_MODELOS = "BRISVANE_IA_MODELOS";         // model cache folder
inline constexpr std::string_view VAR_SIN_RED = "BRISVANE_IA_SIN_RED";         // "1": the model hub looks nothing up
inline constexpr std::string_view VAR_SIN_USUARIO = "BRISVANE_IA_SIN_USUARIO"; // "1": no user plugin folder
inline constexpr std::string_view VAR_SIN_CACHE = "BRISVANE_IA_SIN_CACHE";     // "1": no compiled caches written
inline constexpr std::string_view VAR_RUTA = "BRISVANE_IA_RUTA";               // plugin search path (removed)
inline constexpr std::string_view VAR_CASA = "BRISVANE_IA_CASA";               // installation folder (removed)
inline constexpr std::string_view VAR_CODIFICACION = "BRISVANE_IA_CODIFICACION";  // standard streams' encoding

}  // namespace ai
