// Native dialogs for the page: pick media files (or colour references) and a folder. They
// open on the desktop window when there is one, else through zenity on this system. The
// PowerShell (Windows) and AppleScript (macOS) forms are pure functions returning their text.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/window.h"

namespace platform {

inline constexpr std::string_view kFolderTitle = "Elige una carpeta con los clips de una cámara";
inline constexpr std::string_view kFilesTitle =
    "Elige los clips de una cámara o grabadora (Ctrl o Mayús para elegir varios)";
inline constexpr std::string_view kRefTitle = "Elige las imágenes o vídeos de referencia";

// A text the page gives a dialog (its title, or a filter's name, in the page's language) made fit
// for one: valid UTF-8 without control characters (a dialog program would take them as line breaks
// or worse) nor "|" (it parts a filter's name from its patterns for zenity and Windows), trimmed, at
// most 200 characters; "" when nothing is left, which keeps the program's own text. Pure.
std::string dialog_text(std::string_view s);

// The two filter descriptions of an open-file dialog: kind "ref" (colour references), any
// other kind media files; the second is always "Todos los archivos (*.*)".
std::vector<std::string> dialog_filter_descriptions(std::string_view kind);
// A description turned into a GTK filter: "Vídeo y audio (*.mp4;*.mov)" gives the name
// "Vídeo y audio" and the patterns "*.[mM][pP]4", "*.[mM][oO][vV]" (any letter case, as the
// Windows dialogs match); "*.*" becomes "*" (files without an extension too). Pure.
FileFilter parse_filter(std::string_view description);
// A description's name and its pattern list as written ("Vídeo y audio", "*.mp4;*.mov"); a
// description without a list gives "*.*". Pure.
std::pair<std::string, std::string> filter_parts(std::string_view description);
// The kind's filters; a name the page gives (names[i] for filter i, cleaned by dialog_text) replaces
// the program's name when not empty. The patterns are always the program's.
std::vector<FileFilter> dialog_filters(std::string_view kind, const std::vector<std::string>& names = {});
// The same as (name, pattern list as written) pairs, as filter_parts gives them.
std::vector<std::pair<std::string, std::string>> named_filter_parts(std::string_view kind,
                                                                   const std::vector<std::string>& names = {});

// Multiple-file dialog: the chosen paths, empty when the user cancels. In the window with the
// kind's filters named by `filtros` (retried once without them when the window refuses them);
// else zenity. Titled `titulo` when given, else by its kind (the window: "Elige los archivos").
// Throws std::runtime_error when no dialog can be shown (no display, zenity missing or failing).
std::vector<std::string> choose_files(std::string_view kind = "files", std::string_view titulo = {},
                                      const std::vector<std::string>& filtros = {});
// Folder dialog titled `titulo`: the chosen folder without trailing separators, none when
// cancelled. Throws as choose_files.
std::optional<std::string> choose_folder(std::string_view titulo = kFolderTitle);

// ---- zenity (no window on this system).

// True when a display is configured (DISPLAY or WAYLAND_DISPLAY set and non-empty); zenity
// cannot tell "no display" from "cancelled" by its exit status.
bool has_display();
std::vector<std::string> zenity_files_argv(std::string_view kind, std::string_view titulo = {},
                                           const std::vector<std::string>& filtros = {});
// The zenity dialogs themselves (no time limit: the user takes as long as needed). Exit 1 is
// a cancel; no display, a missing zenity or another status throw std::runtime_error.
std::vector<std::string> zenity_choose_files(std::string_view kind, std::string_view titulo = {},
                                             const std::vector<std::string>& filtros = {});
std::optional<std::string> zenity_choose_folder(std::string_view titulo);
std::vector<std::string> zenity_folder_argv(std::string_view titulo);
// Dialog output: split into lines, each trimmed of white space, empty lines dropped. Pure.
std::vector<std::string> dialog_lines(std::string_view out);

// A dialog title with its double quotes dropped, so that it cannot end the string it is placed in
// inside a PowerShell or AppleScript text. Pure.
std::string title_without_quotes(std::string_view titulo);
// A text for the inside of a double-quoted PowerShell string: double quotes dropped, and what
// PowerShell still reads there as code or as the string's end (the typographic double quotes
// “ ” „, "$" and the backtick) escaped with a backtick; control characters become spaces. Pure.
std::string powershell_text(std::string_view s);
// The same for an AppleScript string: double quotes dropped, backslashes doubled, control
// characters as spaces. Pure.
std::string applescript_text(std::string_view s);

// ---- Windows (PowerShell and Windows Forms).

// The fixed prefix: UTF-8 output, Windows Forms loaded, the hidden owner form $o.
std::string powershell_prefix();
// The open-file script: titled `titulo` (else by its kind), the kind's filters named by `filtros`
// (see dialog_filters), every text from outside through powershell_text.
std::string powershell_open_files_script(std::string_view kind = "files", std::string_view titulo = {},
                                         const std::vector<std::string>& filtros = {});
// The folder script, its title through powershell_text.
std::string powershell_folder_script(std::string_view titulo);
// powershell -NoProfile -STA -ExecutionPolicy Bypass -Command <prefix + script>.
std::vector<std::string> powershell_argv(std::string_view script);
// The command line Windows receives (subprocess.list2cmdline: arguments with blanks quoted,
// inner double quotes escaped with a backslash, backslashes before them doubled). Pure.
std::string windows_command_line(const std::vector<std::string>& argv);
// What a PowerShell dialog printed: trimmed, none when empty.
std::optional<std::string> powershell_output(std::string_view out);

// ---- macOS (AppleScript through osascript).

// Prompted by `titulo` when given (through applescript_text).
std::string osascript_files_script(std::string_view titulo = {});
std::string osascript_folder_script(std::string_view titulo);
std::vector<std::string> osascript_argv(std::string_view script);

}  // namespace platform
