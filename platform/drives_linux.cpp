// Memory cards on Linux: the block device behind a path, read through sysfs, and the
// root-names test on the mount the path lies on.
#include "platform/drives.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <system_error>

#include "base/files.h"
#include "base/paths.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

std::string read_first_line(const fs::path& p) {
    const std::string text = base::read_regular_file(p, 64 * 1024).value_or("");
    return text.substr(0, text.find('\n'));
}

// The nearest existing folder (or file) at or above p.
fs::path nearest_existing(fs::path p) {
    std::error_code ec;
    while (!fs::exists(p, ec)) {
        fs::path parent = p.parent_path();
        if (parent == p) break;
        p = parent;
    }
    return p;
}

// The mount point holding p: climb while the parent is on the same device.
fs::path mount_root(const fs::path& p, dev_t dev) {
    fs::path cur = p;
    for (;;) {
        fs::path parent = cur.parent_path();
        if (parent == cur) return cur;
        struct stat st{};
        if (::stat(parent.c_str(), &st) != 0 || st.st_dev != dev) return cur;
        cur = parent;
    }
}

}  // namespace

bool block_device_removable(unsigned major, unsigned minor, const fs::path& sys_root) noexcept {
    try {
        std::error_code ec;
        fs::path link = sys_root / "dev" / "block" /
                        (std::to_string(major) + ":" + std::to_string(minor));
        fs::path dev = fs::canonical(link, ec);
        if (ec) return false;
        // A partition's sysfs folder sits inside its disk's folder.
        fs::path disk = fs::exists(dev / "partition", ec) ? dev.parent_path() : dev;
        if (read_first_line(disk / "removable") == "1") return true;
        return disk.filename().string().rfind("mmcblk", 0) == 0;
    } catch (...) {
        return false;
    }
}

bool es_tarjeta(const std::string& path) noexcept {
    try {
        fs::path p = nearest_existing(base::absolute_path(base::to_path(path)));
        struct stat st{};
        if (::stat(p.c_str(), &st) != 0) return false;
        if (block_device_removable(major(st.st_dev), minor(st.st_dev))) return true;
        fs::path root = mount_root(fs::is_directory(p) ? p : p.parent_path(), st.st_dev);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root))
            names.push_back(base::path_str(e.path().filename()));
        return card_root_names(names);
    } catch (...) {
        return false;
    }
}

}  // namespace platform
