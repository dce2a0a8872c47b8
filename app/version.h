// The names the running application gives itself: product, version, credit text, the system
// name the page sees and the platform id that picks update packages and add-on manifests.
#pragma once
#include <string>
#include <string_view>

namespace app {

inline constexpr std::string_view APP_NAME = "Brisvane";
inline constexpr std::string_view VERSION = "2.6.3";
// Credit line of the build, sent unchanged in the greeting.
inline constexpr std::string_view AUTOR = "Brisvane, sincronización por sonido para vídeo de bodas";

// Platform id for a build target: "win_x64" on Windows whatever the processor; on macOS
// "mac_x86_64" for the machine names "x86_64" and "i386" (any case), else "mac_arm64";
// "otra" elsewhere.
std::string platform_id(bool is_win, bool is_mac, std::string_view machine);
// Platform id of this build.
std::string plataforma();

}  // namespace app
