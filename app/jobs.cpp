#include "app/jobs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "app/request_text.h"
#include "app/restos.h"
#include "app/trabajo_disco.h"
#include "audio/cancel.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/paths.h"
#include "color/espacio.h"
#include "engine/media.h"
#include "engine/sync_job.h"
#include "songs/canciones.h"

namespace app {

namespace {

double now_epoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Cancel operation of the running sync job, replaced whole.
struct SyncJobHandle {
    std::function<void()> cancel;
};

struct SyncSlot {
    bool running = false;
    json progress = 0.0;  // a real; the integer 0 after a cancel
    std::string message;
    std::optional<std::string> error;
    std::shared_ptr<const json> result;
    // The result of the last sync that succeeded: the wedding the other panels work on until
    // another sync succeeds, whatever became of the syncs started since.
    std::shared_ptr<const json> last_good;
};

struct ToolSlot {
    bool running = false;
    std::string kind;
    double progress = 0.0;
    std::string message;
    std::optional<std::string> error;
    std::shared_ptr<const json> result;
    // After a cancel: the finished files the job leaves.
    std::optional<std::vector<std::string>> kept;
};

// LOCK and what it guards.
std::mutex g_lock;
SyncSlot g_sync;
ToolSlot g_tool;
std::shared_ptr<const LastSync> g_last;
std::set<std::string> g_outputs;

// Single values read without the lock.
std::atomic<bool> g_sync_running{false};
std::atomic<double> g_last_ping{now_epoch()};
std::atomic<std::shared_ptr<const SyncJobHandle>> g_sync_job;
std::atomic<std::shared_ptr<base::Event>> g_tool_cancel;
// A cancel asked for the current sync before its job attached; cleared when a sync starts.
std::atomic<bool> g_sync_cancel_pending{false};

std::mutex g_runner_lock;
SyncRunner g_runner;


thread_local std::string tl_request_destino;
thread_local std::string tl_job_destino;
thread_local std::function<void()> tl_after_sync;

struct Band {
    std::string_view stage;
    double start, end;
};
constexpr Band STAGES[] = {
    {"scan", 0.0, 0.05},
    {"audio", 0.05, 0.7},
    {"match", 0.7, 0.88},
    {"drift", 0.88, 0.99},
};

json optional_text(const std::optional<std::string>& s) {
    return s ? json(*s) : json(nullptr);
}

json result_value(const std::shared_ptr<const json>& r) {
    return r ? *r : json(nullptr);
}

SyncRunner current_runner() {
    std::lock_guard<std::mutex> g(g_runner_lock);
    return g_runner;
}

// How a job body ended: done, cancelled, or failed with the text the slot shows.
struct JobEnd {
    bool ok = false;
    bool cancelled = false;
    std::string error;
};

// Runs a job body, catching everything; a failure is logged under `what` with its trace.
JobEnd run_guarded(const char* what, const std::function<void()>& body) {
    JobEnd end;
    try {
        body();
        end.ok = true;
    } catch (const std::exception& e) {
        if (is_cancel(e)) {
            end.cancelled = true;
        } else {
            base::log_exception(what, e);
            end.error = error_text(e);
        }
    } catch (...) {
        base::log_current_exception(what);
        end.error = "error desconocido";
    }
    return end;
}

// Writes a cancelled or failed end into a slot (under the lock): "Cancelado." with the slot's
// zero progress, or the error with "Algo ha fallado.".
template <class Slot, class Zero>
void record_unfinished(Slot& slot, const JobEnd& end, Zero zero) {
    if (end.cancelled) {
        slot.message = "Cancelado.";
        slot.progress = zero;
    } else {
        slot.error = end.error;
        slot.message = "Algo ha fallado.";
    }
}

void cerrar_disco(TrabajoEnDisco& d, bool ok);

// What a job on this thread tells it makes (base::announce_own_name) is noted in the disk record d.
void seguir_disco(TrabajoEnDisco& d) {
    disco_del_hilo() = &d;
    base::own_name_watcher() = [&d](const std::filesystem::path& p, base::OwnName k) {
        anotar_en(d, p,
                  k == base::OwnName::file     ? Resto::archivo
                  : k == base::OwnName::folder ? Resto::carpeta
                                               : Resto::propia);
    };
}

void dejar_disco() {
    base::own_name_watcher() = nullptr;
    disco_del_hilo() = nullptr;
}

// Body of the sync-job thread: runs the runner and records its end in the slot.
void sync_thread_body(const SyncRequest& req) {
    tl_job_destino = req.destino;
    tl_after_sync = nullptr;
    // Recorded as the tool jobs are: its analysis folder in the system's temporary folder goes at
    // the next start-up when the run is killed.
    TrabajoEnDisco disco;
    disco.desde = now_epoch();
    seguir_disco(disco);
    const JobEnd end = run_guarded("Sincronización fallida", [&req] {
        SyncRunner runner = current_runner();
        if (!runner) throw std::runtime_error("La sincronización no está disponible en esta versión.");
        runner(req);
    });
    dejar_disco();
    try {
        cerrar_disco(disco, end.ok);
    } catch (const std::exception& e) {
        base::log_exception("Limpieza de la sincronización", e);
    }
    {
        std::lock_guard<std::mutex> g(g_lock);
        // A success was published by the runner itself.
        if (!end.ok) record_unfinished(g_sync, end, 0);
        g_sync.running = false;
        g_sync_running = false;
        g_sync_job.store(nullptr);
    }
    std::function<void()> after = std::move(tl_after_sync);
    tl_after_sync = nullptr;
    if (end.ok && after) {
        try {
            after();
        } catch (...) {
            // A step after the sync (showing its file) must not disturb anything.
        }
    }
}

// A job's end on disk: after a cancel or a failure the files it announced go (by their exact
// names: another copy's or another program's files in the same folders are never touched); whatever
// the end, its private folders and the folders it made and left empty go, and its notes leave the
// record.
void cerrar_disco(TrabajoEnDisco& d, bool ok) {
    std::vector<Resto> quitar;
    {
        std::lock_guard<std::mutex> g(d.m);
        for (const Resto& r : d.notas)
            if (!ok || r.tipo != Resto::archivo) quitar.push_back(r);
    }
    limpiar_restos(quitar);
    olvidar_restos(este_proceso(), d.desde);
}

// The kinds whose files live in the program's and the add-on's own folders, kept by the updater
// and the installer themselves (an interrupted install is redone from scratch), not by the record.
bool sin_registro(const std::string& kind) { return kind == "act" || kind == "ia"; }

void tool_thread_body(const ToolRunner& runner, const std::shared_ptr<base::Event>& ev,
                      const std::string& destino, bool anotar) {
    tl_job_destino = destino;
    TrabajoEnDisco disco;
    disco.desde = now_epoch();
    if (anotar) seguir_disco(disco);
    else disco_del_hilo() = &disco;
    json r;
    const JobEnd end = run_guarded("Tarea fallida", [&] { r = runner(*ev); });
    dejar_disco();
    try {
        cerrar_disco(disco, end.ok);
    } catch (const std::exception& e) {
        base::log_exception("Limpieza de la tarea", e);
    }
    // Read from the disk once the partial files are gone, so a file that was finishing as the
    // cancel came is named exactly when it made it.
    std::vector<std::string> guardados;
    if (end.cancelled) {
        try {
            guardados = archivos_guardados(disco, [](const std::string& p) { return is_output(p); });
        } catch (const std::exception& e) {
            base::log_exception("Archivos guardados de la tarea", e);
        }
    }
    std::lock_guard<std::mutex> g(g_lock);
    if (end.cancelled) g_tool.kept = std::move(guardados);
    if (end.ok) {
        g_tool.result = r.is_null() ? nullptr : std::make_shared<const json>(std::move(r));
        g_tool.progress = 1.0;
        g_tool.message = "Hecho.";
    } else {
        record_unfinished(g_tool, end, 0.0);
    }
    g_tool.running = false;
}

}  // namespace

bool is_cancel(const std::exception& e) {
    return dynamic_cast<const JobCancelled*>(&e) != nullptr ||
           dynamic_cast<const engine::Cancelled*>(&e) != nullptr ||
           dynamic_cast<const audio::Cancelado*>(&e) != nullptr ||
           dynamic_cast<const color::Cancelado*>(&e) != nullptr ||
           dynamic_cast<const songs::Cancelado*>(&e) != nullptr ||
           dynamic_cast<const base::http::Cancelled*>(&e) != nullptr;
}

namespace {

// The standard library's own checks name a function ("stoll", "vector::_M_range_check: …").
bool texto_de_biblioteca(std::string_view w) {
    static constexpr std::string_view PREFIJOS[] = {"sto", "basic_string", "vector", "map::at", "_Map_base", "array::at",
                                                    "bitset", "deque", "string_view", "std::"};
    for (std::string_view p : PREFIJOS)
        if (w.substr(0, p.size()) == p && w.find(' ') >= p.size()) return true;
    return false;
}

bool es_lectura(const std::filesystem::filesystem_error& e) {
    const std::string_view w = e.what();
    for (std::string_view op : {"cannot get", "file size", "status", "directory iterator", "open directory", "canonical",
                                "read symlink", "read_symlink"})
        if (w.find(op) != std::string_view::npos) return true;
    return false;
}

}  // namespace

std::string error_text(const std::exception& e) {
    if (dynamic_cast<const base::FileError*>(&e)) return e.what();
    if (const auto* f = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
        const int code = f->code().value();
        if (es_lectura(*f)) return base::read_error(f->path1(), code).what();
        // A rename or a copy fails for its target; the other operations for their one path.
        return base::write_error(f->path2().empty() ? f->path1() : f->path2(), code).what();
    }
    if (const auto* s = dynamic_cast<const std::system_error*>(&e))
        return "No he podido terminar el trabajo: " + base::write_failure_reason(s->code().value()) + ".";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "No queda memoria libre para este trabajo.";
    if (dynamic_cast<const engine::AvError*>(&e)) return "el archivo no se puede leer o escribir como audio o vídeo";
    if (dynamic_cast<const base::json::exception*>(&e)) return "los datos de este trabajo no son válidos";
    const std::string what = e.what();
    if (dynamic_cast<const std::logic_error*>(&e) && texto_de_biblioteca(what))
        return "los datos de este trabajo no son válidos";
    return what.empty() ? base::exception_type(e) : what;
}

namespace {

// The status record of a slot, copied under the lock: running, the kind (tool slot only),
// progress, message, error, result.
template <class Slot>
json status_of(const Slot& slot) {
    Slot copy;
    {
        std::lock_guard<std::mutex> g(g_lock);
        copy = slot;
    }
    json r = json::object();
    r["running"] = copy.running;
    if constexpr (requires { copy.kind; }) r["kind"] = copy.kind;
    r["progress"] = copy.progress;
    r["message"] = copy.message;
    r["error"] = optional_text(copy.error);
    r["result"] = result_value(copy.result);
    if constexpr (requires { copy.kept; })
        if (copy.kept) r["kept"] = *copy.kept;
    if constexpr (requires { copy.last_good; })
        if (!copy.result && copy.last_good) r["last"] = *copy.last_good;
    return r;
}

}  // namespace

json sync_status() { return status_of(g_sync); }

json tool_status() { return status_of(g_tool); }

bool sync_running() { return g_sync_running.load(); }
double last_ping() { return g_last_ping.load(); }
void touch_ping() { g_last_ping.store(now_epoch()); }

void set_sync_runner(SyncRunner runner) {
    std::lock_guard<std::mutex> g(g_runner_lock);
    g_runner = std::move(runner);
}

bool start_sync(SyncRequest req) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_sync.running) return false;
        g_sync.running = true;
        g_sync.progress = 0.0;
        g_sync.message = "Empezando…";
        g_sync.error.reset();
        g_sync.result.reset();
        g_sync_running = true;
        g_sync_cancel_pending = false;
    }
    try {
        std::thread t([req = std::move(req)] { sync_thread_body(req); });
        t.detach();
    } catch (const std::exception& e) {
        // Without a thread nobody would ever end the slot.
        std::lock_guard<std::mutex> g(g_lock);
        g_sync.running = false;
        g_sync_running = false;
        g_sync.error = error_text(e);
        g_sync.message = "Algo ha fallado.";
        throw;
    }
    return true;
}

