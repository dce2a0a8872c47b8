// The program's side of the window: loading the module, calling it, the window mode of
// start-up and the window self-test.
#include "platform/window.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "base/threads.h"
#include "platform/data_dir.h"
#include "platform/window_module_abi.h"

namespace platform {
namespace fs = std::filesystem;

namespace window {

namespace {

// Forwards window calls from the program to a function table obtained from the loaded module.
// load() publishes the table in g_api; is_open and destroy tolerate a missing table, while the
// calls that go through api() throw. The module answers through the collect callback into a
// Collector on the caller's stack, and a non-zero result becomes an exception carrying the
// collected reason. run_window puts the steps in order: load, create, then the loop, with the
// self-test probe and its time limit on threads beside it.
std::atomic<const bv_window_api*> g_api{nullptr};
std::mutex g_load_mutex;

struct Collector {
    std::vector<std::string> values;
    std::string error;
};

// Copies the text, since the module's string may be gone after the call, and takes null as empty.
// Values accumulate; a later error replaces an earlier one.
void collect(void* ctx, int is_error, const char* text) {
    auto* c = static_cast<Collector*>(ctx);
    if (is_error)
        c->error = text ? text : "";
    else
        c->values.emplace_back(text ? text : "");
}

const bv_window_api& api() {
    const bv_window_api* a = g_api.load();
    if (!a) throw std::runtime_error("la ventana no está cargada");
    return *a;
}

std::string failure(const Collector& c, const char* fallback) {
    return c.error.empty() ? std::string(fallback) : c.error;
}

// Keeps a started function alive until the window thread hands it over.
void start_on_own_thread(void* ctx) {
    auto* fn = static_cast<std::function<void()>*>(ctx);
    base::start_thread("ventana", *fn).detach();
}

}  // namespace

std::string readiness_expression() {
    return std::string("(function(){var e=document.getElementById(\"") + kReadinessElementId +
           "\");return e?String(e.textContent||\"\"):\"\";})()";
}

bool load(const fs::path& module, std::string* error) {
    std::lock_guard<std::mutex> lock(g_load_mutex);
    // A second call succeeds at once, whatever module path it names.
    if (g_api.load()) return true;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    // Never closed: GTK and WebKit keep threads and handlers that outlive any unload.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* e = dlerror();
        return fail(e ? e : ("no se puede cargar " + base::path_str(module)));
    }
    auto entry = reinterpret_cast<bv_window_entry>(dlsym(handle, BV_WINDOW_ENTRY));
    if (!entry) return fail("el módulo de ventana no es válido: " + base::path_str(module));
    const bv_window_api* a = entry();
    // The version is tested before any function pointer is used, because a table of another
    // version may be laid out differently.
    if (!a || a->abi != BV_WINDOW_ABI)
        return fail("el módulo de ventana es de otra versión: " + base::path_str(module));
    Collector c;
    if (a->init(collect, &c) != 0) return fail(failure(c, "no se pudo iniciar la ventana"));
    // Published last, so other threads see either no table or one whose init has succeeded.
    g_api.store(a);
    return true;
}

bool load(std::string* error) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        if (error) *error = "no se encuentra el ejecutable: " + ec.message();
        return false;
    }
    // For an executable /opt/app/prog this loads /opt/app/brisvane_window.so.
    return load(exe.parent_path() / kModuleFileName, error);
}

bool loaded() { return g_api.load() != nullptr; }

void create(const std::string& url, const fs::path& storage_dir) {
    fs::create_directories(storage_dir);
    Collector c;
    const std::string dir = base::path_str(storage_dir);
    if (api().create(url.c_str(), dir.c_str(), kTitle, kWidth, kHeight, kMinWidth, kMinHeight,
                     kBackground, collect, &c) != 0)
        throw std::runtime_error(failure(c, "no se pudo crear la ventana"));
}

void run_loop(std::function<void()> on_started) {
    const bv_window_api& a = api();
    if (on_started) {
        // Lives on this frame for the whole loop, which is longer than the hand-over.
        std::function<void()> fn = std::move(on_started);
        a.run_loop(start_on_own_thread, &fn);
    } else {
        a.run_loop(nullptr, nullptr);
    }
}

