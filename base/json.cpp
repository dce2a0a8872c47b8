/*
 * Writes JSON values as text and reads text back into values. Writing is one recursive walk that
 * appends to a single string, sending every key and text through the same escaping step. Reading
 * takes two passes: the first swaps the special number tokens for 0 and records their ordinals,
 * the second is the library parser, whose callback puts the real values back. Both passes must
 * count numbers in the same order, or a value would land on the wrong number. Parser errors and
 * excessive depth both end as InvalidInput.
 */
#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/text.h"

namespace base {

namespace {

// Deeper documents are refused rather than risking the stack in the recursive writer.
constexpr int kMaxDepth = 1000;

const char kHex[] = "0123456789abcdef";

void put_u16(std::string& out, unsigned v) {
    out += "\\u";
    out += kHex[(v >> 12) & 0xF];
    out += kHex[(v >> 8) & 0xF];
    out += kHex[(v >> 4) & 0xF];
    out += kHex[v & 0xF];
}

void put_string(std::string& out, std::string_view raw, bool ensure_ascii) {
    // Text that is not UTF-8 is repaired first, so the output always is.
    std::string repaired;
    // raw is pointed at repaired, which is declared outside this block because the loop below
    // still reads from it.
    if (!utf8_valid(raw)) {
        repaired = utf8_repair(raw);
        raw = repaired;
    }
    out += '"';
    size_t i = 0;
    while (i < raw.size()) {
        unsigned char b = static_cast<unsigned char>(raw[i]);
        if (b >= 0x80) {
            // The lead byte alone gives the sequence length, which is enough only because the text
            // is valid UTF-8 by now. A lead byte of 0xC3 means two bytes, 0xE2 three and 0xF0
            // four.
            size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
            if (!ensure_ascii) {
                out.append(raw.substr(i, len));
            } else {
                std::u32string cp = to_u32(raw.substr(i, len));
                char32_t c = cp.empty() ? 0xFFFD : cp[0];
                if (c >= 0x10000) {
                    char32_t v = c - 0x10000;
                    put_u16(out, 0xD800 | static_cast<unsigned>(v >> 10));
                    put_u16(out, 0xDC00 | static_cast<unsigned>(v & 0x3FF));
                } else {
                    put_u16(out, static_cast<unsigned>(c));
                }
            }
            i += len;
            continue;
        }
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            // JSON forbids raw control characters below 0x20, so those are escaped in both modes.
            // DEL is legal as it stands and is escaped only in ASCII mode, as Python does.
            if (b < 0x20 || (b == 0x7F && ensure_ascii)) put_u16(out, b);
            else out += static_cast<char>(b);
        }
        ++i;
    }
    out += '"';
}

// Call only with indent >= 0: a negative one would turn into a huge count in the cast to size_t.
void newline(std::string& out, const DumpOptions& opt, int level) {
    out += '\n';
    out.append(static_cast<size_t>(opt.indent) * static_cast<size_t>(level), ' ');
}

void put_value(std::string& out, const json& v, const DumpOptions& opt, int level) {
    // An indent of 0 still counts as pretty: each element gets its own line, with no leading
    // spaces.
    const bool pretty = opt.indent >= 0;
    switch (v.type()) {
    case json::value_t::null: out += "null"; return;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer: out += itos(v.get<int64_t>()); return;
    case json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case json::value_t::number_float: {
        double d = v.get<double>();
        // JSON has no spelling for NaN or the infinities, so they are caught before repr can write
        // one.
        out += std::isfinite(d) ? repr(d) : "null";
        return;
    }
    case json::value_t::string: put_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii); return;
    case json::value_t::array: {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            // The separator goes before every element but the first, so none trails. In pretty
            // mode the line break replaces the space.
            if (!first) out += pretty ? "," : ", ";
            first = false;
            if (pretty) newline(out, opt, level + 1);
            put_value(out, e, opt, level + 1);
        }
        // The closing bracket returns to the level of the line that opened the list, one step left
        // of its elements.
        if (pretty) newline(out, opt, level);
        out += ']';
        return;
    }
    case json::value_t::object: {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        // Iterators are used because a range loop would give the values without their keys.
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += pretty ? "," : ", ";
            first = false;
            if (pretty) newline(out, opt, level + 1);
            put_string(out, it.key(), opt.ensure_ascii);
            out += ": ";
            put_value(out, it.value(), opt, level + 1);
        }
        if (pretty) newline(out, opt, level);
        out += '}';
        return;
    }
    case json::value_t::binary: {
        // Not produced by our records; written as the list of its bytes.
        json arr = json::array();
        // Each byte becomes an integer from 0 to 255. The list stands in the value's own place, so
        // level is passed on unchanged.
        for (auto b : v.get_binary()) arr.push_back(static_cast<int64_t>(b));
        put_value(out, arr, opt, level);
        return;
    }
    case json::value_t::discarded: out += "null"; return;
    }
}

