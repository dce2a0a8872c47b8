// The macOS dialogs: AppleScript run by osascript.
#include "platform/dialogs.h"

namespace platform {

std::string osascript_files_script() {
    return "set l to choose file with prompt \"Elige los clips de una cámara o grabadora (puedes "
           "seleccionar varios con ⌘ o Mayús)\" with multiple selections allowed\n"
           "set r to \"\"\n"
           "repeat with f in l\n"
           "set r to r & POSIX path of f & linefeed\n"
           "end repeat\n"
           "return r";
}

std::string osascript_folder_script(std::string_view titulo) {
    const std::string t = title_without_quotes(titulo);
    return "POSIX path of (choose folder with prompt \"" + t + "\")";
}

std::vector<std::string> osascript_argv(std::string_view script) {
    return {"osascript", "-e", std::string(script)};
}

}  // namespace platform
