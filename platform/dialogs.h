// Native dialogs for the page: pick media files (or colour references) and a folder. They
// open on the desktop window when there is one, else through zenity on this system. The
// PowerShell (Windows) and AppleScript (macOS) forms are pure functions returning their text.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window.h"

namespace platform {

inline constexpr std::string_view kFolderTitle = "Elige una carpeta con los clips de una cámara";
inline constexpr std::string_view kFilesTitle =
    "Elige los clips de una cámara o grabadora (Ctrl o Mayús para elegir varios)";

// The two filter descriptions of an open-file dialog: kind "ref" (colour references), any
// other kind media files; the second is always "Todos los archivos (*.*)".
std::vector<std::string> dialog_filter_descriptions(std::string_view kind);
// A description turned into a GTK filter: "Vídeo y audio (*.mp4;*.mov)" gives the name
// "Vídeo y audio" and the patterns "*.[mM][pP]4", "*.[mM][oO][vV]" (any letter case, as the
// Windows dialogs match); "*.*" becomes "*" (files without an extension too). Pure.
FileFilter parse_filter(std::string_view description);
std::vector<FileFilter> dialog_filters(std::string_view kind);

// Multiple-file dialog: the chosen paths, empty when the user cancels. In the window with the
// kind's filters (retried once without them when the window refuses them); else zenity, titled
// `titulo` when given (the window's dialog does not show it), else by its kind.
// Throws std::runtime_error when no dialog can be shown (no display, zenity missing or failing).
std::vector<std::string> choose_files(std::string_view kind = "files", std::string_view titulo = {});
// Folder dialog: the chosen folder without trailing separators, none when cancelled. The
// window's dialog does not show the title. Throws as choose_files.
std::optional<std::string> choose_folder(std::string_view titulo = kFolderTitle);

// ---- zenity (no window on this system).

// True when a display is configured (DISPLAY or WAYLAND_DISPLAY set and non-empty); zenity
// cannot tell "no display" from "cancelled" by its exit status.
bool has_display();
std::vector<std::string> zenity_files_argv(std::string_view kind, std::string_view titulo = {});
// The zenity dialogs themselves (no time limit: the user takes as long as needed). Exit 1 is
// a cancel; no display, a missing zenity or another status throw std::runtime_error.
std::vector<std::string> zenity_choose_files(std::string_view kind, std::string_view titulo = {});
std::optional<std::string> zenity_choose_folder(std::string_view titulo);
std::vector<std::string> zenity_folder_argv(std::string_view titulo);
// Dialog output: split into lines, each trimmed of white space, empty lines dropped. Pure.
std::vector<std::string> dialog_lines(std::string_view out);

// A dialog title with its double quotes dropped, so that it cannot end the string it is placed in
// inside a PowerShell or AppleScript text. Pure.
std::string title_without_quotes(std::string_view titulo);

// ---- Windows (PowerShell and Windows Forms).

// The fixed prefix: UTF-8 output, Windows Forms loaded, the hidden owner form $o.
std::string powershell_prefix();
std::string powershell_open_files_script();
// The folder script with the title's double quotes removed.
std::string powershell_folder_script(std::string_view titulo);
// powershell -NoProfile -STA -ExecutionPolicy Bypass -Command <prefix + script>.
std::vector<std::string> powershell_argv(std::string_view script);
// The command line Windows receives (subprocess.list2cmdline: arguments with blanks quoted,
// inner double quotes escaped with a backslash, backslashes before them doubled). Pure.
std::string windows_command_line(const std::vector<std::string>& argv);
// What a PowerShell dialog printed: trimmed, none when empty.
std::optional<std::string> powershell_output(std::string_view out);

// ---- macOS (AppleScript through osascript).

std::string osascript_files_script();
std::string osascript_folder_script(std::string_view titulo);
std::vector<std::string> osascript_argv(std::string_view script);

}  // namespace platform
