// Windows path text rules this layer needs beyond base::winpath: the drive part and the
// normalised form, as Python's ntpath gives them. Pure.
#pragma once
#include <string>

namespace platform {

// ntpath.splitdrive's drive: "C:" or "\\server\share"; "" when there is none.
std::string win_drive(const std::string& path);
// ntpath.normpath: "/" made "\", repeated separators collapsed, "." and ".." resolved,
// "." for an empty result; "\\.\" and "\\?\" paths unchanged.
std::string win_normpath(const std::string& path);

}  // namespace platform
