/*
 * Platform id from system flags and machine name: Windows is decided first, and on a Mac the
 * lowercased name separates x86_64 and i386 from mac_arm64.
 */
#include "app/version.h"

#include "app/sistema.h"

namespace app {

std::string platform_id(bool is_win, bool is_mac, std::string_view machine) {
    if (is_win) return "win_x64";
    if (!is_mac) return "otra";
    std::string m(machine);
    for (char& c : m)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return (m == "x86_64" || m == "i386") ? "mac_x86_64" : "mac_arm64";
}

std::string plataforma() {
    return platform_id(sistema::IS_WIN, sistema::IS_MAC, sistema::machine_name());
}

}  // namespace app
