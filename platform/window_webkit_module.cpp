// The window module: a GTK 3 window holding a WebKitGTK 4.1 web view, built as a separately
// loaded library so the program itself never links GTK. Calls from other threads are handed to
// the window thread through idle sources and wait there for it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/window_module_abi.h"

namespace {

using Clock = std::chrono::steady_clock;

// Implements the function table that the program calls. api_init makes its calling thread the
// window thread; the window and view are created, used and destroyed there. Other threads pass
// work through post, which waits for a Task to be taken up, and results that arrive later, from
// scripts and dialogs, come back through a Pending. g_shared mirrors open, closed and loaded under
// a lock, so other threads can wait on them without touching GTK. The order is init, create,
// run_loop: posted work is carried out while the loop runs.
Clock::duration seconds(double s) {
    if (s < 0) s = 0;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// State read by other threads, under its own lock.
struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;    // a window exists
    bool closed = false;  // the window existed and was closed
    bool loaded = false;  // the page has finished loading
};
Shared g_shared;

// Window-thread state.
GtkWidget* g_window = nullptr;
WebKitWebView* g_view = nullptr;
std::thread::id g_gtk_thread;
bool g_initialised = false;

bool on_window_thread() { return g_initialised && std::this_thread::get_id() == g_gtk_thread; }

void set_shared(const std::function<void(Shared&)>& change) {
    {
        std::lock_guard<std::mutex> lock(g_shared.m);
        change(g_shared);
    }
    g_shared.cv.notify_all();
}

// ---- Hand-over of work to the window thread.

struct Task {
    std::function<void()> fn;
    std::mutex m;
    std::condition_variable cv;
    // taken and abandoned are set under m and exclude each other: either the window thread starts
    // fn or the poster gives up.
    bool taken = false;
    bool abandoned = false;
};

gboolean run_task(gpointer data) {
    std::shared_ptr<Task> t = *static_cast<std::shared_ptr<Task>*>(data);
    {
        std::lock_guard<std::mutex> lock(t->m);
        if (t->abandoned) return G_SOURCE_REMOVE;
        t->taken = true;
    }
    // The poster is woken before fn runs, so its deadline covers the take-up and not the work.
    t->cv.notify_all();
    // An exception must not travel through GLib's C frames, so it stops here.
    try {
        t->fn();
    } catch (...) {
    }
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<std::shared_ptr<Task>*>(data); }

// Runs fn on the window thread. True when the window thread took it up within wait_s (the
// work may still be going on); false when it did not, and then it never runs.
bool post(std::function<void()> fn, Clock::time_point deadline) {
    // Waiting here for an idle source would deadlock, since this is the thread that would run it.
    if (on_window_thread()) {
        fn();
        return true;
    }
    auto t = std::make_shared<Task>();
    t->fn = std::move(fn);
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::shared_ptr<Task>(t), free_task);
    std::unique_lock<std::mutex> lock(t->m);
    if (!t->cv.wait_until(lock, deadline, [&] { return t->taken; })) {
        // Still under the lock that run_task takes, so a source that fires later sees the mark and
        // skips fn.
        t->abandoned = true;
        return false;
    }
    return true;
}

// ---- Results that come back later (scripts, dialogs).

struct Pending {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool failed = false;
    std::string error;
    std::vector<std::string> values;

    void finish(bool ok, std::string err, std::vector<std::string> vals) {
        {
            std::lock_guard<std::mutex> lock(m);
            // The first result counts. A dialog may finish twice, by its response and by its
            // destruction, and the second call must change nothing.
            if (done) return;
            done = true;
            failed = !ok;
            error = std::move(err);
            values = std::move(vals);
        }
        cv.notify_all();
    }
};
using PendingPtr = std::shared_ptr<Pending>;

// Takes p->m itself, so callers release it first. emit runs on the caller's thread, once for a
// failure or once per value.
int report(const PendingPtr& p, bv_emit emit, void* ctx) {
    std::lock_guard<std::mutex> lock(p->m);
    if (p->failed) {
        emit(ctx, 1, p->error.c_str());
        return 1;
    }
    for (const auto& v : p->values) emit(ctx, 0, v.c_str());
    return 0;
}

// ---- Window signals.

