// UTF-8 and UTF-16 conversions for the Windows calls.
#include "platform/win_text.h"

#include <stdexcept>

#include "base/text.h"

namespace platform {

// Converts text between the two encodings one code point at a time, throwing at the first
// malformed sequence instead of substituting a character. Decoding and checking UTF-8 is left to
// base::utf8_next and base::utf8_valid; the surrogate arithmetic and the UTF-8 encoding are done
// here.
bool valid_utf8(std::string_view bytes) noexcept { return base::utf8_valid(bytes); }

std::u16string utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    char32_t cp;
    while (i < s.size()) {
        // utf8_next also moves i past the sequence it read, which is what ends the loop.
        if (!base::utf8_next(s, i, cp)) throw std::invalid_argument("texto UTF-8 no válido");
        if (cp >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600; its upper ten bits 0x3D and lower ten 0x200 give the
            // pair D83D DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF)
                throw std::invalid_argument("texto UTF-16 no válido");
            // The reverse of the split in utf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            throw std::invalid_argument("texto UTF-16 no válido");
        }
        // The ranges pick the shortest encoding: U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC and
        // U+1F600 becomes F0 9F 98 80.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace platform