void cancel_sync() {
    if (!g_sync_running.load()) return;
    g_sync_cancel_pending = true;
    if (auto job = g_sync_job.load()) job->cancel();
}

void set_sync_job(std::function<void()> cancel) {
    auto h = std::make_shared<const SyncJobHandle>(SyncJobHandle{std::move(cancel)});
    g_sync_job.store(h);
    if (g_sync_cancel_pending.load()) h->cancel();
}

void set_progress(std::string_view stage, double frac, std::string_view msg) {
    double start = 0.0, end = 1.0;
    for (const Band& b : STAGES) {
        if (b.stage == stage) {
            start = b.start;
            end = b.end;
            break;
        }
    }
    std::lock_guard<std::mutex> g(g_lock);
    g_sync.progress = start + (end - start) * frac;
    g_sync.message = std::string(msg);
}

void after_sync_released(std::function<void()> step) { tl_after_sync = std::move(step); }

void publish_sync(LastSync last, json result, const std::vector<std::string>& outputs,
                  std::string message) {
    auto l = std::make_shared<const LastSync>(std::move(last));
    auto r = std::make_shared<const json>(std::move(result));
    std::lock_guard<std::mutex> g(g_lock);
    g_last = std::move(l);
    g_sync.last_good = r;
    g_sync.result = std::move(r);
    for (const auto& p : outputs) g_outputs.insert(p);
    g_sync.progress = 1.0;
    g_sync.message = std::move(message);
}

