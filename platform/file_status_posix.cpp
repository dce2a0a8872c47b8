// File status through stat(2).
#include "platform/file_status.h"

#include <sys/stat.h>

namespace platform {

std::optional<EstadoArchivo> estado_archivo(const std::filesystem::path& path) noexcept {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    EstadoArchivo e;
    e.size = static_cast<uint64_t>(st.st_size);
    // tv_sec is the floor of the time stamp; before 1970 a fraction makes the truncation one more.
    e.mtime_s = static_cast<int64_t>(st.st_mtim.tv_sec);
    if (e.mtime_s < 0 && st.st_mtim.tv_nsec > 0) e.mtime_s += 1;
    return e;
}

}  // namespace platform
