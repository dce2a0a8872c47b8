// UTF-8 / UTF-16 text for the Windows calls that take wide strings, and a strict UTF-8 check
// for bytes read back from a system store.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// UTF-8 to UTF-16. Throws std::invalid_argument on invalid UTF-8.
std::u16string utf16(std::string_view utf8);
// UTF-16 to UTF-8. Throws std::invalid_argument on an unpaired surrogate.
std::string utf8(std::u16string_view utf16);
// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view bytes) noexcept;

}  // namespace platform
