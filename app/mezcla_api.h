// The mix editor's endpoints and runner: waveform windows of a separation's stems and the export
// of the user's mix as a tool job.
#pragma once
#include <string>

#include "app/api.h"
#include "base/threads.h"

namespace app {

// Runner of the "mezcla" job: exports into the voice stem's folder, adds the written files to
// the outputs and returns the export's report unchanged.
json run_mezcla(const base::Event& cancel, const std::string& voces, const std::string& musica, const json& estado,
                const std::string& modo);

// Adds POST /api/mezcla/onda and /api/mezcla/exportar.
void add_mezcla_routes(PostRoutes& routes);

}  // namespace app
