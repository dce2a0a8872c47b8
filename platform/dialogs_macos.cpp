// The macOS dialogs: AppleScript run by osascript.
#include "platform/dialogs.h"

namespace platform {

// Builds the AppleScript texts and the osascript arguments that run them. Prompts sit between
// double quotes, so a caller's title goes through applescript_text first. The files script returns
// one path per line, a form that dialog_lines can split.
std::string osascript_files_script(std::string_view titulo) {
    const std::string t = titulo.empty() ? std::string("Elige los clips de una cámara o grabadora (puedes "
                                                       "seleccionar varios con ⌘ o Mayús)")
                                         : applescript_text(titulo);
    return "set l to choose file with prompt \"" + t + "\" with multiple selections allowed\n"
           "set r to \"\"\n"
           "repeat with f in l\n"
           "set r to r & POSIX path of f & linefeed\n"
           "end repeat\n"
           "return r";
}

std::string osascript_folder_script(std::string_view titulo) {
    // No default steps in here: an empty title gives an empty prompt.
    const std::string t = applescript_text(titulo);
    return "POSIX path of (choose folder with prompt \"" + t + "\")";
}

std::vector<std::string> osascript_argv(std::string_view script) {
    return {"osascript", "-e", std::string(script)};
}

}  // namespace platform
