// The program's data folder and the user's own folders, as this system names them.
// Windows rules are pure functions of their inputs, so they are checked here as text.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The user's home folder: HOME when set and non-empty, else the account's home directory.
// Throws std::runtime_error when neither can be found.
std::filesystem::path home_dir();

// The data folder ("~/.config/dravenel" on this system), created with its parents on every
// call. Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path dir_datos();

// The Windows data folder: "Dravenel" inside LOCALAPPDATA (the home folder when unset; an
// empty value leaves the relative "Dravenel"). Pure.
std::string dir_datos_windows(const std::optional<std::string>& localappdata,
                              const std::string& home);

// The user's Videos and Desktop folders as the desktop names them (XDG user folders, else
// "Videos" and "Desktop" in the home folder). They may not exist.
std::filesystem::path videos_dir();
std::filesystem::path desktop_dir();

// Base of the fallback results folder: the Videos folder when it exists, else the Desktop
// when it exists, else the home folder itself (a redirected or absent folder never fails).
std::filesystem::path fallback_results_base();

}  // namespace platform
