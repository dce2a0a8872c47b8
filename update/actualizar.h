// The whole update in one call (check, download, install, one progress bar, a temporary folder
// that never outlives the call) and the command-line update test built on it.
#pragma once
#include <string>
#include <vector>

#include "base/json.h"
#include "base/threads.h"
#include "platform/script_start.h"
#include "update/ajustes.h"
#include "update/descargar.h"

namespace update {

inline constexpr std::string_view YA_ULTIMA = "ya tienes la última versión";

// Checks (20 s), downloads into a new "brisvane_act_*" temporary folder (progress up to 0.9),
// installs (0.92), reports 1.0 "Listo" and returns {"version", "app"}. The folder is removed in
// every outcome. Throws ErrorActualizar with the check's error, YA_ULTIMA, or the download's and
// install's texts; other errors of the steps pass on unchanged. cancel is read by the download.
base::json actualizar(const Progreso& progreso, const base::Event* cancel, bool reabrir,
                      const Entorno& e,
                      const platform::ScriptStarter& starter = platform::system_script_starter());

// The mode --actualizar-prueba: the update without cancel or relaunch, progress lines
// "%3d%% %s", then "ACTUALIZADO A <version> EN <app>" (0) or "ERROR <message>" (1), each line
// flushed at once. argv is not read. Never throws.
int prueba_cli(const std::vector<std::string>& argv);

}  // namespace update
