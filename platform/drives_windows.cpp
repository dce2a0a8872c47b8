// Memory cards: the root-names test shared by every system, and the Windows form over
// GetDriveTypeW.
#include "platform/drives.h"

#include <array>
#include <set>
#include <string_view>

#include "base/text.h"
#include "platform/win_path.h"
#include "platform/win_text.h"

namespace platform {

namespace {

// Decides whether a volume is a memory card, from its drive type on Windows and from the names in
// its root. es_tarjeta_windows derives the root, asks for the drive type and lists the names only
// if the drive is not removable. The names below are in upper case because entries are converted
// before comparing.
constexpr std::array<std::string_view, 8> kCardFolders = {
    "XDROOT", "MISC", "DCIM", "AVCHD", "CANONMSC", "CLIP", "PRIVATE", "M4ROOT"};
constexpr std::array<std::string_view, 4> kRecorderPrefixes = {"ZOOM", "TASCAM", "FOLDER0",
                                                               "MULTI"};
constexpr size_t kMaxCardRootEntries = 25;

}  // namespace

bool card_root_names(const std::vector<std::string>& names) {
    // The set merges names that differ only in case, so "DCIM" and "dcim" count once towards the
    // limit.
    std::set<std::string> upper;
    for (const auto& n : names) upper.insert(base::upper(n));
    if (upper.size() >= kMaxCardRootEntries) return false;
    for (auto f : kCardFolders)
        if (upper.count(std::string(f))) return true;
    for (const auto& n : upper)
        for (auto pre : kRecorderPrefixes)
            if (n.compare(0, pre.size(), pre) == 0) return true;
    return false;
}

std::string win_volume_root(const std::string& abs_path) {
    std::string d = win_drive(abs_path);
    return d.empty() ? std::string() : d + "\\";
}

bool es_tarjeta_windows(const std::string& abs_path, const WinDriveApi& api) noexcept {
    try {
        std::string root = win_volume_root(abs_path);
        if (root.empty()) return false;
        if (api.get_drive_type(utf16(root)) == kDriveRemovable) return true;
        // A root that cannot be listed throws here, and the handler answers false.
        return card_root_names(api.list_names(root));
    } catch (...) {
        return false;
    }
}

}  // namespace platform
