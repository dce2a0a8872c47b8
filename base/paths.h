// Paths: the run-time (Linux) helpers over std::filesystem, and a Windows flavour as pure
// text functions for the rules that are stated in Windows terms.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace base {

namespace fs = std::filesystem;

// UTF-8 text of a path and back (paths are UTF-8 bytes on Linux).
std::string path_str(const fs::path& p);
fs::path to_path(std::string_view utf8);
// Absolute, lexically normalised path (no symlink resolution, no check that it exists).
fs::path absolute_path(const fs::path& p);
// Base name, stem ("a.tar.gz" -> "a.tar") and extension with its dot, lower-cased (".mp4").
std::string base_name(const fs::path& p);
std::string stem_of(const fs::path& p);
std::string lower_ext(const fs::path& p);

// Windows path text rules (pure: no file system access).
namespace winpath {
std::string join(std::string_view a, std::string_view b);        // ntpath.join
std::string dirname(std::string_view p);                          // ntpath.dirname
std::string basename(std::string_view p);                         // ntpath.basename
std::string normcase(std::string_view p);                         // lower case, "/" -> "\"
bool is_absolute(std::string_view p);  // drive plus root ("C:\x") or UNC ("\\server\share")
}  // namespace winpath

}  // namespace base
