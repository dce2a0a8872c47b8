// Where results go: the results folder of a task, the file-name-safe form of user names, the
// names of a sync's timeline and report, and free names for new outputs that never replace a file.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace app {

namespace fs = std::filesystem;

// A user-given name made safe as a file name: trimmed, each run of \ / : * ? " < > | made one
// "-", spaces and dots trimmed at both ends, the first 80 characters, "Boda" when nothing is left
// (a missing name is the empty text).
std::string safe_name(std::string_view name);

// The fallback results folder: the user's Videos folder, else the Desktop, else (neither
// exists, or redirected away) the home folder, joined with "Brisvane". Nothing is created.
// Throws std::runtime_error without a home folder.
fs::path carpeta_por_defecto();

// What the results-folder rule consults besides its arguments. An empty member means the
// built-in behaviour: no task folder, the system's access test for writing, no memory card,
// carpeta_por_defecto(), and ajuste() of the process's settings store.
struct EntornoResultados {
    std::function<std::string()> destino;               // task folder of the calling thread
    std::function<bool(const fs::path&)> escribible;    // may a file be written into it
    std::function<bool(const fs::path&)> es_tarjeta;    // does it lie on a memory card
    std::function<fs::path()> carpeta_por_defecto;      // the fallback folder
    std::function<base::json(std::string_view)> ajuste;  // one setting, with its default
};

// Sets the process's environment (start-up: the job thread's task folder and the system's
// memory-card test). Call before any job thread starts.
void configurar_resultados(EntornoResultados entorno);

// The results folder for outputs made from files in junto_a, in this order: the task folder
// (when it exists and can be written into; returned as it is), the fixed folder of the settings
// ("fija" mode; plus safe_name(nombre) when a name is given), junto_a itself (not "" or "/",
// writable, and not a memory card when the settings say to avoid cards), and last the fixed
// folder when it exists or else the fallback folder (plus safe_name(nombre) when given). The
// folder is created when missing; a failure to create it throws base::FileError (the program's
// sentence). On a tool-job thread the folder is noted as the job's (carpeta_del_trabajo).
fs::path dir_resultados(const std::string& junto_a, const std::string& nombre = "");
fs::path dir_resultados(const EntornoResultados& entorno, const std::string& junto_a,
                        const std::string& nombre = "");

// The sync's timeline and report paths for the job's folder and the sequence name:
// "<safe_name> - Brisvane.xml" and "<safe_name> - Brisvane - informe.csv" in
// dir_resultados(folder, name). Throws what dir_resultados throws.
std::pair<fs::path, fs::path> output_paths(const std::string& folder, const std::string& name);
std::pair<fs::path, fs::path> output_paths(const EntornoResultados& entorno,
                                           const std::string& folder, const std::string& name);

// The per-file folder for a loose source file: "Brisvane - <sufijo>" in the results folder of
// the file's folder (only the results folder is created). Throws what dir_resultados throws.
fs::path carpeta_salida(const std::string& path, std::string_view sufijo);
fs::path carpeta_salida(const EntornoResultados& entorno, const std::string& path,
                        std::string_view sufijo);

// ---- Free output names: a new output never takes the path of an existing entry (file, folder
// or link) nor of one of the job's sources (`originales`, compared by absolute path). They only
// choose a name; nothing is created.

// File name of src without its folder and its last extension (a leading dot starts none).
std::string stem_salida(const fs::path& src);

// Audio results: "<stem> - <sufijo>.wav", then "<stem> - <sufijo> 2.wav", 3, ...
fs::path nombre_nuevo(const fs::path& carpeta, const fs::path& src, std::string_view sufijo,
                      const std::vector<std::string>& originales = {});
// Mastering and tempo outputs: "<stem> - <sufijo><ext>", then "<stem> - <sufijo> 2<ext>", ...
fs::path nombre_salida(const fs::path& carpeta, const fs::path& src, std::string_view sufijo,
                       std::string_view ext, const std::vector<std::string>& originales = {});
// Colour outputs: "<base><ext>", then "<base> 2<ext>", "<base> 3<ext>", ...
fs::path nombre_libre(const fs::path& carpeta, std::string_view base, std::string_view ext,
                      const std::vector<std::string>& originales = {});

}  // namespace app
