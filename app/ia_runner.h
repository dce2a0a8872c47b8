// The AI add-on job and the availability record: the install runner (tool job "ia") and the check
// that fills SEPARACION at start-up and after an install.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/threads.h"

namespace app {

// Where availability comes from: the answer (cached by its owner) and the way to forget it. The
// defaults probe the installed add-on's interpreter and cache the answer for the process.
void set_disponibilidad_ia(std::function<bool()> disponible, std::function<void()> olvidar);

// Asks for AI availability and stores the answer in SEPARACION.ok; may take as long as the probe
// (up to 180 s). Passes on what the availability source throws.
void comprobar_separacion();

// Before film mastering with dialogue: whether the models the dialogue analysis needs are there
// (the speech weights fetched now when missing, with the job's cancel). Returns the sentence of the
// one that is missing and cannot be had, none when all are there; a cancel throws audio::Cancelado.
std::optional<std::string> falta_para_dialogos(const base::Event& cancel);
// Mastering done without dialogue for want of a model: its no-add-on notice replaced by one that
// names the missing model and says only the final loudness was adjusted.
void avisar_sin_modelo(base::json& informe, const std::string& frase);

// The install job: installs the add-on with the tool job's progress and cancel, forgets and checks
// availability again, and returns {"version": n, "disponible": bool}. The installer's errors pass on.
base::json run_ia(const base::Event& cancel);

}  // namespace app
