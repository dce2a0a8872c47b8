/*
 * Decodes, repairs, cuts and case-maps UTF-8 text. The decoding functions share decode_one, so
 * they agree on what is malformed and how many bytes one U+FFFD stands for. Case mapping goes
 * through UTF-16, because ICU's string functions work on it, and back. Trimming and slicing repair
 * the text first, then turn code point positions into byte offsets, so a cut cannot fall inside a
 * character.
 */
#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <climits>
#include <stdexcept>
#include <vector>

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
    // These bounds apply to the first continuation byte only. Raising lo after E0 and F0 rejects
    // overlong forms, lowering hi after ED rejects surrogates, and lowering it after F4 rejects
    // values above U+10FFFF.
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
        // Stray continuation bytes land here, as do C0, C1 and F5 to FF, which cannot start a
        // valid sequence. One byte is consumed, so callers' loops still advance.
        ok = false;
        ++i;
        return kReplacement;
    }
    size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        unsigned char lim_lo = k == 0 ? lo : 0x80, lim_hi = k == 0 ? hi : 0xBF;
        if (j >= s.size() || byte(j) < lim_lo || byte(j) > lim_hi) {
            ok = false;
            // The byte that broke the sequence is not consumed, since it may start the next
            // character: E2 82 41 yields U+FFFD and then "A".
            i = j;
            return kReplacement;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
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
        // The ok flag decides, not the value, because a genuine U+FFFD in the input also decodes
        // to kReplacement.
        if (ok) out.append(bytes.substr(start, i - start));
        else append_utf8(out, c);
    }
    return out;
}

bool utf8_next(std::string_view bytes, size_t& i, char32_t& cp) {
    bool ok;
    cp = decode_one(bytes, i, ok);
    return ok;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
    std::string r(s);
    // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so this loop cannot alter them.
    for (char& c : r) c = ascii_lower(c);
    return r;
}

std::u32string to_u32(std::string_view bytes) {
    std::u32string out;
    // Each code point takes at least one byte, so the byte count is an upper bound.
    out.reserve(bytes.size());
    size_t i = 0;
    bool ok;
    while (i < bytes.size()) out += decode_one(bytes, i, ok);
    return out;
}

namespace {

std::u16string to_u16(std::string_view utf8) {
    // Declared outside the if because utf8 may be pointed at it and is read until the end of the
    // function.
    std::string fixed_text;
    if (!utf8_valid(utf8)) {
        fixed_text = utf8_repair(utf8);
        utf8 = fixed_text;
    }
    std::u16string out;
    if (utf8.empty()) return out;
    UErrorCode err = U_ZERO_ERROR;
    int32_t need = 0;
    // This call only measures: with no buffer ICU reports an overflow and sets need. The error
    // must be cleared afterwards, as ICU functions do nothing when entered with a failure code.
    u_strFromUTF8(nullptr, 0, &need, utf8.data(), static_cast<int32_t>(utf8.size()), &err);
    out.resize(static_cast<size_t>(need));
    err = U_ZERO_ERROR;
    u_strFromUTF8(out.data(), need, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()), &err);
    if (U_FAILURE(err)) throw std::runtime_error("text conversion failed");
    return out;
}

std::string from_u16(const std::u16string& s) {
    std::string out;
    if (s.empty()) return out;
    UErrorCode err = U_ZERO_ERROR;
    int32_t need = 0;
    u_strToUTF8(nullptr, 0, &need, s.data(), static_cast<int32_t>(s.size()), &err);
    out.resize(static_cast<size_t>(need));
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), need, nullptr, s.data(), static_cast<int32_t>(s.size()), &err);
    // An unpaired surrogate in s makes ICU fail, which surfaces here as an exception.
    if (U_FAILURE(err)) throw std::runtime_error("text conversion failed");
    return out;
}

using CaseFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// Full case mapping with the root locale: no Turkish or Lithuanian special rules.
std::string map_case(std::string_view s, CaseFn fn) {
    std::u16string src = to_u16(s);
    if (src.empty()) return {};
    // Mapping can lengthen text, as "ß" becomes "SS", so some room is added. If that is not
    // enough, n holds the required length and the second call uses exactly that.
    std::u16string dst(src.size() + 16, u'\0');
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = fn(dst.data(), static_cast<int32_t>(dst.size()), src.data(),
                   static_cast<int32_t>(src.size()), "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        dst.assign(static_cast<size_t>(n), u'\0');
        err = U_ZERO_ERROR;
        n = fn(dst.data(), n, src.data(), static_cast<int32_t>(src.size()), "", &err);
    }
    if (U_FAILURE(err)) throw std::runtime_error("case mapping failed");
    // Drops the unused tail, which would otherwise come out as NUL characters.
    dst.resize(static_cast<size_t>(n));
    return from_u16(dst);
}

// Byte offsets of each code point start in valid UTF-8, plus the end.
std::vector<size_t> cp_offsets(std::string_view s) {
    std::vector<size_t> off;
    off.reserve(s.size() + 1);
    // Continuation bytes have the form 10xxxxxx, and every other byte starts a code point: "aé"
    // (61 C3 A9) gives 0, 1 and, with the end, 3.
    for (size_t i = 0; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) off.push_back(i);
    off.push_back(s.size());
    return off;
}

std::string strip_impl(std::string_view s, bool left, bool right) {
    std::string fixed_text;
    // Repair must come first: cps and off are indexed together, and a malformed byte could give
    // them different counts.
    if (!utf8_valid(s)) {
        fixed_text = utf8_repair(s);
        s = fixed_text;
    }
    std::u32string cps = to_u32(s);
    std::vector<size_t> off = cp_offsets(s);
    size_t a = 0, b = cps.size();
    if (left)
        while (a < b && is_space_cp(cps[a])) ++a;
    if (right)
        while (b > a && is_space_cp(cps[b - 1])) --b;
    // off has one entry more than cps, so b may equal the length. All-space text ends with a equal
    // to b and gives an empty string.
    return std::string(s.substr(off[a], off[b] - off[a]));
}

}  // namespace

std::string lower(std::string_view s) { return map_case(s, u_strToLower); }
std::string upper(std::string_view s) { return map_case(s, u_strToUpper); }
std::string strip(std::string_view s) { return strip_impl(s, true, true); }
std::string lstrip(std::string_view s) { return strip_impl(s, true, false); }
std::string rstrip(std::string_view s) { return strip_impl(s, false, true); }

// Each malformed sequence counts as one, matching the length after repair.
size_t cp_len(std::string_view s) { return to_u32(s).size(); }

std::string cp_slice(std::string_view s, long a, long b) {
    std::string fixed_text;
    if (!utf8_valid(s)) {
        fixed_text = utf8_repair(s);
        s = fixed_text;
    }
    std::vector<size_t> off = cp_offsets(s);
    const long n = static_cast<long>(off.size() - 1);
    // Negative indices count from the end, then both sides are clipped: for "héllo", -3 becomes 2
    // and LONG_MAX becomes 5, giving "llo".
    auto clamp = [n](long i) {
        if (i < 0) i += n;
        if (i < 0) i = 0;
        if (i > n) i = n;
        return i;
    };
    a = clamp(a);
    b = clamp(b);
    if (b <= a) return {};
    return std::string(s.substr(off[static_cast<size_t>(a)],
                                off[static_cast<size_t>(b)] - off[static_cast<size_t>(a)]));
}

std::string cp_slice(std::string_view s, long a) { return cp_slice(s, a, LONG_MAX); }

std::string cp_left(std::string_view s, size_t n) {
    // Capped before the cast, since a value that turned negative would be counted from the end.
    return cp_slice(s, 0, n > static_cast<size_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(n));
}

bool is_space_cp(char32_t c) {
    if (c >= 0x1C && c <= 0x1F) return true;
    // UChar32 is signed, so the range is checked before the cast.
    return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_word_cp(char32_t c) {
    if (c == U'_') return true;
    if (c > 0x10FFFF) return false;
    UChar32 u = static_cast<UChar32>(c);
    int8_t t = u_charType(u);
    if (t == U_UPPERCASE_LETTER || t == U_LOWERCASE_LETTER || t == U_TITLECASE_LETTER ||
        t == U_MODIFIER_LETTER || t == U_OTHER_LETTER)
        return true;
    // The numeric type covers "²" and "½" as well as digits. Combining marks have none, so a
    // separate accent after a letter is not a word character.
    return u_getIntPropertyValue(u, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace base
