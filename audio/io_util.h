// Internal helpers of the audio layer's file code: errors told as the program's sentences with
// the system's code kept, and little-endian conversion of float32 samples.
#pragma once
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "base/paths.h"

namespace audio::detail {

// The failed read or write of path with the current errno (EIO when none is set), as the
// program says it: "No he podido escribir «path»: no queda espacio en el disco."
inline base::FileError error_escritura(const std::string& path) {
    return base::write_error(path, errno != 0 ? errno : EIO);
}
inline base::FileError error_lectura(const std::string& path) {
    return base::read_error(path, errno != 0 ? errno : EIO);
}

// A failed write of one of a job's working files (those in the folder tmp) is told as the failure
// to write the result the user asked for, with the same reason: the working file's name means
// nothing to the user. Returns without throwing when e is about another file.
inline void nombrar_resultado(const base::FileError& e, const std::filesystem::path& tmp, const std::string& resultado) {
    const std::filesystem::path& f = e.not_written();
    const std::filesystem::path rel = f.lexically_normal().lexically_relative(tmp.lexically_normal());
    const bool dentro = !f.empty() && !rel.empty() && *rel.begin() != "..";
    if (dentro) throw base::write_error(base::to_path(resultado), e.code().value());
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
