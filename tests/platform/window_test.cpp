/*
 * Exercises the native window layer by starting this test program again as a child process and
 * judging it from outside. The WindowE2E tests write small pages to a temporary directory, pass
 * the page, storage and timings in BV_ variables, and check the child's exit code and output. The
 * WindowChildE2E tests are those children: they load the layer, open the window and query the
 * page. A scenario name given by a parent has to match the one in the child's BV_CHILD_ONLY. The
 * WindowModule tests need no window and run directly.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/threads.h"
#include "platform/dialogs.h"
#include "platform/window.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// The status text changes after 300 ms, so a readiness check has to poll instead of reading once.
// The box colour #e0a030 is the one counted in the screen grab, and the empty data: icon keeps the
// page from requesting a favicon.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Prueba Brisvane</title><link rel="icon" href="data:,">
<style>body{margin:0;background:#1d2430;color:#fff;font:16px sans-serif}
#marca{width:600px;height:400px;background:#e0a030}</style></head>
<body><div id="marca"></div><p id="t">texto de la página</p><div id="autoprueba-estado"></div>
<script>
var e = document.getElementById('autoprueba-estado');
e.textContent = 'Comprobando…';
setTimeout(function(){ e.textContent = 'Listo'; }, 300);
</script></body></html>
)HTML";

// The status element exists but its text stays at "Comprobando…", so polling runs out of tries.
constexpr const char* kStuckPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><link rel="icon" href="data:,"></head>
<body><div id="autoprueba-estado">Comprobando…</div></body></html>
)HTML";

// Has no status element at all; the self-test is expected to end as it does for the stuck page,
// with code 3.
constexpr const char* kBarePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><link rel="icon" href="data:,"></head><body>nada</body></html>
)HTML";

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// A child must never hang its parent: end it if the scenario has not finished in time.
void guard_child(int seconds) {
    // The thread is detached so that a scenario finishing in time can leave the process without
    // waiting for the sleep. It captures seconds by value because it outlives this call.
    base::start_thread("guardia de la prueba", [seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::fputs("CHILD TIMEOUT\n", stdout);
        // Code 9 differs from the 0, 3 and 4 the parents expect, so a timeout cannot pass for a
        // scenario's own result.
        base::exit_now(9);
    }).detach();
}

// Number of pixels of one colour in an RGB24 frame grabbed from the X display.
size_t count_colour(const std::string& rgb, unsigned char r, unsigned char g, unsigned char b) {
    size_t n = 0;
    // Testing i + 2 against the size skips a cut-off last pixel and keeps an empty frame from
    // wrapping below zero: with 7 bytes only i = 0 and i = 3 are read. The casts matter where char
    // is signed, since 0xe0 would otherwise compare as -32.
    for (size_t i = 0; i + 2 < rgb.size(); i += 3)
        if (static_cast<unsigned char>(rgb[i]) == r && static_cast<unsigned char>(rgb[i + 1]) == g &&
            static_cast<unsigned char>(rgb[i + 2]) == b)
            ++n;
    return n;
}

// ffmpeg writes one headerless frame to its standard output, three bytes per pixel. A failed grab
// gives an empty string, which counts as zero pixels, so the caller simply tries again.
std::string grab_screen_rgb() {
    base::RunOptions opt;
    opt.timeout_s = 30;
    auto r = base::run_raw({"ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-i",
                            env_or("DISPLAY", ":0"), "-frames:v", "1", "-f", "rawvideo",
                            "-pix_fmt", "rgb24", "-"},
                           opt);
    return r.ok() ? r.out : std::string();
}

// ---- Children (run under xvfb-run and dbus-run-session by the tests further down).

struct PageResults {
    // The callback given to run_loop fills this and the test thread reads it afterwards. loaded,
    // marked_pixels and dialog_returned start at values that fail the expectations, so a step that
    // was not reached is noticed.
    bool loaded = false;
    base::json title, sum, promised, undef, selectable, size, storage, ready;
    std::string script_error, syntax_error;
    size_t marked_pixels = 0;
    bool dialog_returned = false;
    std::vector<std::string> dialog_paths;
    std::string dialog_error;
};

TEST(WindowChildE2E, PageScriptsStorageAndDialogs) {
    BV_CHILD_ONLY("window-page");
    // This caps the scenario as a whole: the separate waits below, 120 s for the load and about 60
    // s for readiness, could add up to more.
    guard_child(150);
    std::string err;
    ASSERT_TRUE(platform::window::load(&err)) << err;  // looked up beside this program
    EXPECT_TRUE(platform::window::loaded());
    EXPECT_FALSE(platform::window::is_open());
    // Step 1 writes to localStorage and step 2, a new process with the same BV_STORAGE, reads it
    // back.
    const bool second_run = env_or("BV_STEP", "1") == "2";

    platform::window::create(env_or("BV_URL", ""), env_or("BV_STORAGE", ""));
    EXPECT_TRUE(platform::window::is_open());
    PageResults res;
    base::Event checked;
    platform::window::run_loop([&] {
        res.loaded = platform::window::wait_page_loaded(120);  // a loaded machine can take its time
        auto eval = [](const std::string& expr) { return platform::window::evaluate(expr); };
        res.title = eval("document.title");
        // Anything appended to the expression on the same line would be swallowed by the //
        // comment, so getting 42 shows that such an ending is handled.
        res.sum = eval("6 * 7 // a trailing comment");
        // The result must be the resolved value and not the promise itself. The nested array, the
        // ñ and the null test the conversion to JSON.
        res.promised = eval("new Promise(r => setTimeout(() => r({a: [1, 'ñ'], b: null}), 100))");
        // JSON has no undefined; it is expected to arrive as null.
        res.undef = eval("undefined");
        res.selectable = eval("getComputedStyle(document.getElementById('t')).webkitUserSelect");
        res.size = eval("[window.innerWidth, window.innerHeight]");
        try {
            eval("no_such_function()");
        } catch (const std::runtime_error& e) {
            res.script_error = e.what();
        }
        try {
            // This one fails at parsing, before anything runs. Its wording is left open, so only a
            // non-empty message is required, while the runtime error above must name the missing
            // function.
            eval("1 +");
        } catch (const std::runtime_error& e) {
            res.syntax_error = e.what();
        }
        if (second_run) {
            res.storage = eval("localStorage.getItem('bv')");
        } else {
            // setItem returns undefined, so the comma expression supplies 'puesto' as a value that
            // can be checked.
            res.storage = eval("(localStorage.setItem('bv', 'guardado'), 'puesto')");
        }
        // Up to 600 tries 100 ms apart, about a minute; res.ready keeps the last text seen for the
        // failure message.
        for (int i = 0; i < 600; ++i) {
            res.ready = eval(platform::window::readiness_expression());
            if (res.ready == "Listo") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The window as a person sees it: grabbed from the X display, saved as an artifact.
        if (bvtest::have_program("ffmpeg")) {
            // Painting can lag behind loading, so it grabs up to 20 frames, 250 ms apart, and
            // stops at the first that shows the marker colour.
            for (int i = 0; i < 20 && res.marked_pixels == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                res.marked_pixels = count_colour(grab_screen_rgb(), 0xe0, 0xa0, 0x30);
            }
            const std::string shot = env_or("BV_SHOT", "");
            // Only the first run passes BV_SHOT, so the second one leaves the saved picture alone.
            if (!shot.empty()) {
                base::RunOptions opt;
                opt.timeout_s = 30;
                base::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "x11grab", "-i",
                           env_or("DISPLAY", ":0"), "-frames:v", "1", shot},
                          opt);
            }
        }
        // A dialog left open when the window closes counts as cancelled.
        std::atomic<bool> done{false};
        // open_files blocks while the dialog is open, so it gets its own thread and leaves this
        // one free to close the window. Exceptions are caught inside because one escaping a
        // std::thread would terminate the process.
        std::thread dialog([&] {
            try {
                res.dialog_paths = platform::window::open_files(true, platform::dialog_filters("files"));
            } catch (const std::exception& e) {
                res.dialog_error = e.what();
            }
            done = true;
        });
        // Gives the dialog time to appear, so that destroy meets an open one.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        platform::window::destroy();
        // The dialog thread writes to res and to the local done, so it must have ended before
        // either is read or goes out of scope.
        dialog.join();
        res.dialog_returned = done;
        checked.set();
    });
    // The loop returns as soon as the window closes, while the checks above may still be finishing
    // on their own thread: read their results only once they are all in.
    EXPECT_TRUE(checked.wait_for(std::chrono::seconds(120)));
    // The loop returned because the window was closed.
    EXPECT_FALSE(platform::window::is_open());
    EXPECT_TRUE(res.loaded);
    EXPECT_EQ(res.title, "Prueba Brisvane");
    EXPECT_EQ(res.sum, 42);
    EXPECT_EQ(base::dumps(res.promised), R"({"a": [1, "\u00f1"], "b": null})");
    EXPECT_TRUE(res.undef.is_null());
    EXPECT_NE(res.selectable, "none");
    EXPECT_EQ(base::dumps(res.size), "[1080, 900]");
    EXPECT_NE(res.script_error.find("no_such_function"), std::string::npos) << res.script_error;
    EXPECT_FALSE(res.syntax_error.empty());
    EXPECT_EQ(res.storage, second_run ? "guardado" : "puesto");
    EXPECT_EQ(res.ready, "Listo");
    if (bvtest::have_program("ffmpeg")) {
        // The box has 600 x 400 = 240000 pixels and more than 216000 must match, which leaves a
        // tenth for parts that are covered or blended.
        EXPECT_GT(res.marked_pixels, 600u * 400u * 9 / 10);
    }
    EXPECT_TRUE(res.dialog_returned);
    // Cancelling is an ordinary outcome: no paths and no exception.
    EXPECT_TRUE(res.dialog_paths.empty());
    EXPECT_EQ(res.dialog_error, "");
    // Calls after the window closed fail at once instead of waiting.
    EXPECT_THROW(platform::window::evaluate("1"), std::runtime_error);
    EXPECT_THROW(platform::window::choose_folder(), std::runtime_error);
    EXPECT_NO_THROW(platform::window::destroy());
}

TEST(WindowChildE2E, SelfTest) {
    BV_CHILD_ONLY("window-selftest");
    platform::SelfTestTiming t;
    // The defaults give 40 tries 500 ms apart, about 20 s and inside the 45 s limit. The parent
    // overrides only what a case needs to shorten.
    t.tries = std::stoi(env_or("BV_TRIES", "40"));
    t.interval = std::chrono::milliseconds(std::stoi(env_or("BV_INTERVAL_MS", "500")));
    t.limit = std::chrono::milliseconds(std::stoi(env_or("BV_LIMIT_MS", "45000")));
    // Set well above the 45 s default limit, so that the self-test's own timeout status comes out
    // before the guard's 9.
    guard_child(120);
    bool shown = platform::run_window(env_or("BV_URL", ""), true, t);
    // Only reached when the layer could not be loaded: the self-test then has no status.
    std::printf("SIN VENTANA %d\n", shown ? 1 : 0);
    std::fflush(stdout);
}

TEST(WindowChildE2E, NoDisplay) {
    BV_CHILD_ONLY("window-nodisplay");
    std::string err;
    EXPECT_FALSE(platform::window::load(&err));
    // The parent's SetUp has already found the module file, so the message has to name the missing
    // display as the cause.
    EXPECT_NE(err.find("DISPLAY"), std::string::npos) << err;
    EXPECT_FALSE(platform::window::loaded());
    EXPECT_FALSE(platform::window::is_open());
    // Window mode falls back: no status of its own, the caller goes on in browser mode.
    EXPECT_FALSE(platform::run_window("http://127.0.0.1:1/", true));
}

// ---- The tests.

TEST(WindowModule, MissingOrForeignModulesAreRefused) {
    base::TempDir tmp("bv_platform_");
    std::string err;
    EXPECT_FALSE(platform::window::load(tmp.path() / "brisvane_window.so", &err));
    EXPECT_NE(err.find("brisvane_window.so"), std::string::npos) << err;
    bvtest::write_text(tmp.path() / "texto.so", "not a library");
    // Cleared between attempts so that a message left by the previous one cannot satisfy the next
    // check.
    err.clear();
    EXPECT_FALSE(platform::window::load(tmp.path() / "texto.so", &err));
    EXPECT_FALSE(err.empty());
    err.clear();
    // A genuine library that loads but is not a window module; it must be refused with a message
    // of its own, not a loader error.
    EXPECT_FALSE(platform::window::load("libm.so.6", &err));
    EXPECT_NE(err.find("no es válido"), std::string::npos) << err;
    EXPECT_FALSE(platform::window::loaded());
    EXPECT_FALSE(platform::window::is_open());
    EXPECT_THROW(platform::window::evaluate("1"), std::runtime_error);
    EXPECT_NO_THROW(platform::window::destroy());
}

TEST(WindowModule, ReadinessExpressionNamesTheElement) {
    const std::string e = platform::window::readiness_expression();
    // The pages above use this id, so changing it in the expression means changing it in them too.
    EXPECT_NE(e.find("getElementById(\"autoprueba-estado\")"), std::string::npos);
}

class WindowE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // Child processes run this same program; without the skip, one that selected these tests
        // would start children of its own.
        if (!bvtest::child_scenario().empty()) GTEST_SKIP() << "child run";
#ifndef BV_HAVE_WINDOW_MODULE
        GTEST_SKIP() << "window module not built";
#endif
        // The child calls load without a path, which looks in this same directory.
        if (!fs::exists(fs::path(bvtest::self_exe()).parent_path() / "brisvane_window.so"))
            GTEST_SKIP() << "window module missing beside the test program";
        if (!bvtest::have_program("xvfb-run") || !bvtest::have_program("dbus-run-session"))
            GTEST_SKIP() << "xvfb-run or dbus-run-session missing";
        bvtest::write_text(tmp.path() / "page.html", kPage);
        bvtest::write_text(tmp.path() / "stuck.html", kStuckPage);
        bvtest::write_text(tmp.path() / "bare.html", kBarePage);
    }
    // The path is inserted as it is, with no URL escaping, so page names must not contain spaces
    // or percent signs.
    std::string url(const std::string& page) const { return "file://" + (tmp.path() / page).string(); }
    std::vector<std::string> home_env() const { return bvtest::private_home_env(tmp.path() / "home"); }
    base::RunResult in_window(const std::string& test, const std::string& scenario,
                              std::vector<std::string> env) {
        auto all = home_env();
        all.insert(all.end(), env.begin(), env.end());
        return bvtest::run_in_xvfb(test, scenario, all);
    }
    // One directory per test, shared by all the children that test starts; this is how the storage
    // survives from one run to the next.
    base::TempDir tmp{"bv_platform_"};
};

TEST_F(WindowE2E, PageScriptsStorageAndDialogs) {
    const fs::path artifacts = BV_ARTIFACT_DIR;
    fs::create_directories(artifacts);
    const fs::path shot = artifacts / "ventana.png";
    // A picture left by an earlier run would make the exists check below pass without a new grab.
    fs::remove(shot);
    const std::string storage = (tmp.path() / "storage").string();
    auto first = in_window("WindowChildE2E.PageScriptsStorageAndDialogs", "window-page",
                           {"BV_URL=" + url("page.html"), "BV_STORAGE=" + storage, "BV_STEP=1",
                            "BV_SHOT=" + shot.string()});
    EXPECT_EQ(first.code, 0) << first.out << first.err;
    // Exit code 0 is not enough, because a run whose test was skipped also returns it; the summary
    // shows that one test really passed.
    EXPECT_NE(first.out.find("[  PASSED  ] 1 test"), std::string::npos) << first.out << first.err;
    if (bvtest::have_program("ffmpeg")) {
        EXPECT_TRUE(fs::exists(shot));
    }
    // A second run over the same storage finds what the page kept.
    auto second = in_window("WindowChildE2E.PageScriptsStorageAndDialogs", "window-page",
                            {"BV_URL=" + url("page.html"), "BV_STORAGE=" + storage, "BV_STEP=2"});
    EXPECT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("[  PASSED  ] 1 test"), std::string::npos) << second.out << second.err;
}

TEST_F(WindowE2E, SelfTestStatuses) {
    // A loopback server that accepts connections and never answers: the page never loads.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Zeroing leaves the port at 0, so bind picks a free one, which getsockname reads back for the
    // URL.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Nothing calls accept: the kernel completes the connections in the backlog, and the browser
    // then waits for a reply.
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

    struct C {
        std::string what, url;
        std::vector<std::string> timing;
        int code;
        // The final newline is part of the match, so "VENTANA: FALLO\n" does not accept the line
        // that ends in "(tiempo agotado)".
        std::string line;
    } cases[] = {
        {"ready after Comprobando", url("page.html"), {}, 0, "VENTANA: OK\n"},
        {"stays Comprobando", url("stuck.html"), {"BV_TRIES=4", "BV_INTERVAL_MS=100"}, 3,
         "VENTANA: FALLO\n"},
        {"no readiness element", url("bare.html"), {"BV_TRIES=4", "BV_INTERVAL_MS=100"}, 3,
         "VENTANA: FALLO\n"},
        {"page never loads", silent, {"BV_LIMIT_MS=3000"}, 4, "VENTANA: FALLO (tiempo agotado)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> env = {"BV_URL=" + c.url};
        env.insert(env.end(), c.timing.begin(), c.timing.end());
        auto r = in_window("WindowChildE2E.SelfTest", "window-selftest", env);
        EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.what << "\n" << r.out;
        if (c.code != 0) {
            EXPECT_EQ(r.out.find("VENTANA: OK"), std::string::npos) << c.what;
        }
    }
    ::close(fd);
}

TEST_F(WindowE2E, WithoutDisplayTheLayerIsNotLoaded) {
    auto env = home_env();
    // The -u options go in front because env(1) reads options only before the NAME=value
    // assignments. Removing WAYLAND_DISPLAY as well leaves no other display to fall back on.
    env.insert(env.begin(), {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"});
    auto r = bvtest::run_child("WindowChildE2E.NoDisplay", "window-nodisplay", env, {}, 120);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

}  // namespace