void start_tool(std::string kind, ToolRunner runner) {
    auto ev = std::make_shared<base::Event>();
    const bool anotar = !sin_registro(kind);
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_tool.running || g_sync.running)
            throw base::InvalidInput("Espera a que termine lo que está en marcha.");
        g_tool.running = true;
        g_tool.kind = std::move(kind);
        g_tool.progress = 0.0;
        g_tool.message = "Empezando…";
        g_tool.error.reset();
        g_tool.result.reset();
        g_tool.kept.reset();
        g_tool_cancel.store(ev);
    }
    std::string destino = tl_request_destino;
    try {
        std::thread t([runner = std::move(runner), ev, destino = std::move(destino), anotar] {
            tool_thread_body(runner, ev, destino, anotar);
        });
        t.detach();
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> g(g_lock);
        g_tool.running = false;
        g_tool.error = error_text(e);
        g_tool.message = "Algo ha fallado.";
        throw;
    }
}

void cancel_tool() {
    if (auto ev = g_tool_cancel.load()) ev->set();
}

bool tool_running() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_tool.running;
}

bool stop_tool_and_wait(double timeout_s) {
    if (!tool_running()) return true;
    cancel_tool();
    const auto limite = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < limite) {
        if (!tool_running()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !tool_running();
}

void tool_progress(double frac, std::string_view msg) {
    // NaN compares false both ways and ends at 1.0, as a max/min chain would leave it.
    double f = std::isnan(frac) ? 1.0 : std::max(0.0, std::min(1.0, frac));
    std::lock_guard<std::mutex> g(g_lock);
    g_tool.progress = f;
    g_tool.message = std::string(msg);
}

std::shared_ptr<const LastSync> last_sync() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_last;
}

void add_outputs(const std::vector<std::string>& paths) {
    if (TrabajoEnDisco* d = disco_del_hilo()) d->salidas.insert(d->salidas.end(), paths.begin(), paths.end());
    std::lock_guard<std::mutex> g(g_lock);
    for (const auto& p : paths) g_outputs.insert(p);
}

std::vector<std::string> outputs_snapshot() {
    std::vector<std::string> members;
    {
        std::lock_guard<std::mutex> g(g_lock);
        members.assign(g_outputs.begin(), g_outputs.end());
    }
    for (auto& m : members) m = abspath(m);
    return members;
}

bool is_output(std::string_view path) {
    std::string want = abspath(path);
    for (const auto& m : outputs_snapshot())
        if (m == want) return true;
    return false;
}

bool is_output_text(std::string_view path) {
    std::lock_guard<std::mutex> g(g_lock);
    return g_outputs.count(std::string(path)) > 0;
}

const std::string& request_destino() { return tl_request_destino; }
void set_request_destino(std::string d) { tl_request_destino = std::move(d); }
const std::string& job_destino() { return tl_job_destino; }

}  // namespace app
