// Settings and service keys across restarts of the real program: with no secret service (keys
// live for the run only and never reach the file) and with a real one (dbus-run-session and an
// unlocked gnome-keyring: the file holds the marker and the key comes back after a restart).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using base::json;
using testsupport::Answer;
using testsupport::ProgramRun;
using namespace std::chrono_literals;

const std::string TOKEN = "token-de-ajustes";
const std::string KEY = "abcd-efgh-ijkl-mnop-QRST";

class SettingsE2E : public testsupport::ProgramTest {
protected:
    SettingsE2E() : ProgramTest(TOKEN) {}
    // Starts the program on the test's home folder and waits for it to serve.
    void start(std::vector<std::string> launcher = {}, std::map<std::string, std::string> env = {}) {
        // The log of an earlier run in this home would name its port.
        fs::remove(home_.path() / ".config" / "dravenel" / "Dravenel.log");
        start_program(env, ProgramRun::Setup{std::nullopt, home_.path(), launcher, std::nullopt});
    }
    // Ends the run through the quit request.
    void quit() {
        post_ok("/api/quit", json::object());
        EXPECT_EQ(run_->program().wait_exit(30s), 0) << run_->output();
        run_.reset();
    }
    std::string settings_file() const {
        const fs::path f = home_.path() / ".config" / "dravenel" / "ajustes.json";
        return fs::exists(f) ? base::read_file(f) : std::string();
    }

    base::TempDir home_{"bv_ajustes_e2e_"};
};

TEST_F(SettingsE2E, WithoutASecretServiceKeysLiveForTheRunOnly) {
    start();
    EXPECT_EQ(post_ok("/api/ajustes/guardar", {{"idioma", "pt"}, {"crear_fcpxml", false}}), json({{"ok", true}}));
    EXPECT_EQ(post_ok("/api/ajustes/audd", {{"clave", KEY}}), json({{"audd", true}}));
    EXPECT_EQ(post_ok("/api/ajustes", json::object())["audd"], "\u2026QRST");
    const std::string file = settings_file();
    EXPECT_EQ(file.find("efgh"), std::string::npos) << file;
    EXPECT_EQ(file.find("@llavero"), std::string::npos) << file;  // nothing was stored for it
    quit();

    start();
    json p = post_ok("/api/ajustes", json::object());
    EXPECT_EQ(p["idioma"], "pt");
    EXPECT_EQ(p["crear_fcpxml"], false);
    EXPECT_EQ(p["audd"], "");
    quit();
}

TEST_F(SettingsE2E, WithASecretServiceKeysSurviveARestart) {
    for (const char* p : {"dbus-run-session", "gnome-keyring-daemon", "gdbus"})
        if (base::which(p).empty()) GTEST_SKIP() << p << " missing";
    // Inside a session bus of its own: an unlocked keyring, ready on the bus, then the program.
    const fs::path script = home_.path() / "con-llavero.sh";
    base::write_file(script,
                     "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null\n"
                     "i=0\n"
                     "while [ $i -lt 200 ]; do\n"
                     "  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                     "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && break\n"
                     "  sleep 0.05; i=$((i+1))\n"
                     "done\n"
                     "exec \"$@\"\n");
    const std::vector<std::string> launcher = {base::which("dbus-run-session"), "--", "/bin/sh", script.string()};
    int runs = 0;
    auto env = [&] {
        // A runtime folder per run, so no daemon of an earlier run is found by its socket.
        const fs::path rt = home_.path() / ("run" + std::to_string(++runs));
        fs::create_directories(rt);
        fs::permissions(rt, fs::perms::owner_all, fs::perm_options::replace);
        return std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", rt.string()}};
    };

    start(launcher, env());
    EXPECT_EQ(post_ok("/api/ajustes/audd", {{"clave", KEY}}), json({{"audd", true}}));
    const std::string file = settings_file();
    EXPECT_NE(file.find("\"audd_clave\": \"@llavero\""), std::string::npos) << file;
    EXPECT_EQ(file.find("efgh"), std::string::npos) << file;
    quit();

    start(launcher, env());
    EXPECT_EQ(post_ok("/api/ajustes", json::object())["audd"], "\u2026QRST");
    EXPECT_EQ(post_ok("/api/ajustes/audd", {{"clave", ""}}), json({{"audd", false}}));
    quit();

    start(launcher, env());
    EXPECT_EQ(post_ok("/api/ajustes", json::object())["audd"], "");
    quit();
}

// A settings file that is no small plain file, put in place before the start and between reads: the
// program answers the settings panel with the defaults and never loads it (its peak memory stays
// far below the 50 MiB such a file holds).
TEST_F(SettingsE2E, SettingsFileThatIsNoSmallPlainFileIsNeverLoaded) {
    const fs::path dir = home_.path() / ".config" / "dravenel", file = dir / "ajustes.json";
    fs::create_directories(dir);
    base::write_file(file, std::string(50u << 20, ' '));
    start();
    const json defaults = post_ok("/api/ajustes", json::object());
    EXPECT_EQ(defaults["idioma"], "");
    EXPECT_EQ(defaults["fps_defecto"], "auto");
    const std::pair<const char*, std::function<void()>> kinds[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
    };
    for (const auto& [what, make] : kinds) {
        SCOPED_TRACE(what);
        fs::remove(file);
        make();
        EXPECT_EQ(post_ok("/api/ajustes", json::object()), defaults);
    }
    // Peak resident memory of the program so far.
    const std::string status = base::read_file("/proc/" + std::to_string(run_->program().pid()) + "/status");
    const size_t at = status.find("VmHWM:");
    ASSERT_NE(at, std::string::npos);
    const long kib = std::stol(status.substr(at + 6));
    EXPECT_LT(kib, 100L * 1024) << "peak " << kib << " KiB";
    quit();
}

}  // namespace

