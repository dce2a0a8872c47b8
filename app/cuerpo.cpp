// The readers of request bodies the endpoints share (declared in app/api.h).
#include "app/api.h"

#include "base/errors.h"
#include "base/json.h"

namespace app {

json body_value(const json& body, std::string_view key) {
    // Valid JSON of another kind (null, a text, a number, a list) is the caller's mistake, not ours.
    if (!body.is_object()) throw base::InvalidInput("El cuerpo de la petición no es un objeto JSON.");
    auto it = body.find(key);
    return it == body.end() ? json(nullptr) : *it;
}

bool salvo_falso(const json& v) { return !(v.is_boolean() && !v.get<bool>()); }

std::string texto_de(const json& v) {
    if (!truth(v)) return {};
    return base::scalar_text(v).value_or(base::dumps(v));
}

std::string solo_texto(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

}  // namespace app
