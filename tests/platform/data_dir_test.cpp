/*
 * Checks which data folder, user folders and fallback results folder the platform code answers,
 * and how it picks the platform name. The folder tests share a fixture that points HOME at a fresh
 * temporary folder, so each expected path is built under that folder. They then change what exists
 * there, or what the desktop settings file says, and ask again. The Windows folder rule and the
 * names for other systems take their inputs as arguments, so tables can try them on a build for
 * neither Windows nor macOS.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "base/files.h"
#include "platform/data_dir.h"
#include "platform/platform_id.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// Members are destroyed in reverse order of declaration, so env goes first, while the folder that
// HOME names still exists.
class HomeFolder : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", tmp.path().string());
        // Under the XDG rules a value inherited from the session would take the place of
        // $HOME/.config, where these tests look.
        env.unset("XDG_CONFIG_HOME");
    }
    base::TempDir tmp{"bv_platform_"};
    bvtest::ScopedEnv env;
};

TEST_F(HomeFolder, DataFolderIsCreatedOnEveryCall) {
    const fs::path want = tmp.path() / ".config" / "dravenel";
    EXPECT_EQ(platform::dir_datos(), want);
    EXPECT_TRUE(fs::is_directory(want));
    // Removed behind our back: the next call makes it again.
    fs::remove_all(tmp.path() / ".config");
    EXPECT_EQ(platform::dir_datos(), want);
    EXPECT_TRUE(fs::is_directory(want));
}

TEST_F(HomeFolder, DataFolderThatCannotBeCreatedThrows) {
    // A plain file named .config blocks the creation of any folder below it, even for a user whom
    // permission bits would not stop.
    bvtest::write_text(tmp.path() / ".config", "a file where the folder should be");
    EXPECT_THROW(platform::dir_datos(), fs::filesystem_error);
}

TEST_F(HomeFolder, FallbackBaseFollowsWhatExists) {
    const fs::path home = tmp.path();
    // Neither folder: the home folder itself, never a failure.
    EXPECT_EQ(platform::fallback_results_base(), home);
    fs::create_directories(home / "Desktop");
    EXPECT_EQ(platform::fallback_results_base(), home / "Desktop");
    // Desktop still exists here, so this step shows the order of preference: Videos wins when both
    // are present.
    fs::create_directories(home / "Videos");
    EXPECT_EQ(platform::fallback_results_base(), home / "Videos");
}

TEST_F(HomeFolder, UserFoldersComeFromTheDesktopSettings) {
    const fs::path home = tmp.path();
    bvtest::write_text(home / ".config" / "user-dirs.dirs",
                       "# written by xdg-user-dirs-update\n"
                       "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
                       "XDG_VIDEOS_DIR=\"$HOME/Vídeos\"\n");
    // The folder named in the settings has not been created yet: videos_dir answers the configured
    // path whether or not it exists.
    EXPECT_EQ(platform::videos_dir(), home / "Vídeos");
    EXPECT_EQ(platform::desktop_dir(), home / "Escritorio");
    fs::create_directories(home / "Videos");  // the English name no longer counts
    // Neither Vídeos nor Escritorio exists yet, so the answer is the home folder, although Videos
    // is there.
    EXPECT_EQ(platform::fallback_results_base(), home);
    fs::create_directories(home / "Vídeos");
    EXPECT_EQ(platform::fallback_results_base(), home / "Vídeos");

    // An entry set to the home folder switches the folder off; an absolute one is taken as is.
    bvtest::write_text(home / ".config" / "user-dirs.dirs",
                       "XDG_VIDEOS_DIR=\"$HOME/\"\nXDG_DESKTOP_DIR=\"/srv/escritorio\"\n");
    // With the entry switched off, the answer goes back to the English default name under home,
    // not to home itself.
    EXPECT_EQ(platform::videos_dir(), home / "Videos");
    EXPECT_EQ(platform::desktop_dir(), fs::path("/srv/escritorio"));
}

// Opening a FIFO for reading can block until a writer appears, and /dev/zero never reaches an end.
// Both must give the same answers as having no settings file, within a bounded time.
TEST_F(HomeFolder, ASpecialDesktopSettingsFileReadsAsNone) {
    const fs::path home = tmp.path(), file = home / ".config" / "user-dirs.dirs";
    fs::create_directories(home / ".config");
    struct Case {
        const char* what;
        // Creates the special file at the given path. The lambdas in the table capture nothing, so
        // they convert to this plain function pointer.
        void (*make)(const fs::path&);
    };
    const Case cases[] = {
        {"FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
        {"a line without end", [](const fs::path& f) { bvtest::write_text(f, std::string(1u << 20, 'x')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left, since mkfifo and create_symlink fail on an existing
        // name. For the link this removes the link itself, not /dev/zero.
        fs::remove(file);
        c.make(file);
        // The call runs on its own thread, so that a read that never returns can be noticed here.
        auto got = std::async(std::launch::async, [] { return platform::fallback_results_base(); });
        if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            std::fprintf(stderr, "%s: no answer\n", c.what);
            // A future from std::async waits for its task when destroyed, so leaving the test
            // normally would hang as well. _Exit ends the process without running destructors.
            std::_Exit(1);
        }
        EXPECT_EQ(got.get(), home);
        EXPECT_EQ(platform::videos_dir(), home / "Videos");
    }
    // A link to a real file (a dotfile manager's) is still followed.
    bvtest::write_text(home / "dots", "XDG_VIDEOS_DIR=\"$HOME/Pelis\"\n");
    fs::remove(file);
    fs::create_symlink(home / "dots", file);
    EXPECT_EQ(platform::videos_dir(), home / "Pelis");
}

TEST(DataFolderWindows, RuleFromLocalAppData) {
    // An unset variable (nullopt) and an empty one are different inputs: the first falls back to
    // the home folder, the second does not. A trailing backslash in the variable is not doubled in
    // the result.
    struct C {
        std::optional<std::string> localappdata;
        std::string home, want;
    } cases[] = {
        {"C:\\Users\\ana\\AppData\\Local", "C:\\Users\\ana",
         "C:\\Users\\ana\\AppData\\Local\\Dravenel"},
        {"C:\\Users\\ana\\AppData\\Local\\", "C:\\Users\\ana",
         "C:\\Users\\ana\\AppData\\Local\\Dravenel"},
        {std::nullopt, "C:\\Users\\ana", "C:\\Users\\ana\\Dravenel"},
        // Set but empty: relative to the current folder.
        {"", "C:\\Users\\ana", "Dravenel"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::dir_datos_windows(c.localappdata, c.home), c.want)
            << c.localappdata.value_or("<unset>");
}

TEST(PlatformId, ThisBuildAndTheRuleForOthers) {
    EXPECT_EQ(platform::plataforma(), "otra");
    // With win set the machine name makes no difference: even ARM64 gives win_x64. With mac set,
    // x86_64 and i386 in either letter case give mac_x86_64, while ppc and an empty name give
    // mac_arm64.
    struct C {
        bool win, mac;
        std::string machine, want;
    } cases[] = {
        {true, false, "x86_64", "win_x64"}, {true, false, "ARM64", "win_x64"},
        {true, false, "x86", "win_x64"},    {false, true, "arm64", "mac_arm64"},
        {false, true, "x86_64", "mac_x86_64"}, {false, true, "X86_64", "mac_x86_64"},
        {false, true, "i386", "mac_x86_64"},   {false, true, "I386", "mac_x86_64"},
        {false, true, "ppc", "mac_arm64"},     {false, true, "", "mac_arm64"},
        {false, false, "x86_64", "otra"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::plataforma_para(c.win, c.mac, c.machine), c.want) << c.machine;
}

}  // namespace
