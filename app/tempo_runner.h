// The tempo tool job: for each chosen song, marker timelines and a click track in the results
// folder of the song's own folder.
#pragma once
#include <string>
#include <vector>

#include "base/json.h"
#include "base/threads.h"

namespace app {

using base::json;

// Runs marcar_cancion on every song in order (results folder per song folder, progress
// (k + f) / n with "<file name> · <message>", outputs added after each song). Returns
// {"canciones": the reports}. A failing song ends the job (earlier songs keep their files); the
// audio layer's cancel ends it as cancelled.
json run_tempo(const base::Event& cancel, const std::vector<std::string>& paths, const std::string& cada,
               const std::string& fps);

}  // namespace app
