// Memory cards: whether a path lies on a camera or recorder card (a removable drive, or a
// volume whose root looks like a card), so results are not written onto the card.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// True when the path lies on a memory card: its volume is a removable block device (or an
// SD/MMC slot), or the volume root holds fewer than 25 entries among which a card folder or a
// sound recorder's folder. A missing path is judged by its nearest existing folder. Never
// throws: any error answers false.
bool es_tarjeta(const std::string& path) noexcept;

// The root-names test on the entry names of a volume root: fewer than 25 names and one of
// "XDROOT", "MISC", "DCIM", "AVCHD", "CANONMSC", "CLIP", "PRIVATE", "M4ROOT", or a name
// beginning with "ZOOM", "TASCAM", "FOLDER0" or "MULTI" (names compared in upper case). Pure.
bool card_root_names(const std::vector<std::string>& names);

// Whether the block device major:minor is removable according to the sysfs tree at sys_root
// ("/sys"): its disk's "removable" flag is 1 or the disk is an SD/MMC card ("mmcblk").
// False when the device is not found (virtual file systems). Never throws.
bool block_device_removable(unsigned major, unsigned minor,
                            const std::filesystem::path& sys_root = "/sys") noexcept;

// Windows form. The volume root of an absolute Windows path: its drive part ("C:" or
// "\\server\share") followed by a backslash; "" when the path has no drive part. Pure.
std::string win_volume_root(const std::string& abs_path);

// GetDriveTypeW's answer for a removable drive.
constexpr uint32_t kDriveRemovable = 2;

// What the Windows test needs of the system: kernel32 GetDriveTypeW on a root (UTF-16), and
// the names in a root folder (may throw when the root cannot be listed).
struct WinDriveApi {
    std::function<uint32_t(const std::u16string& root)> get_drive_type;
    std::function<std::vector<std::string>(const std::string& root)> list_names;
};

// The Windows test on an absolute path: removable drive type, else the root-names test;
// any error answers false.
bool es_tarjeta_windows(const std::string& abs_path, const WinDriveApi& api) noexcept;

}  // namespace platform