void on_window_destroy(GtkWidget*, gpointer) {
    // Cleared first, so tasks that run later find null instead of a destroyed widget.
    g_window = nullptr;
    g_view = nullptr;
    set_shared([](Shared& s) {
        s.open = false;
        s.closed = true;
        s.loaded = false;
    });
    // Ends gtk_main in api_run_loop. The window can also go before a loop runs, and gtk_main_quit
    // needs one.
    if (gtk_main_level() > 0) gtk_main_quit();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_STARTED) set_shared([](Shared& s) { s.loaded = false; });
    if (event == WEBKIT_LOAD_FINISHED) set_shared([](Shared& s) { s.loaded = true; });
}

// ---- Scripts.

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes over the PendingPtr allocated in api_evaluate, so each return frees it. The Pending
    // may have outlived its waiter after a timeout; the result is then stored and dropped.
    std::unique_ptr<PendingPtr> p(static_cast<PendingPtr*>(data));
    GError* err = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
    if (!value) {
        std::string why = err && err->message ? err->message : "error en la página";
        if (err) g_error_free(err);
        (*p)->finish(false, why, {});
        return;
    }
    // undefined has no JSON form, so "null" stands in and the caller still gets text it can parse.
    std::string text = "null";
    if (!jsc_value_is_undefined(value)) {
        char* json = jsc_value_to_json(value, 0);
        if (json) {
            text = json;
            g_free(json);
        }
    }
    g_object_unref(value);
    (*p)->finish(true, "", {text});
}

// ---- Dialogs.

PendingPtr dialog_pending(GtkWidget* dialog) {
    auto* p = static_cast<PendingPtr*>(g_object_get_data(G_OBJECT(dialog), "bv-pending"));
    return p ? *p : nullptr;
}

void on_dialog_response(GtkDialog* dialog, gint response, gpointer) {
    PendingPtr p = dialog_pending(GTK_WIDGET(dialog));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* it = files; it; it = it->next)
            if (it->data) paths.emplace_back(static_cast<const char*>(it->data));
        g_slist_free_full(files, g_free);
    }
    // Has to come before gtk_widget_destroy: that triggers on_dialog_destroy, whose empty result
    // would otherwise win and turn the choice into a cancel.
    if (p) p->finish(true, "", std::move(paths));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Closing the window takes its dialogs with it: an open dialog then counts as cancelled.
void on_dialog_destroy(GtkWidget* dialog, gpointer) {
    if (PendingPtr p = dialog_pending(dialog)) p->finish(true, "", {});
}

// action has no default value, so each caller sets it before run_dialog.
struct DialogRequest {
    GtkFileChooserAction action;
    std::string title;
    bool multiple = false;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

void show_dialog(const PendingPtr& p, const DialogRequest& req) {
    // The window may have closed between run_dialog's check and this task.
    if (!g_window) {
        p->finish(false, "no hay ventana", {});
        return;
    }
    const bool folder = req.action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        req.title.c_str(), GTK_WINDOW(g_window), req.action, "_Cancelar", GTK_RESPONSE_CANCEL,
        folder ? "_Elegir" : "_Abrir", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Lets the closing window destroy the dialog, whose "destroy" handler finishes p; without it
    // run_dialog could wait on with no window left.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, req.multiple ? TRUE : FALSE);
    // Start at home rather than in "Recent", where a folder cannot be chosen.
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    for (const auto& [name, patterns] : req.filters) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, name.c_str());
        for (const auto& g : patterns) gtk_file_filter_add_pattern(f, g.c_str());
        gtk_file_chooser_add_filter(chooser, f);
    }
    // Set before the handlers are connected, as both look the Pending up under this key. The
    // dialog owns this heap pointer and deletes it with its data.
    g_object_set_data_full(G_OBJECT(dialog), "bv-pending", new PendingPtr(p),
                           [](gpointer d) { delete static_cast<PendingPtr*>(d); });
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), nullptr);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_dialog_destroy), nullptr);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

bool api_is_open_now() {
    std::lock_guard<std::mutex> lock(g_shared.m);
    return g_shared.open;
}

