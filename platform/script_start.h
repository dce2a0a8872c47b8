// Starting the updater's swap script detached from the program (Windows `cmd /c`, with its
// creation flags and fallback) and the macOS install's command lines, built as pure functions.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Real path of the running executable (links resolved); "" when the system cannot say.
std::string executable_path();

// CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB | CREATE_NEW_PROCESS_GROUP, then the same
// without the break-away when the first start is refused.
inline constexpr uint32_t SWAP_FLAGS = 0x09000200;
inline constexpr uint32_t SWAP_FLAGS_FALLBACK = 0x08000200;

// One start of the swap script: program and arguments, the Windows command line made from
// them, the working folder and the creation flags. No handle is inherited.
struct ScriptLaunch {
    std::vector<std::string> argv;  // "cmd", "/c", script
    std::string command_line;       // argv quoted by the standard Windows rules
                                    // (windows_command_line of dialogs.h)
    std::string cwd;                // the system temporary folder
    uint32_t flags = SWAP_FLAGS;
};

// The start of `cmd /c script` in temp_dir with the given flags. Pure.
ScriptLaunch swap_script_launch(std::string_view script, std::string_view temp_dir, uint32_t flags);

// Starts one launch without waiting; throws std::system_error when the system refuses it.
using ScriptStarter = std::function<void(const ScriptLaunch&)>;

// Starts the swap script with SWAP_FLAGS and, when that start throws std::system_error, once
// more with SWAP_FLAGS_FALLBACK; an error of the second start is passed on.
void start_swap_script(std::string_view script, std::string_view temp_dir,
                       const ScriptStarter& starter);

// This system's starter: CreateProcessW on Windows; elsewhere (development runs of the Windows
// install) the program `cmd` found on PATH, in a session of its own, not waited for.
ScriptStarter system_script_starter();

// macOS install, as argument vectors (pure).
std::vector<std::string> mac_attach_argv(std::string_view mount, std::string_view dmg);
std::vector<std::string> mac_detach_argv(std::string_view mount);
std::vector<std::string> mac_ditto_argv(std::string_view from, std::string_view to);
std::vector<std::string> mac_xattr_argv(std::string_view path);
// /bin/sh -c loop that waits for process pid to end, then opens the bundle app.
std::vector<std::string> mac_reopen_argv(long pid, std::string_view app);

// Starts argv detached (own session), not waited for; throws std::system_error when the
// program cannot be started.
void start_detached(const std::vector<std::string>& argv, std::string_view cwd = {});

}  // namespace platform