bool is_open() {
    const bv_window_api* a = g_api.load();
    return a && a->is_open() != 0;
}

bool wait_page_loaded(double timeout_s) { return api().wait_loaded(timeout_s) != 0; }

base::json evaluate(const std::string& expr) {
    Collector c;
    // A success without a value is treated as a failure too, as front() needs one. The value is
    // JSON text: the expression 1+1 arrives as "2" and is parsed into a number.
    if (api().evaluate(expr.c_str(), kWaitS, collect, &c) != 0 || c.values.empty())
        throw std::runtime_error(failure(c, "no se pudo evaluar en la página"));
    return base::loads(c.values.front());
}

std::vector<std::string> open_files(bool multiple, const std::vector<FileFilter>& filters, std::string_view title) {
    std::vector<std::vector<const char*>> patterns;
    std::vector<bv_filter> raw;
    patterns.reserve(filters.size());
    for (const auto& f : filters) {
        auto& p = patterns.emplace_back();
        for (const auto& g : f.patterns) p.push_back(g.c_str());
        // Taken after the inner loop has ended, because push_back may move p's buffer. The raw
        // filters borrow from filters and patterns, which both outlive the call.
        raw.push_back(bv_filter{f.name.c_str(), p.data(), p.size()});
    }
    Collector c;
    // A string_view need not end in a NUL, which the C interface relies on.
    const std::string titulo(title);
    if (api().open_files(titulo.c_str(), multiple ? 1 : 0, raw.data(), raw.size(), kWaitS,
                         collect, &c) != 0)
        throw std::runtime_error(failure(c, "no se pudo abrir el diálogo de archivos"));
    return c.values;
}

std::optional<std::string> choose_folder(std::string_view title) {
    Collector c;
    const std::string titulo(title);
    if (api().choose_folder(titulo.c_str(), kWaitS, collect, &c) != 0)
        throw std::runtime_error(failure(c, "no se pudo abrir el diálogo de carpetas"));
    if (c.values.empty()) return std::nullopt;
    return c.values.front();
}

void destroy() {
    const bv_window_api* a = g_api.load();
    if (!a) return;
    if (a->destroy(kWaitS) != 0) throw std::runtime_error("la ventana no responde");
}

}  // namespace window

int self_test_probe(const SelfTestTiming& timing) {
    bool ready = false;
    for (int i = 0; i < timing.tries && !ready; ++i) {
        // The wait comes before each read, so the defaults spend at least 40 x 500 ms = 20 s
        // before reporting failure.
        std::this_thread::sleep_for(timing.interval);
        try {
            base::json v = window::evaluate(window::readiness_expression());
            if (v.is_string()) {
                const std::string s = v.get<std::string>();
                ready = !s.empty() && s.find("Comprobando") == std::string::npos;
            }
        } catch (...) {
            // A page that is not ready yet, or a busy window: try again.
        }
    }
    std::fputs(ready ? "VENTANA: OK\n" : "VENTANA: FALLO\n", stdout);
    std::fflush(stdout);
    return ready ? 0 : 3;
}

bool run_window(const std::string& url, bool self_test, const SelfTestTiming& timing) {
    std::string why;
    if (!window::load(&why)) {
        base::log_line("La ventana no se puede cargar: " + why);
        return false;
    }
    window::create(url, dir_datos() / "webview");
    if (self_test) {
        // Copied by value, as the detached thread must not depend on the caller's timing object.
        auto limit = timing.limit;
        base::start_thread("límite de la autoprueba de ventana", [limit] {
            std::this_thread::sleep_for(limit);
            std::fputs("VENTANA: FALLO (tiempo agotado)\n", stdout);
            std::fflush(stdout);
            base::exit_now(4);
        }).detach();
        // The probe runs off the window thread, where evaluate would be refused, and ends the
        // process with its own result; whichever of probe and timer finishes first decides the
        // exit status.
        window::run_loop([timing] { base::exit_now(self_test_probe(timing)); });
    } else {
        window::run_loop();
    }
    return true;
}

}  // namespace platform
