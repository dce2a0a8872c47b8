// The page's file items as the tool endpoints receive them: only the records of the body's
// `items` list travel on to a job; the job relates them to the wedding (variantes.h).
#pragma once
#include "base/json.h"

namespace app {

using base::json;

// The elements of body["items"] that are JSON objects, in order and unchanged; an empty list
// when the key is missing, false or not a list. Throws std::invalid_argument when the body is
// not a record.
json items_de(const json& body);

}  // namespace app
