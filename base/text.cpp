#include "base/text.h"

namespace base {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]. On a malformed sequence returns U+FFFD and advances over
// the maximal valid prefix (at least one byte), the way Python's "replace" handler does.
char32_t decode_one(std::string_view s, size_t& i, bool& ok) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    ok = true;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ok = false;
        ++i;
        return kReplacement;
    }
    size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        unsigned char lim_lo = k == 0 ? lo : 0x80, lim_hi = k == 0 ? hi : 0xBF;
        if (j >= s.size() || byte(j) < lim_lo || byte(j) > lim_hi) {
            ok = false;
            i = j;
            return kReplacement;
        }
        cp = (cp << 6) | (byte(j) & 0x3F);
    }
    i = j;
    return cp;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool utf8_valid(std::string_view bytes) {
    size_t i = 0;
    bool ok = true;
    while (i < bytes.size()) {
        decode_one(bytes, i, ok);
        if (!ok) return false;
    }
    return true;
}

std::string utf8_repair(std::string_view bytes) {
    if (utf8_valid(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    size_t i = 0;
    bool ok;
    while (i < bytes.size()) {
        size_t start = i;
        char32_t c = decode_one(bytes, i, ok);
        if (ok) out.append(bytes.substr(start, i - start));
        else append_utf8(out, c);
    }
    return out;
}

std::u32string to_u32(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    size_t i = 0;
    bool ok;
    while (i < bytes.size()) out += decode_one(bytes, i, ok);
    return out;
}

}  // namespace base
