// The colour endpoints of the local API: a grade from references or a look (/api/color/crear),
// the looks folder (/api/color/looks) and the reference file dialog (/api/color/elegir_ref).
#pragma once
#include "app/api.h"
#include "app/color_runner.h"

namespace app {

// The colour job's arguments read from a request body (film checked, references filtered, values
// normalised). Throws base::InvalidInput with the page's texts.
ColorArgs leer_color(const json& body);
// Adds the three endpoints to the table.
void add_color_routes(PostRoutes& routes);

}  // namespace app
