// The access test for writing on this system: access(2) with W_OK.
#include "platform/folder_access.h"

#include <unistd.h>

namespace platform {

bool folder_writable(const std::filesystem::path& p) noexcept {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec) && ::access(p.c_str(), W_OK) == 0;
}

}  // namespace platform
