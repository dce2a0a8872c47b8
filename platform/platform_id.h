// The platform id that names update packages and AI add-on manifests ("win_x64",
// "mac_x86_64", "mac_arm64" or "otra"), fixed by the system the build targets.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// The id of this build ("otra" on Linux). Never throws.
std::string plataforma();

// The rule for any build: Windows builds answer "win_x64" whatever the processor; macOS
// builds "mac_x86_64" for the machine names "x86_64" or "i386" (any case), else "mac_arm64";
// other systems "otra". Pure.
std::string plataforma_para(bool is_win, bool is_mac, std::string_view machine);

}  // namespace platform
