// The Windows and macOS forms of "show this file in the file manager", as argument lists.
#include "platform/desktop.h"
#include "platform/win_path.h"

namespace platform {

std::vector<std::string> explorer_reveal_argv(const std::string& path) {
    return {"explorer", "/select,", win_normpath(path)};
}

std::vector<std::string> mac_reveal_argv(const std::string& path) { return {"open", "-R", path}; }

}  // namespace platform
