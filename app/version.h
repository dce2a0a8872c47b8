// The names the running application gives itself: product, version and credit text (the
// platform id of update packages and add-on manifests is platform::plataforma()).
#pragma once
#include <string>
#include <string_view>

#include "base/version.h"

namespace app {

inline constexpr std::string_view APP_NAME = "Brisvane";
// The version is the project version of the build (base/version.h).
inline constexpr std::string_view VERSION = base::VERSION;
// Credit line of the build, sent unchanged in the greeting.
inline constexpr std::string_view AUTOR = "Brisvane, sincronización por sonido para vídeo de bodas";

}  // namespace app
