// Internal helpers of the audio layer's file code: errors that carry the system's reason and
// the path, and little-endian conversion of float32 samples.
#pragma once
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

namespace audio::detail {

// "<what>: <path>" with the current errno as the system reason.
inline std::system_error file_error(const std::string& what, const std::string& path) {
    int e = errno != 0 ? errno : EIO;
    return std::system_error(e, std::generic_category(), what + ": " + path);
}

inline void swap_bytes32(float* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t u;
        std::memcpy(&u, p + i, 4);
        u = ((u & 0xFFu) << 24) | ((u & 0xFF00u) << 8) | ((u >> 8) & 0xFF00u) | (u >> 24);
        std::memcpy(p + i, &u, 4);
    }
}

inline void from_little_endian(float* p, size_t n) {
    if constexpr (std::endian::native != std::endian::little) swap_bytes32(p, n);
}
inline void to_little_endian(float* p, size_t n) {
    if constexpr (std::endian::native != std::endian::little) swap_bytes32(p, n);
}

}  // namespace audio::detail
