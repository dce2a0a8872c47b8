// The window's own dialogs, driven by synthetic key presses (XTest) under Xvfb.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "base/threads.h"
#include "platform/dialogs.h"
#include "platform/window.h"
#include "support.h"

#ifdef BV_HAVE_XTEST
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

#include <atomic>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;

#ifdef BV_HAVE_XTEST

// A keyboard on its own X connection: finds a top-level window by title, focuses it and types.
class XKeyboard {
public:
    // Connects to the display named by DISPLAY and leaves d_ null on failure, so callers check
    // ok() before using any other method.
    XKeyboard() : d_(XOpenDisplay(nullptr)) {}
    ~XKeyboard() {
        if (d_) XCloseDisplay(d_);
    }
    // The object owns the connection; a copy would close the same Display twice.
    XKeyboard(const XKeyboard&) = delete;
    XKeyboard& operator=(const XKeyboard&) = delete;
    bool ok() const { return d_ != nullptr; }

    // Waits until a mapped top-level window with this title exists and gives it the focus.
    bool focus_window(const std::string& title) {
        // Up to 200 tries with 50 ms between them, so a window that never appears costs about ten
        // seconds and answers false.
        for (int i = 0; i < 200; ++i) {
            if (Window w = find(title)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let it settle
                XRaiseWindow(d_, w);
                XSetInputFocus(d_, w, RevertToParent, CurrentTime);
                // Waits until the server has handled the raise and the focus change, so that keys
                // sent afterwards go to this window.
                XSync(d_, False);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool window_exists(const std::string& title) { return find(title) != 0; }

    void type(const std::string& text) {
        // For ASCII the key symbol equals the character code, so text must be ASCII: a multi-byte
        // UTF-8 character would be sent as several separate keys. The inner cast keeps a negative
        // char from being sign-extended.
        for (char c : text) press(static_cast<KeySym>(static_cast<unsigned char>(c)), false);
    }
    void press(KeySym sym, bool ctrl) {
        KeyCode kc = XKeysymToKeycode(d_, sym);
        if (!kc) return;
        // Shift is needed when the key's unshifted symbol is not the wanted one: on a US layout, B
        // sits on a key whose plain symbol is b, so Shift is held, while b itself goes without.
        bool shift = XkbKeycodeToKeysym(d_, kc, 0, 0) != sym;
        KeyCode shift_kc = XKeysymToKeycode(d_, XK_Shift_L);
        KeyCode ctrl_kc = XKeysymToKeycode(d_, XK_Control_L);
        // Modifiers go down before the key and come up after it, so the key arrives modified and
        // nothing stays held for the next press.
        if (ctrl) XTestFakeKeyEvent(d_, ctrl_kc, True, 0);
        if (shift) XTestFakeKeyEvent(d_, shift_kc, True, 0);
        XTestFakeKeyEvent(d_, kc, True, 0);
        XTestFakeKeyEvent(d_, kc, False, 0);
        if (shift) XTestFakeKeyEvent(d_, shift_kc, False, 0);
        if (ctrl) XTestFakeKeyEvent(d_, ctrl_kc, False, 0);
        XSync(d_, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }

private:
    // Compares the exact title of the root's direct children only, and returns 0 when none
    // matches. A window manager that puts windows inside frames of its own would hide them from
    // this search.
    Window find(const std::string& title) {
        Window root = DefaultRootWindow(d_), parent, *children = nullptr;
        unsigned n = 0;
        Window found = 0;
        if (!XQueryTree(d_, root, &root, &parent, &children, &n)) return 0;
        for (unsigned i = 0; i < n && !found; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(d_, children[i], &a) || a.map_state != IsViewable) continue;
            char* name = nullptr;
            if (XFetchName(d_, children[i], &name) && name) {
                if (title == name) found = children[i];
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }
    Display* d_;
};

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// Waits for a dialog call with a bound: a dialog that did not take the keys is closed with
// the window, so the test reports instead of hanging.
// The screen is saved as an artifact first, to show what the dialog was doing.
template <typename T>
T finish(std::future<T>& f, const std::string& what) {
    // The call runs on another thread, and get() would block for as long as the dialog stays open,
    // hence the 20-second wait first. Destroying the window has to come before get() for the same
    // reason.
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        const fs::path shot = fs::path(BV_ARTIFACT_DIR) / ("dialogo_" + what + ".png");
        fs::create_directories(shot.parent_path());
        base::RunOptions opt;
        opt.timeout_s = 30;
        base::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "x11grab", "-i",
                   env_or("DISPLAY", ":0"), "-frames:v", "1", shot.string()},
                  opt);
        platform::window::destroy();
    }
    return f.get();
}

TEST(WindowChildE2E, DialogsInTheWindow) {
    BV_CHILD_ONLY("window-dialogs");
    // Ends a stuck child with code 9, which the parent reports as a failure. The 150 seconds leave
    // room for the 120-second page wait and stay below the 240-second limit in run_in_xvfb, so the
    // child's own message gets out first.
    base::start_thread("guardia de la prueba", [] {
        std::this_thread::sleep_for(std::chrono::seconds(150));
        std::fputs("CHILD TIMEOUT\n", stdout);
        base::exit_now(9);
    }).detach();
    const fs::path dir = env_or("BV_DIR", "");
    std::string err;
    ASSERT_TRUE(platform::window::load(&err)) << err;
    platform::window::create(env_or("BV_URL", ""), dir / "storage");

    // Filled in by the callback and checked only after run_loop has returned.
    std::vector<std::string> files, cancelled;
    std::optional<std::string> folder;
    bool keyboard = false, seen_files = false, seen_folder = false, seen_ref = false;
    platform::window::run_loop([&] {
        platform::window::wait_page_loaded(120);
        XKeyboard kb;
        keyboard = kb.ok();
        if (!keyboard) return;

        // choose_files blocks until its dialog closes, so it runs on its own thread while this one
        // types the keys.
        auto f1 = std::async(std::launch::async, [] { return platform::choose_files(); });
        seen_files = kb.focus_window("Elige los archivos");
        if (seen_files) {
            kb.press(XK_l, true);
            kb.type((dir / "Boda" / "clip.mp4").string());
            kb.press(XK_Return, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // The first Return may leave the dialog open. The second is sent only if the title is
            // still there, so it does not land in another window.
            if (kb.window_exists("Elige los archivos")) kb.press(XK_Return, false);
        }
        files = finish(f1, "archivos");

        // finish may have destroyed the window after a timeout. The remaining dialogs are then
        // skipped, and their seen flags stay false and fail the checks below.
        if (platform::window::is_open()) {
            auto f2 = std::async(std::launch::async,
                                 [] { return platform::choose_folder("Choose where to save"); });
            // The window's dialog shows the title it is given (the page's, in its language).
            seen_folder = kb.focus_window("Choose where to save");
            if (seen_folder) {
                kb.press(XK_l, true);
                kb.type((dir / "Boda").string());
                kb.press(XK_Return, false);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                if (kb.window_exists("Choose where to save")) kb.press(XK_Return, false);

            }
            folder = finish(f2, "carpeta");
        }

        if (platform::window::is_open()) {
            auto f3 = std::async(std::launch::async,
                                 [] { return platform::choose_files("ref", "Choose the reference pictures"); });
            seen_ref = kb.focus_window("Choose the reference pictures");
            // Escape cancels the dialog, which must come back as an empty list.
            if (seen_ref) kb.press(XK_Escape, false);
            cancelled = finish(f3, "cancelado");
        }
        platform::window::destroy();
    });
    ASSERT_TRUE(keyboard) << "no X connection for the keyboard";
    EXPECT_TRUE(seen_files);
    EXPECT_EQ(files, std::vector<std::string>{(dir / "Boda" / "clip.mp4").string()});
    EXPECT_TRUE(seen_folder);
    EXPECT_EQ(folder, (dir / "Boda").string());
    EXPECT_TRUE(seen_ref);
    // The list is also empty if the dialog was never asked for, so this check means something only
    // together with seen_ref.
    EXPECT_TRUE(cancelled.empty());
}

TEST(WindowDialogE2E, ChooseFilesFolderAndCancel) {
    // Keeps a child run from starting children of its own.
    if (!bvtest::child_scenario().empty()) GTEST_SKIP() << "child run";
#ifndef BV_HAVE_WINDOW_MODULE
    GTEST_SKIP() << "window module not built";
#endif
    if (!bvtest::have_program("xvfb-run") || !bvtest::have_program("dbus-run-session"))
        GTEST_SKIP() << "xvfb-run or dbus-run-session missing";
    base::TempDir tmp("bvdlg");
    bvtest::write_text(tmp.path() / "Boda" / "clip.mp4", "x");
    // A second file in the same folder, so that picking the wrong one or both shows up in the
    // child's exact comparison.
    bvtest::write_text(tmp.path() / "Boda" / "otro.wav", "x");
    bvtest::write_text(tmp.path() / "page.html", "<!doctype html><title>p</title><body>p</body>");
    auto env = bvtest::private_home_env(tmp.path() / "home");
    // The child reads both variables through env_or: BV_DIR locates the files to pick, BV_URL the
    // page the window loads.
    env.push_back("BV_DIR=" + tmp.path().string());
    env.push_back("BV_URL=file://" + (tmp.path() / "page.html").string());
    auto r = bvtest::run_in_xvfb("WindowChildE2E.DialogsInTheWindow", "window-dialogs", env);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // Exit code 0 is not enough, since a child whose test was skipped or matched no filter also
    // ends with 0. This line proves that one test really ran and passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

#endif  // BV_HAVE_XTEST

}  // namespace
