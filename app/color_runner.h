// The colour and looks runners of the tool-job slot: results folder, video-site thumbnails in a
// temporary folder removed in every outcome, the colour library call, and the outputs set.
#pragma once
#include <string>
#include <vector>

#include "base/json.h"
#include "base/threads.h"

namespace app {

struct ColorArgs {
    std::string pelicula;           // existing file, or "" (no film, no copy)
    std::string modo = "ref";       // "ref" or "look"
    std::vector<std::string> refs;  // existing files or video-site links (at most 20)
    std::string look = "natural";
    double fuerza = 0.8;
    bool piel = true;
    std::string salida = "lut";     // "video" or "lut"
    std::string calidad = "mp4";    // "prores" or "mp4"
};

// The colour job: report of the colour library plus "sin_video". The colour module's cancel
// and every other error pass through (the job layer knows the cancel).
base::json run_color(const base::Event& cancel, const ColorArgs& args);
// The looks job: the looks folder's report.
base::json run_looks(const base::Event& cancel, const std::string& pelicula);

}  // namespace app
