// The separation tool job (voices and music into two tracks per file, a variant timeline with
// recorder clips split onto two lanes) and the background rating of separation previews.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/externo.h"
#include "base/json.h"
#include "base/threads.h"

namespace app {

using base::json;

// What the job and the ratings call in the AI layer. The defaults hand each call to the AI add-on's
// worker (the program's own process never runs a model); tests put their own.
struct ServiciosSeparacion {
    // (src, carpeta, originales, progreso, cancel, solo_habla) -> separar_voces's report.
    std::function<json(const std::string&, const std::string&, const std::vector<std::string>&, const ai::Progreso&,
                       const base::Event*, bool)>
        separar;
    // src -> valorar_separacion's verdict.
    std::function<json(const std::string&)> valorar;
};
// Replaces the services (empty functions keep the defaults).
void usar_servicios_separacion(ServiciosSeparacion s);

// The separation job (tool kind "separar"): separar_voces on every file in order, wedding clips into
// "<wedding> - voces y música Brisvane", loose files into their "Brisvane - voces y música" folder;
// with secuencia, audio-only wedding clips become two clips on the lanes "<lane> · voces" and
// "<lane> · música" of the variant "voces y música". Returns {separados: reports, [variant keys]}.
json run_separar(const base::Event& cancel, const json& items, bool secuencia, bool solo_habla = true);

// Rating key of a file: "<absolute normalised path>|<size>|<modification second>", or none when
// its status cannot be read.
std::optional<std::string> _firma(const std::string& path);

// For each path text, the stored rating record, or {"nota": "pendiente"} after queueing the file for
// the one background rating thread; paths whose status cannot be read are left out. Never waits for
// a rating.
json valorar(const std::vector<std::string>& paths);

// Tests only: forgets every rating once the rating thread is idle (waits for it, at most 60 s).
void _olvidar_valoraciones();

}  // namespace app
