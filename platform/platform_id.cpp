// The platform id of this build.
#include "platform/platform_id.h"

#include <sys/utsname.h>

#include <string>
#include "base/text.h"

namespace platform {

namespace {
// Fixed by the system the build targets, never probed at run time.
#if defined(_WIN32)
constexpr bool kIsWin = true;
constexpr bool kIsMac = false;
#elif defined(__APPLE__)
constexpr bool kIsWin = false;
constexpr bool kIsMac = true;
#else
constexpr bool kIsWin = false;
constexpr bool kIsMac = false;
#endif

using base::ascii_lower;
}  // namespace

std::string plataforma_para(bool is_win, bool is_mac, std::string_view machine) {
    if (is_win) return "win_x64";
    if (is_mac) {
        std::string m = ascii_lower(machine);
        return (m == "x86_64" || m == "i386") ? "mac_x86_64" : "mac_arm64";
    }
    return "otra";
}

std::string plataforma() {
    std::string machine;
    if (kIsMac) {
        utsname u{};
        if (uname(&u) == 0) machine = u.machine;
    }
    return plataforma_para(kIsWin, kIsMac, machine);
}

}  // namespace platform
