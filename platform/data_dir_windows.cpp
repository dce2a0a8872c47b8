// The Windows data folder rule, as text.
#include "platform/data_dir.h"

#include "base/paths.h"

namespace platform {

std::string dir_datos_windows(const std::optional<std::string>& localappdata,
                              const std::string& home) {
    return base::winpath::join(localappdata ? *localappdata : home, "Dravenel");
}

}  // namespace platform
