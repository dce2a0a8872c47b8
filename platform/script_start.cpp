// The command lines of the swap script and of the macOS install, and the start with fallback.
#include "platform/script_start.h"

#include <system_error>

#include "platform/dialogs.h"

namespace platform {

ScriptLaunch swap_script_launch(std::string_view script, std::string_view temp_dir, uint32_t flags) {
    ScriptLaunch l;
    l.argv = {"cmd", "/c", std::string(script)};
    l.command_line = windows_command_line(l.argv);
    l.cwd = std::string(temp_dir);
    l.flags = flags;
    return l;
}

void start_swap_script(std::string_view script, std::string_view temp_dir,
                       const ScriptStarter& starter) {
    try {
        starter(swap_script_launch(script, temp_dir, SWAP_FLAGS));
    } catch (const std::system_error&) {
        // A job object that refuses break-away: start inside it, still without a window.
        starter(swap_script_launch(script, temp_dir, SWAP_FLAGS_FALLBACK));
    }
}

std::vector<std::string> mac_attach_argv(std::string_view mount, std::string_view dmg) {
    return {"hdiutil", "attach", "-nobrowse", "-readonly", "-mountpoint", std::string(mount),
            std::string(dmg)};
}

std::vector<std::string> mac_detach_argv(std::string_view mount) {
    return {"hdiutil", "detach", std::string(mount), "-quiet"};
}

std::vector<std::string> mac_ditto_argv(std::string_view from, std::string_view to) {
    return {"ditto", std::string(from), std::string(to)};
}

std::vector<std::string> mac_xattr_argv(std::string_view path) {
    return {"xattr", "-dr", "com.apple.quarantine", std::string(path)};
}

std::vector<std::string> mac_reopen_argv(long pid, std::string_view app) {
    // The path goes in as an argument, never into the script text, so no character of it
    // reaches the shell as code.
    return {"/bin/sh", "-c", "while kill -0 \"$1\" 2>/dev/null; do sleep 0.5; done; open \"$2\"",
            "sh", std::to_string(pid), std::string(app)};
}

}  // namespace platform
