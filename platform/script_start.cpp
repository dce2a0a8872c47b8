// The command lines of the swap script and of the macOS install, and the start with fallback.
#include "platform/script_start.h"

#include <system_error>

namespace platform {

std::string windows_command_line(const std::vector<std::string>& argv) {
    std::string out;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (i) out += ' ';
        const bool quote = a.empty() || a.find_first_of(" \t") != std::string::npos;
        if (quote) out += '"';
        size_t slashes = 0;
        for (char c : a) {
            if (c == '\\') {
                ++slashes;
                continue;
            }
            if (c == '"') {
                out.append(slashes * 2 + 1, '\\');
                out += '"';
            } else {
                out.append(slashes, '\\');
                out += c;
            }
            slashes = 0;
        }
        // Backslashes before the closing quote are doubled so they stay backslashes.
        out.append(quote ? slashes * 2 : slashes, '\\');
        if (quote) out += '"';
    }
    return out;
}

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
