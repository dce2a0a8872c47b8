// What the application shell needs of the operating system: program and data folders, the log
// redirection, the open-files limit and the default browser. One implementation per system.
#pragma once
#include <string>

namespace app::sistema {

// The system this build targets.
extern const bool IS_WIN;
extern const bool IS_MAC;
// Short system name the page sees ("win", "mac", "linux").
extern const char* const OS_NAME;

// Machine name the system reports ("x86_64", "arm64"...), "" when unknown.
std::string machine_name();
// Absolute folder of the running program.
std::string program_dir();
// The data folder ("~/.config/dravenel" here), created with its parents when missing. Throws
// std::filesystem::filesystem_error when it cannot be created.
std::string data_dir();
// True when standard output exists and is a terminal.
bool stdout_is_terminal();
// Appends standard output and error to the file (created with its folder), line by line.
// Returns false, leaving the streams as they were, when the file cannot be opened.
bool redirect_output_to(const std::string& file);
// Raises the soft limit of open files to 10240, or to the hard limit when lower. Never fails.
void raise_file_limit();
// Asks the default browser to open the address, on a background thread; the outcome is ignored.
void open_in_browser(const std::string& url);

}  // namespace app::sistema
