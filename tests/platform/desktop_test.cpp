/*
 * Checks how a file is shown in the file manager and how an address is opened in the browser. The
 * URI, the path normalisation and the Windows and macOS command lists are compared as plain
 * values. The Linux routes are run for real against fake gdbus and xdg-open scripts placed first
 * on PATH. Each script writes its parent and arguments to a record file, which the test reads back
 * after the call. An opener may still be running when the call returns, so tests wait for its
 * record before reading it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/files.h"
#include "platform/desktop.h"
#include "platform/win_path.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

TEST(FileUri, PercentEncodesAllButUnreservedAndSlash) {
    EXPECT_EQ(platform::file_uri("/home/ana/Boda Ana/a.xml"), "file:///home/ana/Boda%20Ana/a.xml");
    // ñ is two bytes in UTF-8, C3 B1, and each is encoded by itself. The percent sign becomes %25,
    // so the path is taken as plain text and not as something already encoded.
    EXPECT_EQ(platform::file_uri("/x/ñ'\"[]%.~_-"), "file:///x/%C3%B1%27%22%5B%5D%25.~_-");
}

TEST(RevealCommands, WindowsAndMacOs) {
    struct C {
        std::string in, norm;
    } cases[] = {
        {"C:/Bodas/Ana/x.xml", "C:\\Bodas\\Ana\\x.xml"},
        {"C:\\Bodas\\\\Ana\\.\\x.xml", "C:\\Bodas\\Ana\\x.xml"},
        {"C:\\Bodas\\tmp\\..\\x.xml", "C:\\Bodas\\x.xml"},
        {"C:\\..\\x", "C:\\x"},
        {"..\\..\\x", "..\\..\\x"},
        {"a\\..\\..\\x", "..\\x"},
        {"\\\\nas\\bodas\\.\\a\\..\\b.xml", "\\\\nas\\bodas\\b.xml"},
        {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
        {"C:", "C:"},
        {"", "."},
        {"C:\\Bodas\\", "C:\\Bodas"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::win_normpath(c.in), c.norm) << c.in;
    // The switch and the path are two separate arguments, and the path is normalised to
    // backslashes first.
    EXPECT_EQ(platform::explorer_reveal_argv("C:/Bodas/x.xml"),
              (std::vector<std::string>{"explorer", "/select,", "C:\\Bodas\\x.xml"}));
    EXPECT_EQ(platform::mac_reveal_argv("/Users/ana/x.xml"),
              (std::vector<std::string>{"open", "-R", "/Users/ana/x.xml"}));
}

// Fake gdbus and xdg-open first on PATH, each recording its arguments and parent.
class DesktopE2E : public ::testing::Test {
protected:
    void SetUp() override { env.prepend_path(bin()); }
    fs::path bin() const { return tmp.path() / "bin"; }
    fs::path rec(const std::string& name) const { return tmp.path() / (name + ".rec"); }
    // Writes a script that records its call, then runs extra, then exits with status. The record
    // is written under a .part name and renamed when complete, so a test waiting for the .rec file
    // cannot read half of it. Because extra comes after the rename, a sleeping script has already
    // left its record.
    void fake(const std::string& name, int status, const std::string& extra = "") {
        bvtest::write_script(bin() / name, "{ echo \"ppid=$PPID\"; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                                               rec(name).string() + ".part'\nmv '" +
                                               rec(name).string() + ".part' '" + rec(name).string() +
                                               "'\n" + extra + "exit " + std::to_string(status) + "\n");
    }
    // Splits a record into lines: the first is the parent process, the others are the arguments.
    // Text after the last newline is dropped, and an argument that holds a newline would count as
    // several lines.
    std::vector<std::string> lines(const std::string& name) {
        std::vector<std::string> out;
        std::string all = bvtest::read_text(rec(name)), cur;
        for (char c : all) {
            if (c == '\n') {
                out.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        return out;
    }
    base::TempDir tmp{"bv_platform_"};
    bvtest::ScopedEnv env;
};

TEST_F(DesktopE2E, RevealAsksTheFileManagerOverDbus) {
    fake("gdbus", 0);
    fake("xdg-open", 0);
    const fs::path file = tmp.path() / "Boda Ana" / "Boda - Brisvane.xml";
    bvtest::write_text(file, "<xmeml/>");
    platform::reveal(file.string());
    auto args = lines("gdbus");
    // One line for the parent and twelve arguments. The assertion stops the test before the
    // iterators below are used on a shorter record.
    ASSERT_EQ(args.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
              (std::vector<std::string>{"call", "--session", "--timeout", "2", "--dest",
                                        "org.freedesktop.FileManager1", "--object-path",
                                        "/org/freedesktop/FileManager1", "--method",
                                        "org.freedesktop.FileManager1.ShowItems",
                                        "['" + platform::file_uri(file.string()) + "']", "''"}));
    // A wrongly started opener would run on its own, so it gets a moment to leave its record
    // before the check that there is none.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(rec("xdg-open"))) << "the file manager already answered";
}

TEST_F(DesktopE2E, RevealFallsBackToTheFolder) {
    fake("gdbus", 1);
    fake("xdg-open", 0);
    const fs::path file = tmp.path() / "sub dir" / "a.xml";
    bvtest::write_text(file, "x");
    // A relative spelling reaches the opener as the absolute folder.
    fs::path old = fs::current_path();
    // The current folder belongs to the whole process, so it is put back right after the call,
    // ahead of the assertions that could end the test early.
    fs::current_path(tmp.path());
    platform::reveal("sub dir/./a.xml");
    fs::current_path(old);
    ASSERT_TRUE(bvtest::wait_for_file(rec("xdg-open")));
    auto args = lines("xdg-open");
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[1], (tmp.path() / "sub dir").string());

    // Neither route can start: the caller hears about it.
    env.set("PATH", (tmp.path() / "empty").string());
    // The folder named in PATH was never created, so neither gdbus nor xdg-open can be found.
    EXPECT_THROW(platform::reveal(file.string()), std::runtime_error);
}

TEST_F(DesktopE2E, BrowserOpenerIsDetachedAndGetsTheAddressWhole) {
    // The opener outlives the call: it is still sleeping when open_url returns.
    fake("xdg-open", 0, "sleep 15\necho done > '" + (tmp.path() / "finished").string() + "'\n");
    // Spaces, a quote, an ampersand and $(id) would be split or expanded by a shell. The address
    // has to arrive unchanged as a single argument, which makes two recorded lines with the
    // parent.
    const std::string url = "https://example.org/a b?x=1&y='2';$(id)";
    EXPECT_TRUE(platform::open_url(url));
    ASSERT_TRUE(bvtest::wait_for_file(rec("xdg-open")));
    auto args = lines("xdg-open");
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[1], url);
    EXPECT_NE(args[0], "ppid=" + std::to_string(::getpid())) << "the opener is not our child";
    // The script writes this file only after its sleep of 15 seconds, so its absence shows that
    // open_url did not wait for the opener to end.
    EXPECT_FALSE(fs::exists(tmp.path() / "finished"));

    env.set("PATH", (tmp.path() / "empty").string());
    // When no opener can be started, open_url answers false, where reveal throws.
    EXPECT_FALSE(platform::open_url(url));
}

}  // namespace
