// Tool runners that work through the page's files one at a time: each file gets its library
// call with a progress share and its outputs at once, and the wedding may get a variant timeline.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "app/variantes.h"
#include "base/json.h"
#include "base/threads.h"

namespace app {

using base::json;

// Progress of one library call: fraction 0-1 and message.
using ProgresoArchivo = std::function<void(double, const std::string&)>;

// What differs between the per-file tools (enhancement, separation).
struct HerramientaPorArchivo {
    std::string sufijo_boda;      // wedding folder: LAST's name followed by this
    std::string sufijo_suelto;    // loose files: carpeta_salida(path, this)
    std::string sufijo_variante;  // variant timeline suffix
    std::string clave;            // result key of the list of reports
    // The library call for one file: (path, folder, protected paths, progress, cancel) -> report.
    std::function<json(const std::string&, const std::string&, const std::vector<std::string>&,
                       const ProgresoArchivo&, const base::Event&)>
        operar;
    // The new files of a report, added to the outputs set as soon as the file is done.
    std::function<std::vector<std::string>(const json&)> salidas;
    // For an audio-only wedding clip: records what replaces it in the variant.
    std::function<void(const engine::Clip&, const json&, Cambios&, Dividir&)> relacionar;
};

// The shared loop: relates the items to the last sync (one snapshot for the whole job), calls
// the tool per file in order with progress (k + f) / n and "<file name> · <message>", and,
// when secuencia is on and an audio-only wedding clip was replaced, writes the variant and
// merges its record into the result {clave: reports, ...}. The first failure ends the job; a
// cancel of the audio layer ends it as a cancelled job.
json run_por_archivo(const base::Event& cancel, const json& items, bool secuencia, const HerramientaPorArchivo& h);

// The enhancement job (tool kind "audio"): mejorar_archivo on every file, wedding clips into
// "<wedding> - audio mejorado Brisvane" beside the wedding's timeline, loose files into their
// "Brisvane - audio mejorado" folder; the variant "audio mejorado" swaps the audio-only clips.
json run_audio(const base::Event& cancel, const json& items, const std::string& limpieza, bool realzar,
               const std::string& master, bool secuencia);

}  // namespace app
