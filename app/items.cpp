#include "app/items.h"

#include "app/api.h"

namespace app {

json items_de(const json& body) {
    json v = body_value(body, "items");
    json out = json::array();
    if (!v.is_array()) return out;
    for (const auto& item : v)
        if (item.is_object()) out.push_back(item);
    return out;
}

}  // namespace app
