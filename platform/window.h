// The desktop window: a WebKitGTK web view in a module loaded at run time (brisvane_window.so
// beside the executable), so a machine without it or without a display runs in browser mode.
//
// Threads: load(), create() and run_loop() run on the main thread, in that order; every other
// call may come from any thread, is carried out on the window's thread and waits up to 20 s
// for the window to take it up (a dialog then waits for the user as long as it stays open).
//
// Readiness for the window self-test: the page keeps the text of the element with id
// "autoprueba-estado" empty until it has loaded, shows a text containing "Comprobando" while
// it starts, and another non-empty text once it is ready. readiness_expression() reads it.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace platform {

// One open-file filter: display name and GTK glob patterns.
struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;
};

namespace window {

inline constexpr const char* kModuleFileName = "brisvane_window.so";
inline constexpr const char* kTitle = "Brisvane";
inline constexpr int kWidth = 1080;
inline constexpr int kHeight = 900;
inline constexpr int kMinWidth = 760;
inline constexpr int kMinHeight = 620;
inline constexpr const char* kBackground = "#1d2430";
inline constexpr double kWaitS = 20.0;
inline constexpr const char* kReadinessElementId = "autoprueba-estado";

// The script expression giving the readiness element's text, or "" without the element.
std::string readiness_expression();

// Loads the module beside the executable (/proc/self/exe) and starts GTK on this thread. Must
// run before any GTK call; the module is never unloaded. Returns false with the reason in
// *error when the module, one of its libraries or the display is missing (fails fast).
bool load(std::string* error = nullptr);
// The same with an explicit module file.
bool load(const std::filesystem::path& module, std::string* error);
// True once load() succeeded.
bool loaded();

// Creates the window ("Brisvane", 1080 x 900, at least 760 x 620, background "#1d2430", text
// selection allowed) showing url, keeping the browser storage in storage_dir (created).
// Throws std::runtime_error.
void create(const std::string& url, const std::filesystem::path& storage_dir);
// Runs the event loop on this thread until the window is closed. on_started, when given, is
// started on a thread of its own once the loop runs (its exceptions are logged).
void run_loop(std::function<void()> on_started = {});
// True while a created window has not been closed.
bool is_open();
// Waits up to timeout_s for the page-loaded event; true when the page has loaded.
bool wait_page_loaded(double timeout_s);
// Evaluates a script expression in the page (waiting up to 20 s for the page to load) and
// returns its value; a Promise is awaited. Throws std::runtime_error on a script error, no
// window or the time limit.
base::json evaluate(const std::string& expr);
// The open-file dialog: the chosen paths, empty when cancelled. Throws std::runtime_error.
std::vector<std::string> open_files(bool multiple, const std::vector<FileFilter>& filters,
                                    std::string_view title = "Elige los archivos");
// The folder dialog: the chosen folder, none when cancelled. Throws std::runtime_error.
std::optional<std::string> choose_folder(std::string_view title = "Elige una carpeta");
// Closes the window (its loop then returns). No window: nothing happens. Throws
// std::runtime_error when the window does not answer within 20 s.
void destroy();

}  // namespace window

// Timing of the window self-test (the defaults are the product's).
struct SelfTestTiming {
    int tries = 40;
    std::chrono::milliseconds interval{500};
    std::chrono::milliseconds limit{45000};
};

// Window mode: loads the window layer, creates the window on url (storage in the data folder)
// and runs its loop on this thread. Returns true after the user closed the window, false when
// the layer cannot be loaded (the reason logged). Creating or running the window throws.
// With self_test, a timer ends the process with "VENTANA: FALLO (tiempo agotado)" and status 4
// after timing.limit, and the probe ends it with 0 or 3.
bool run_window(const std::string& url, bool self_test, const SelfTestTiming& timing = {});

// The self-test probe: up to timing.tries times, waits timing.interval and reads the readiness
// text; prints "VENTANA: OK" (returns 0) at the first non-empty text without "Comprobando", else
// "VENTANA: FALLO" (returns 3). Evaluation errors count as not ready.
int self_test_probe(const SelfTestTiming& timing = {});

}  // namespace platform
