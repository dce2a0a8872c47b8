// JSON records and their byte-exact text: Python json.dumps layout, insertion order kept,
// non-ASCII escaped or not, NaN and infinities written as null.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <nlohmann/json.hpp>

namespace base {

using json = nlohmann::ordered_json;

struct DumpOptions {
    bool ensure_ascii = true;  // escape non-ASCII as \uXXXX (surrogate pairs above U+FFFF)
    int indent = -1;           // < 0: one line with ", " and ": "; >= 0: newlines, "," and ": "
};

// Text of v as Python's json.dumps(v, ensure_ascii=..., indent=...) writes it, except that
// NaN/inf become null. Reals use the shortest round-trip form ("1.0" for whole reals); text
// that is not UTF-8 is written repaired (U+FFFD). Never throws for a value.
std::string dumps(const json& v, const DumpOptions& opt = {});
// Truth of a value as Python reads it: false for null, false, 0, 0.0, "", [] and {}.
bool truth(const json& v);
// Text form of a request or settings value: a text unchanged, an integer in decimal, a real as
// Python's repr ("2.5", "25.0", "nan"); none for null, booleans, lists and records.
std::optional<std::string> scalar_text(const json& v);
// Parses text as Python's json.loads does, NaN, Infinity and -Infinity included (duplicate keys:
// the last value wins at the first key's place); throws
// base::InvalidInput("JSON no válido") on malformed input, bad UTF-8 or nesting deeper than 1000.
json loads(std::string_view text);

}  // namespace base
