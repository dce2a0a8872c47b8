// The desktop around the program: showing a file in the file manager and opening an address
// in the default browser. The Windows and macOS command lines are pure functions.
#pragma once
#include <string>
#include <vector>

namespace platform {

// Shows the file selected in the file manager: D-Bus org.freedesktop.FileManager1.ShowItems
// (through "gdbus", 2 s limit), else "xdg-open" on its folder, started on its own. Throws
// std::runtime_error when neither can be started.
void reveal(const std::string& path);

// Asks the default browser to open the address ("xdg-open", started on its own; the browser
// may outlive the program). Returns false when the opener could not be started. The caller
// checks outside links first (links.h); the program's own addresses go straight here.
bool open_url(const std::string& url);

// Whether a browser window can be shown at all: on Linux a display (DISPLAY or WAYLAND_DISPLAY).
// Without one xdg-open would fall back to a text-mode browser with no terminal to draw on, which
// may still fetch the address it is given.
bool can_show_browser();

// The file URI of an absolute path, every byte outside the unreserved set and "/"
// percent-encoded ("file:///home/ana/Boda%20Ana/a.xml"). Pure.
std::string file_uri(const std::string& abs_path);

// Windows: explorer "/select," with the path normalised as ntpath.normpath does. Pure.
std::vector<std::string> explorer_reveal_argv(const std::string& path);
// macOS: open -R with the path. Pure.
std::vector<std::string> mac_reveal_argv(const std::string& path);

}  // namespace platform