// Python's reader also takes the tokens NaN, Infinity and -Infinity as numbers. Each one found
// outside a string is replaced by the number 0 and noted by its place among the document's
// numbers, so the parser's callback can put the real value back.
struct SpecialNumbers {
    std::string text;
    // Ordinals count ordinary numbers too, starting at 0, and rise along the list, so the reader
    // needs just one forward index.
    std::vector<std::pair<size_t, double>> at;  // number ordinal, value (in document order)
};

// Deliberately loose: it finds where a run of number characters ends and leaves judging the number
// to the parser.
bool number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// For [1, NaN, -Infinity] the text becomes [1, 0, 0] and the list holds ordinal 1 with NaN and
// ordinal 2 with minus infinity.
SpecialNumbers replace_special_numbers(std::string_view in) {
    static const std::pair<std::string_view, double> kTokens[] = {
        {"NaN", std::nan("")},
        {"Infinity", HUGE_VAL},
        {"-Infinity", -HUGE_VAL},
    };
    SpecialNumbers out;
    out.text.reserve(in.size());
    size_t ordinal = 0;
    size_t i = 0;
    while (i < in.size()) {
        const char c = in[i];
        // A NaN inside a string is plain text and must survive. A backslash skips two characters,
        // so an escaped quote does not end the string.
        if (c == '"') {
            // Copy the string whole, escapes included.
            size_t j = i + 1;
            while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
            // An unterminated string or a final backslash can carry j past the end, hence the
            // clamp. The parser then rejects the text.
            j = std::min(j + 1, in.size());
            out.text.append(in.substr(i, j - i));
            i = j;
            continue;
        }
        bool replaced = false;
        // A token glued to a number ("-NaN", "1Infinity") stays as it is, and the parse fails.
        const bool after_number = i > 0 && number_char(in[i - 1]);
        // Tokens are tried before ordinary numbers, because the minus of -Infinity would otherwise
        // start a number run.
        for (const auto& [token, value] : kTokens) {
            if (!after_number && in.substr(i, token.size()) == token) {
                out.at.emplace_back(ordinal++, value);
                out.text += '0';
                i += token.size();
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        if (c == '-' || (c >= '0' && c <= '9')) {
            size_t j = i + 1;
            while (j < in.size() && number_char(in[j])) ++j;
            out.text.append(in.substr(i, j - i));
            // A whole run counts as one number, as the parser will count it. A malformed run such
            // as 1-2 makes the parse fail, so its count does not matter.
            ++ordinal;
            i = j;
            continue;
        }
        out.text += c;
        ++i;
    }
    return out;
}

}  // namespace

std::string dumps(const json& v, const DumpOptions& opt) {
    std::string out;
    put_value(out, v, opt, 0);
    return out;
}

json loads(std::string_view text) {
    const SpecialNumbers special = replace_special_numbers(text);
    bool too_deep = false;
    size_t ordinal = 0, next = 0;
    json::parser_callback_t depth_check = [&](int depth, json::parse_event_t ev, json& parsed) {
        if (depth > kMaxDepth && (ev == json::parse_event_t::object_start ||
                                  ev == json::parse_event_t::array_start))
            too_deep = true;
        if (ev == json::parse_event_t::value && parsed.is_number()) {
            // parsed is a reference to the value about to be stored, so assigning to it replaces
            // the placeholder 0. next moves on only when an ordinal matches.
            if (next < special.at.size() && special.at[next].first == ordinal) parsed = special.at[next++].second;
            ++ordinal;
        }
        // Returning false makes the parser drop the item without stopping. Since too_deep is never
        // reset, everything after it is dropped as well.
        return !too_deep;
    };
    json v;
    try {
        v = json::parse(special.text.begin(), special.text.end(), depth_check);
    } catch (const json::exception&) {
        throw InvalidInput("JSON no válido");
    }
    // Excessive depth raises no parser exception, so the flag has to be checked once parsing is
    // over.
    if (too_deep || v.is_discarded()) throw InvalidInput("JSON no válido");
    return v;
}

std::optional<std::string> scalar_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
    // Unlike dumps, this keeps NaN and the infinities as repr spells them instead of turning them
    // into null.
    if (v.is_number_float()) return repr(v.get<double>());
    return std::nullopt;
}

bool truth(const json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<int64_t>() != 0;
    if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
    // NaN differs from 0.0 and so counts as true, as in Python.
    if (v.is_number_float()) return v.get<double>() != 0.0;
    // The library's empty() is false for every string, so the text itself is asked. "0" and
    // "false" are true.
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

}  // namespace base
