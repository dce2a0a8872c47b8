// The page's file items as the tool endpoints receive them: only the records of the body's
// `items` list travel on to a job; the job relates them to the wedding (variantes.h).
#pragma once
#include <string>
#include <vector>

#include "app/api.h"
#include "base/json.h"

namespace app {

using base::json;

// The elements of body["items"] that are JSON objects, in order and unchanged; an empty list
// when the key is missing, false or not a list. Throws std::invalid_argument when the body is
// not a record.
json items_de(const json& body);

// The texts of the items' "path" keys (items without one left out), in order.
std::vector<std::string> rutas_de(const json& items);

// The sentence that names chosen files no longer where they were (moved or deleted since they
// were chosen), their last components joined by ", ".
std::string texto_faltan(const std::vector<std::string>& rutas);
// The chosen paths (non-empty ones) that are no longer there at all, in order.
std::vector<std::string> rutas_que_faltan(const std::vector<std::string>& rutas);
// When some of the chosen paths are missing, answers 400 {"error": texto_faltan(…), "faltan": [the
// paths as given]} and returns true, so the page can say which and drop them from its choice.
bool negar_si_faltan(Exchange& ex, const std::vector<std::string>& rutas);

}  // namespace app
