// The cached update record, its endpoints and the update job.
#include "app/actualizacion.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "app/jobs.h"
#include "base/errors.h"
#include "base/log.h"
#include "update/actualizar.h"
#include "update/comprobar.h"

namespace app {

namespace {

// ACT: the last record and when it was stored, replaced whole; the check itself runs unlocked,
// so two requests may both check and the later writer wins.
struct Act {
    // Null until the first check is stored. The record is const and gets replaced, so a holder of
    // the old pointer keeps an unchanged record.
    std::shared_ptr<const base::json> info;
    double cuando = 0.0;
};
std::mutex g_act_lock;
Act g_act;

// Guards the three hooks. They are copied under it and called after it is released, so a long
// check or update does not block set_actualizacion_hooks.
std::mutex g_hooks_lock;
std::function<base::json()> g_comprobar;
std::function<base::json(const base::Event&)> g_actualizar;
std::function<void()> g_salir;

double ahora() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

base::json comprobar_ahora() {
    std::function<base::json()> f;
    {
        std::lock_guard<std::mutex> g(g_hooks_lock);
        f = g_comprobar;
    }
    return f ? f() : update::comprobar();
}

// Forces a new check, which also renews the cached record that later unforced calls get.
void buscar(Exchange& ex, const base::json&) { send_json(ex, 200, comprobar_actualizacion(true)); }

// Checks anew before installing, then refuses in order: nothing to install, a copy that cannot
// update itself, a tool job that cannot start. The 200 only says that the job has started.
void instalar(Exchange& ex, const base::json&) {
    const base::json info = comprobar_actualizacion(true);
    // A missing key reads as null, which counts as false in the tests below.
    auto campo = [&](const char* k) {
        auto it = info.find(k);
        return it == info.end() ? base::json() : *it;
    };
    if (!base::truth(campo("hay"))) {
        base::json err = campo("error");
        std::string text = "Ya tienes la última versión.";
        // A failed check also arrives here without "hay", so its own error replaces the up-to-date
        // message; an error that is not text is shown as JSON.
        if (base::truth(err)) text = err.is_string() ? err.get<std::string>() : base::dumps(err);
        return send_json(ex, 400, {{"error", text}});
    }
    if (!base::truth(campo("puede_instalar")))
        return send_json(ex, 400,
                         {{"error", "Esta copia no se puede actualizar sola: descarga la versión nueva."}});
    try {
        start_tool("act", [](const base::Event& cancel) { return run_actualizar(cancel); });
    } catch (const base::InvalidInput& e) {
        // Caught here so that the answer is 409; left to do_post, the same exception would give
        // 400.
        return send_json(ex, 409, {{"error", e.what()}});
    }
    send_json(ex, 200, {{"ok", true}});
}

}  // namespace

base::json comprobar_actualizacion(bool forzar) {
    if (!forzar) {
        std::lock_guard<std::mutex> g(g_act_lock);
        // The limit is six hours: a record stored five hours ago is returned, one of seven hours
        // leads to a new check. The lock ends with this block, before that check runs.
        if (g_act.info && ahora() - g_act.cuando < ACT_VIGENCIA) return *g_act.info;
    }
    auto info = std::make_shared<const base::json>(comprobar_ahora());
    {
        std::lock_guard<std::mutex> g(g_act_lock);
        g_act.info = info;
        g_act.cuando = ahora();
    }
    return *info;
}

base::json run_actualizar(const base::Event& cancel) {
    std::function<base::json(const base::Event&)> f;
    std::function<void()> salir;
    {
        std::lock_guard<std::mutex> g(g_hooks_lock);
        f = g_actualizar;
        salir = g_salir;
    }
    // An exception from the update leaves the function here, before the exit thread exists, so the
    // program keeps running.
    base::json r = f ? f(cancel)
                     : update::actualizar([](double fr, const std::string& m) { tool_progress(fr, m); },
                                          &cancel, true, update::entorno());
    if (!salir) salir = [] { base::exit_now(0); };
    // The swap script waits for this process to end before it moves the folders.
    base::start_thread("Salida tras la actualización", [salir] {
        // The wait runs on a detached thread, so r goes back to the job runner before the process
        // ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        salir();
    }).detach();
    return r;
}

void set_actualizacion_hooks(std::function<base::json()> comprobar,
                             std::function<base::json(const base::Event&)> actualizar,
                             std::function<void()> salir) {
    std::lock_guard<std::mutex> g(g_hooks_lock);
    g_comprobar = std::move(comprobar);
    g_actualizar = std::move(actualizar);
    g_salir = std::move(salir);
}

void add_actualizacion_routes(PostRoutes& routes) {
    routes["/api/actualizacion/buscar"] = buscar;
    routes["/api/actualizacion/instalar"] = instalar;
}

}  // namespace app