int run_dialog(DialogRequest req, double wait_s, bv_emit emit, void* ctx) {
    // The dialog is answered by the loop on this thread, so waiting here would block it for good.
    if (on_window_thread()) {
        emit(ctx, 1, "un diálogo no puede esperar en el hilo de la ventana");
        return 1;
    }
    if (!api_is_open_now()) {
        emit(ctx, 1, "no hay ventana");
        return 1;
    }
    auto p = std::make_shared<Pending>();
    // wait_s limits how long the window may take to start the task, not how long the dialog stays
    // open.
    if (!post([p, req] { show_dialog(p, req); }, Clock::now() + seconds(wait_s))) {
        emit(ctx, 1, "la ventana no responde");
        return 1;
    }
    // The user takes as long as the dialog stays open.
    std::unique_lock<std::mutex> lock(p->m);
    p->cv.wait(lock, [&] { return p->done; });
    // report locks the same non-recursive mutex, so holding it here would deadlock.
    lock.unlock();
    return report(p, emit, ctx);
}

// ---- The table.

int api_init(bv_emit emit, void* ctx) {
    // A repeated call succeeds and leaves the window thread as it was.
    if (g_initialised) return 0;
    // gtk_init_check returns false without a display, where gtk_init would end the process.
    if (!gtk_init_check(nullptr, nullptr)) {
        emit(ctx, 1, "no hay pantalla para la ventana (DISPLAY)");
        return 1;
    }
    // GTK took the desktop's locale for its texts; numbers read and written by the rest of
    // the program stay in the "C" form.
    std::setlocale(LC_NUMERIC, "C");
    g_gtk_thread = std::this_thread::get_id();
    g_initialised = true;
    return 0;
}

int api_create(const char* url, const char* storage_dir, const char* title, int width, int height,
               int min_width, int min_height, const char* background, bv_emit emit, void* ctx) {
    if (!on_window_thread()) {
        emit(ctx, 1, "la ventana se crea en el hilo que inició GTK");
        return 1;
    }
    if (g_window) {
        emit(ctx, 1, "ya hay una ventana");
        return 1;
    }
    const std::string data_dir = storage_dir;
    // With storage_dir "/d/webview" the cache goes to "/d/webview/cache" and the cookies to
    // "/d/webview/cookies.sqlite".
    const std::string cache_dir = data_dir + "/cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(),
        nullptr);
    const std::string cookies = data_dir + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    // The context holds its own reference to the manager, and the view its own to the context, so
    // both local ones are dropped.
    g_object_unref(manager);

    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_object_unref(context);
    GdkRGBA rgba;
    if (gdk_rgba_parse(&rgba, background)) webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &rgba);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), title);
    gtk_window_set_default_size(GTK_WINDOW(win), width, height);
    GdkGeometry hints{};
    hints.min_width = min_width;
    hints.min_height = min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = std::string("window { background-color: ") + background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    gtk_container_add(GTK_CONTAINER(win), view);
    // Connected before webkit_web_view_load_uri, so the first load events are not missed.
    g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

    g_window = win;
    g_view = WEBKIT_WEB_VIEW(view);
    // Resets what an earlier window left: with closed still true, api_evaluate would refuse at
    // once. It precedes the load, so it cannot wipe out that load's loaded flag.
    set_shared([](Shared& s) {
        s.open = true;
        s.closed = false;
        s.loaded = false;
    });
    webkit_web_view_load_uri(g_view, url);
    gtk_widget_show_all(win);
    return 0;
}

struct Started {
    void (*fn)(void*);
    void* ctx;
};

// Runs once: the removal makes GLib call the deleter given in api_run_loop, which frees s.
gboolean call_started(gpointer data) {
    auto* s = static_cast<Started*>(data);
    s->fn(s->ctx);
    return G_SOURCE_REMOVE;
}

void api_run_loop(void (*started)(void*), void* started_ctx) {
    // Without a window nothing would call gtk_main_quit, so the loop is not entered.
    if (!on_window_thread() || !g_window) return;
    if (started)
        g_idle_add_full(G_PRIORITY_DEFAULT, call_started, new Started{started, started_ctx},
                        [](gpointer d) { delete static_cast<Started*>(d); });
    gtk_main();
}

int api_wait_loaded(double timeout_s) {
    std::unique_lock<std::mutex> lock(g_shared.m);
    // A closed window ends the wait early with 0, since its page can no longer finish loading.
    g_shared.cv.wait_for(lock, seconds(timeout_s),
                         [] { return (g_shared.open && g_shared.loaded) || g_shared.closed; });
    return g_shared.open && g_shared.loaded ? 1 : 0;
}

