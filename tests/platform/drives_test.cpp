/*
 * Checks how a path is recognised as lying on a memory card, and the text conversions used for
 * Windows. One signal is the names in the root of a volume; the others are the removable flag in
 * sysfs on Linux and the drive type on Windows. The sysfs tests build a small tree of folders and
 * links and pass its root to the function. The Windows tests replace the two system calls with
 * lambdas, so they run anywhere. Missing paths and failing calls have to give false, not an
 * exception.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/files.h"
#include "platform/drives.h"
#include "platform/win_text.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

TEST(CardRootNames, CardAndRecorderFoldersInSmallRoots) {
    struct C {
        std::vector<std::string> names;
        bool want;
    } cases[] = {
        {{"DCIM"}, true},
        {{"dcim", "misc"}, true},          // any letter case
        {{"PRIVATE", "System Volume Information"}, true},
        {{"M4ROOT"}, true},
        {{"XDROOT"}, true},
        {{"AVCHD"}, true},
        {{"CANONMSC"}, true},
        {{"CLIP"}, true},
        {{"ZOOM0001"}, true},              // recorder prefixes
        {{"tascam_0001.wav"}, true},
        {{"FOLDER01"}, true},
        {{"MULTI001"}, true},
        {{"DCIM2"}, false},                // card folders must match whole
        {{"Documents", "Music"}, false},
        {{}, false},
        {{"MYZOOM"}, false},               // prefix means the start of the name
    };
    // The label joins the names so that a failure shows which row it came from.
    for (const auto& c : cases) {
        std::string label;
        for (const auto& n : c.names) label += n + ",";
        EXPECT_EQ(platform::card_root_names(c.names), c.want) << label;
    }
    std::vector<std::string> big = {"DCIM"};
    // With DCIM this makes 24 names, the largest root that may still count as a card.
    for (int i = 0; i < 23; ++i) big.push_back("f" + std::to_string(i));
    EXPECT_TRUE(platform::card_root_names(big));  // 24 names
    big.push_back("one more");
    EXPECT_FALSE(platform::card_root_names(big));  // 25 names: never a card by its names
    // Names equal in upper case count once.
    big.back() = "dcim";
    // The list still has 25 entries, but DCIM and dcim count as one, which brings it back to 24.
    EXPECT_TRUE(platform::card_root_names(big));
}

// A fake sysfs: /sys/dev/block/MAJ:MIN links into /sys/devices/.../block/<disk>[/<part>].
class FakeSysfs : public ::testing::Test {
protected:
    // Adds a disk and, if asked, one partition below it. Only the disk folder gets a removable
    // file; the partition folder has just its partition file. The answer for a partition therefore
    // has to come from the disk above it.
    void add_disk(const std::string& disk, const std::string& removable, int major, int minor,
                  std::optional<std::string> part = std::nullopt, int part_minor = 0) {
        fs::path d = root() / "devices" / "pci0000:00" / "block" / disk;
        fs::create_directories(d);
        bvtest::write_text(d / "removable", removable + "\n");
        link(d, major, minor);
        if (part) {
            fs::create_directories(d / *part);
            bvtest::write_text(d / *part / "partition", "1\n");
            link(d / *part, major, part_minor);
        }
    }
    // Adds the entry that leads from a device number to its folder, named like 8:17. The parent
    // folders may already exist from an earlier call, which create_directories accepts.
    void link(const fs::path& target, int major, int minor) {
        fs::create_directories(root() / "dev" / "block");
        fs::create_symlink(target, root() / "dev" / "block" /
                                       (std::to_string(major) + ":" + std::to_string(minor)));
    }
    fs::path root() const { return tmp.path() / "sys"; }
    base::TempDir tmp{"bv_platform_"};
};

TEST_F(FakeSysfs, RemovableDisksPartitionsAndSdSlots) {
    add_disk("sda", "0", 8, 0, "sda1", 1);
    // The disk is 8:16 and its partition 8:17, and the flag 1 must hold for both.
    add_disk("sdb", "1", 8, 16, "sdb1", 17);
    add_disk("mmcblk0", "0", 179, 0, "mmcblk0p1", 1);
    struct C {
        unsigned major, minor;
        bool want;
    } cases[] = {
        {8, 0, false}, {8, 1, false},     // fixed disk and its partition
        {8, 16, true}, {8, 17, true},     // card reader reporting removable media
        {179, 0, true}, {179, 1, true},   // SD slot (reports removable 0)
        {0, 42, false},                   // virtual file system: no block device
    };
    // No link was made for 0:42, so the last row also covers a number that cannot be looked up.
    for (const auto& c : cases)
        EXPECT_EQ(platform::block_device_removable(c.major, c.minor, root()), c.want)
            << c.major << ":" << c.minor;
}

// An empty path, a relative one and one whose parent folders are missing too all answer false.
TEST(MemoryCard, OrdinaryFoldersAreNotCardsAndNothingThrows) {
    base::TempDir tmp("bv_platform_");
    EXPECT_FALSE(platform::es_tarjeta(tmp.path().string()));
    EXPECT_FALSE(platform::es_tarjeta((tmp.path() / "missing" / "deeper").string()));
    EXPECT_FALSE(platform::es_tarjeta(""));
    EXPECT_FALSE(platform::es_tarjeta("relative/path"));
}

TEST(MemoryCardWindows, VolumeRoots) {
    struct C {
        std::string path, want;
    } cases[] = {
        {"E:\\DCIM\\100CANON\\a.mov", "E:\\"},
        {"e:/clips", "e:\\"},
        {"C:", "C:\\"},
        {"\\\\nas\\bodas\\ana\\a.mp4", "\\\\nas\\bodas\\"},
        {"\\\\nas\\bodas", "\\\\nas\\bodas\\"},
        {"//nas/bodas/x", "//nas/bodas\\"},
        {"\\\\nas", ""},
        {"\\clips", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::win_volume_root(c.path), c.want) << c.path;
}

TEST(MemoryCardWindows, DriveTypeThenRootNames) {
    std::u16string asked;
    std::string listed;
    // Type 2 is enough by itself, even with no names listed. In the rows with types 3 and 5 the
    // names in the root decide, and a root that cannot be listed is not a card.
    struct C {
        uint32_t type;
        std::vector<std::string> names;
        bool throws;
        bool want;
    } cases[] = {
        {2, {}, false, true},                       // removable drive
        {3, {"DCIM", "MISC"}, false, true},         // fixed drive that looks like a card
        {3, {"ZOOM0001", "ZOOM0002"}, false, true}, // recorder card in a fixed reader
        {3, {"Users", "Windows"}, false, false},
        {3, {}, true, false},                       // no medium: cannot be listed
        {5, {"DCIM"}, false, true},
    };
    for (const auto& c : cases) {
        platform::WinDriveApi api;
        api.get_drive_type = [&](const std::u16string& root) {
            asked = root;
            return c.type;
        };
        api.list_names = [&](const std::string& root) -> std::vector<std::string> {
            listed = root;
            if (c.throws) throw std::runtime_error("device not ready");
            return c.names;
        };
        // Cleared before the call, so a root left by the previous row cannot satisfy the check
        // below.
        asked.clear();
        EXPECT_EQ(platform::es_tarjeta_windows("F:\\Boda\\clip.mov", api), c.want) << c.type;
        // The drive type is asked for the volume root with its final backslash, not for the clip's
        // own path.
        EXPECT_EQ(asked, u"F:\\");
    }
    platform::WinDriveApi api;
    api.get_drive_type = [](const std::u16string&) -> uint32_t { throw std::runtime_error("x"); };
    api.list_names = [](const std::string&) { return std::vector<std::string>{"DCIM"}; };
    // The names would say card, but the drive type call throws first, and the exception is turned
    // into false.
    EXPECT_FALSE(platform::es_tarjeta_windows("F:\\x", api));
    EXPECT_FALSE(platform::es_tarjeta_windows("relative", api));
}

TEST(WinText, Utf16RoundTripAndStrictUtf8) {
    const std::string s = "Brisvane:canción 🎵";
    std::u16string w = platform::utf16(s);
    // Seventeen characters come before the note, ó being a single unit, and the note takes two: 19
    // in all.
    EXPECT_EQ(w.size(), 19u);  // the emoji takes a surrogate pair
    EXPECT_EQ(platform::utf8(w), s);
    // The invalid rows are a sequence cut short, an overlong form of the slash, an encoded
    // surrogate, a value above U+10FFFF, a byte that UTF-8 never uses and a continuation byte with
    // nothing before it.
    struct C {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},           {"abc", true},          {"ñ", true},
        {"\xC3", false},      {"\xC0\xAF", false},    {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false}, {"\xFF", false}, {"a\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::valid_utf8(c.bytes), c.valid) << c.bytes;
    // The conversions throw on bad input instead of putting in a replacement character: here a
    // lead byte without its continuation, and below a high surrogate without its partner.
    EXPECT_THROW(platform::utf16("\xC3("), std::invalid_argument);
    EXPECT_THROW(platform::utf8(std::u16string(1, char16_t(0xD800))), std::invalid_argument);
}

}  // namespace
