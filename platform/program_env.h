// The running program's surroundings as this system gives them: the system's short name, the
// program's folder, its standard output (terminal or log file) and its open-files limit.
#pragma once
#include <string>

namespace platform {

// Short system name the page sees ("win", "mac", "linux").
extern const char* const OS_NAME;

// Absolute folder of the running program (the current folder when it cannot be found).
std::string program_dir();
// True when standard output exists and is a terminal.
bool stdout_is_terminal();
// Appends standard output and error to the file (created with its folder), line by line.
// Returns false, leaving the streams as they were, when the file cannot be opened.
bool redirect_output_to(const std::string& file);
// Raises the soft limit of open files to 10240, or to the hard limit when lower. Never fails.
void raise_file_limit();

}  // namespace platform
