// Whether this process may write into a folder, by the system's own access test. On Windows the
// test passes for every existing folder (a folder's read-only attribute does not count).
#pragma once
#include <filesystem>

namespace platform {

// True when p is an existing folder that passes the system's access test for writing.
// Never throws.
bool folder_writable(const std::filesystem::path& p) noexcept;

}  // namespace platform
