// A file's size and modification time as this system keeps them, read without the C++ file
// clock (whose epoch differs between libraries): whole seconds since the Unix epoch.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

struct EstadoArchivo {
    uint64_t size = 0;
    int64_t mtime_s = 0;  // modification time in whole seconds, truncated toward zero
};

// Status of path, following links; none when it cannot be read. Never throws.
std::optional<EstadoArchivo> estado_archivo(const std::filesystem::path& path) noexcept;

}  // namespace platform
