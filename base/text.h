// Unicode text over ICU: case mappings, trimming, code-point lengths and cuts, UTF-8 repair.
// All lengths and positions count code points, never bytes; bytes that are not UTF-8 are
// read as utf8_repair() reads them.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

std::string lower(std::string_view s);  // full Unicode mapping ("ẞ" -> "ß", "İ" -> "i̇")
std::string upper(std::string_view s);  // full Unicode mapping ("ß" -> "SS")
std::string strip(std::string_view s);  // white space (is_space_cp) trimmed at both ends
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
size_t cp_len(std::string_view s);
// Python-style slice s[a:b] in code points (negative indices count from the end, clipped);
// the one-index form is s[a:].
std::string cp_slice(std::string_view s, long a, long b);
std::string cp_slice(std::string_view s, long a);
// The first n code points.
std::string cp_left(std::string_view s, size_t n);
// Bytes decoded as UTF-8 with each undecodable sequence replaced by U+FFFD.
std::string utf8_repair(std::string_view bytes);
// True when bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool utf8_valid(std::string_view bytes);
// Code points of bytes decoded as utf8_repair() does; appends c as UTF-8 (a surrogate or a
// value above U+10FFFF is written as U+FFFD).
std::u32string to_u32(std::string_view bytes);
void append_utf8(std::string& out, char32_t c);
// Decodes the code point at bytes[i] strictly (no overlong forms, no surrogates, at most
// U+10FFFF) into cp and moves i past it; false on a malformed sequence (i then past the bytes
// read, cp U+FFFD). i must be below bytes.size().
bool utf8_next(std::string_view bytes, size_t& i, char32_t& cp);
// ASCII letters A-Z lowered, every other byte unchanged (host names, file extensions, machine
// names: never user text, which lower() handles).
char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
// White space as Python's str.isspace(): the White_Space property plus U+001C..U+001F.
bool is_space_cp(char32_t c);
// Python's \w on text: letters (L*), anything with a numeric value, and "_".
bool is_word_cp(char32_t c);

}  // namespace base
