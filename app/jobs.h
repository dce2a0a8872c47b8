// The two job slots (one sync, one tool job), their progress and cancel, the record of the last
// finished sync and the outputs set, all guarded by one lock held only for short copies.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/threads.h"
#include "engine/types.h"

namespace app {

using base::json;

// Thrown by a job body (or by what it calls) to end its slot as cancelled: "Cancelado.",
// progress 0, no error.
class JobCancelled : public std::runtime_error {
public:
    JobCancelled() : std::runtime_error("") {}
};

// One group of the page: device name (none for loose files) and its paths in page order.
using SourcePair = std::pair<std::optional<std::string>, std::vector<std::string>>;

// What /api/start hands to the sync runner.
struct SyncRequest {
    std::vector<SourcePair> sources;
    std::string fps = "auto";
    std::string name;
    bool drift = true;
    std::string destino;  // validated results folder chosen in the page, "" for none
};

// The body of the sync-job thread. It reports through set_progress, attaches its job with
// set_sync_job, publishes its success with publish_sync, and throws to end otherwise
// (JobCancelled or a recognised cancel type for a cancel, anything else for a failure). The slot
// layer sets the end state and always marks the slot idle when the body returns or throws.
using SyncRunner = std::function<void(const SyncRequest&)>;

// A tool runner with its arguments bound: receives the job's cancel event, returns its result
// record (null for none).
using ToolRunner = std::function<json(const base::Event& cancel)>;

// The last sync that finished in this run; replaced whole.
struct LastSync {
    std::shared_ptr<const engine::SyncResult> job;
    std::string fps;               // frame-rate choice as received
    std::string name;              // sequence name without " (Brisvane)"
    std::string xml;               // Premiere XML path
    std::optional<std::string> fcp;
    std::string dir;               // folder of the XML
};

// Sync status record: running, progress, message, error, result (in that key order); while result
// is null (a sync runs, failed or was cancelled), also last: the result of the last sync that
// succeeded, when there is one.
json sync_status();
// Tool status record: running, kind, progress, message, error, result; after a cancel also kept,
// the finished files the cancelled job leaves (paths, possibly none).
json tool_status();

// Whether a sync runs; read without the lock (the idle watchdog).
bool sync_running();
// Epoch seconds of the page's last ping (start-up time before the first one).
double last_ping();
void touch_ping();

// Replaces the sync body (start-up plugs the real runner in; tests plug a fake one). Before one
// is set, a started sync fails with a clear message.
void set_sync_runner(SyncRunner runner);

// Claims the sync slot and starts the runner on a new thread. Returns false (and changes
// nothing) when a sync is already running. Throws when the thread cannot be started, leaving
// the slot idle.
bool start_sync(SyncRequest req);
// Asks the running sync to stop; safe from any thread, takes no lock. A cancel that arrives
// before the runner attached its job is kept and reaches the job when it attaches.
void cancel_sync();

// For the sync runner: attaches the running job's cancel operation to the slot.
void set_sync_job(std::function<void()> cancel);
// For the sync runner: maps a stage fraction onto the overall bar (scan, audio, match, drift;
// an unknown stage spans 0-1) and stores it with the message. Callable from any thread.
void set_progress(std::string_view stage, double frac, std::string_view msg);
// For the sync runner: a step that the sync thread runs once the runner has returned and the
// slot is idle again (nothing runs after a failure or a cancel); whatever it throws is ignored.
void after_sync_released(std::function<void()> step);
// For the sync runner: publishes a success in one hold of the lock: LAST, the result record,
// the written files into the outputs set, progress 1.0 and the final message.
void publish_sync(LastSync last, json result, const std::vector<std::string>& outputs,
                  std::string message);

// Starts a tool job of the given kind. Throws base::InvalidInput("Espera a que termine lo que
// está en marcha.") while either slot runs. Must be called on the request thread (it hands the
// request's chosen folder to the job thread).
void start_tool(std::string kind, ToolRunner runner);
// Sets the cancel event of the current or last tool job, when there is one.
void cancel_tool();
// Whether a tool job runs.
bool tool_running();
// For an end of the process while a tool job may run: cancels it and waits up to timeout_s for
// it to end (its clean-up included). Returns true when no tool job runs any more.
bool stop_tool_and_wait(double timeout_s);
// Progress of the tool job: the fraction clamped to 0-1 (NaN gives 1.0) and the message.
void tool_progress(double frac, std::string_view msg);

// The last finished sync, or none.
std::shared_ptr<const LastSync> last_sync();

// Adds written files to the outputs set; on a tool job's thread they are also the job's own
// finished files, named as kept when the job is then cancelled.
void add_outputs(const std::vector<std::string>& paths);
// Absolute, normalised forms of every member of the outputs set.
std::vector<std::string> outputs_snapshot();
// True when the normalised absolute form of path equals that of a member of the outputs set.
bool is_output(std::string_view path);
// True when path is a member of the outputs set exactly as written (no normalisation).
bool is_output_text(std::string_view path);

// The results folder the page chose for the task of this thread: on a request thread the
// validated `destino` of its POST body, on a job thread the one of the request that started it.
const std::string& request_destino();
void set_request_destino(std::string d);
const std::string& job_destino();

// True for the exception kinds that mean "the user cancelled": the job layer's JobCancelled and
// the cancel of every library (sync, audio layer, colour, songs and playlists, HTTP client).
// Runners let them pass; this is the one place that knows them.
bool is_cancel(const std::exception& e);

// The text a failed job shows for an exception: its own message, except for the kinds that carry
// a library's or the system's words (file-system and system errors, FFmpeg's errors, memory,
// JSON and the standard library's internal checks), which become a sentence of the program.
// The raw text is the log's (the job layer logs every failure with its type).
std::string error_text(const std::exception& e);

// ---- What a tool job leaves on disk. These act on the job thread only (elsewhere they do
// nothing), for the runner and the library calls it makes.

// dir is a folder the job is about to write results or working files into. The folders of its
// path that do not exist yet are taken as made by this job and are removed when the job ends if
// it left them empty (also after a refusal or a cancel); dir is noted in the record of unfinished
// work, so that a cancel or a failure (at once) or a killed run (at the next start-up) leaves
// none of the job's working or partial files there.
void carpeta_del_trabajo(const std::filesystem::path& dir);
// A private folder of the job, wholly its own: removed with its content when the job ends,
// however it ends, or at the next start-up after a killed run.
void temporal_del_trabajo(const std::filesystem::path& dir);

}  // namespace app