int api_evaluate(const char* expr, double wait_s, bv_emit emit, void* ctx) {
    if (on_window_thread()) {
        emit(ctx, 1, "no se puede esperar a la página en el hilo de la ventana");
        return 1;
    }
    // One deadline covers the three waits below, for the page, the take-up and the result: with
    // wait_s 20, a page that loads after 15 s leaves 5 s for the rest.
    const auto deadline = Clock::now() + seconds(wait_s);
    {
        std::unique_lock<std::mutex> lock(g_shared.m);
        g_shared.cv.wait_until(lock, deadline, [] {
            return (g_shared.open && g_shared.loaded) || g_shared.closed;
        });
        if (g_shared.closed) {
            emit(ctx, 1, "la ventana está cerrada");
            return 1;
        }
        if (!g_shared.open || !g_shared.loaded) {
            emit(ctx, 1, "la página no ha terminado de cargar");
            return 1;
        }
    }
    auto p = std::make_shared<Pending>();
    // Wrapped in parentheses on lines of their own so a trailing comment cannot swallow them.
    std::string body = std::string("return (\n") + expr + "\n);";
    bool taken = post(
        [p, body] {
            // The view may have gone after the load check above released its lock.
            if (!g_view) {
                p->finish(false, "no hay ventana", {});
                return;
            }
            // The expression is the body of an async function, so a returned Promise is settled
            // before on_script_done runs.
            webkit_web_view_call_async_javascript_function(g_view, body.c_str(), -1, nullptr,
                                                           nullptr, nullptr, nullptr,
                                                           on_script_done, new PendingPtr(p));
        },
        deadline);
    if (!taken) {
        emit(ctx, 1, "la ventana no responde");
        return 1;
    }
    std::unique_lock<std::mutex> lock(p->m);
    // After a timeout the script may still finish; the callback's own pointer keeps p valid for
    // it.
    if (!p->cv.wait_until(lock, deadline, [&] { return p->done; })) {
        lock.unlock();
        emit(ctx, 1, "la página no responde");
        return 1;
    }
    lock.unlock();
    return report(p, emit, ctx);
}

int api_open_files(const char* title, int multiple, const bv_filter* filters, size_t n_filters,
                   double wait_s, bv_emit emit, void* ctx) {
    DialogRequest req;
    req.action = GTK_FILE_CHOOSER_ACTION_OPEN;
    req.title = title ? title : "";
    req.multiple = multiple != 0;
    for (size_t i = 0; i < n_filters; ++i) {
        std::vector<std::string> patterns;
        for (size_t k = 0; k < filters[i].n_patterns; ++k) patterns.emplace_back(filters[i].patterns[k]);
        req.filters.emplace_back(filters[i].name ? filters[i].name : "", std::move(patterns));
    }
    return run_dialog(std::move(req), wait_s, emit, ctx);
}

int api_choose_folder(const char* title, double wait_s, bv_emit emit, void* ctx) {
    DialogRequest req;
    req.action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    req.title = title ? title : "";
    // With no filters and multiple left false, at most one path is emitted.
    return run_dialog(std::move(req), wait_s, emit, ctx);
}

int api_destroy(double wait_s) {
    {
        std::lock_guard<std::mutex> lock(g_shared.m);
        if (!g_shared.open) return 0;
    }
    // 0 means the task was taken up. Destroying the window runs on_window_destroy, which ends the
    // loop; g_window is tested again because the user may have closed it meanwhile.
    return post([] {
               if (g_window) gtk_widget_destroy(g_window);
           }, Clock::now() + seconds(wait_s))
               ? 0
               : 1;
}

int api_is_open() { return api_is_open_now() ? 1 : 0; }

// The entries are positional and must keep the field order of bv_window_api, with the version
// first.
const bv_window_api kApi = {BV_WINDOW_ABI,   api_init,        api_create,
                            api_run_loop,    api_wait_loaded, api_evaluate,
                            api_open_files,  api_choose_folder, api_destroy,
                            api_is_open};

}  // namespace

// The name must equal BV_WINDOW_ENTRY, and C linkage keeps it unmangled for dlsym. The table is
// static, so the pointer holds as long as the module stays loaded.
extern "C" __attribute__((visibility("default"))) const bv_window_api* brisvane_window_api(void) {
    return &kApi;
}
