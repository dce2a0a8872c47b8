/*
 * Runs small lambdas as jobs through the sync slot and the tool slot, then compares the status
 * records they leave with exact expected values. Both slots belong to the whole process, so their
 * records, the installed sync runner and the last good sync carry over from one test to the next.
 * For that reason a test that starts a job first waits until the slots it uses are idle, and waits
 * again before its locals go out of scope. Promises and events hold a job at a known point while
 * the test thread acts on it.
 */
#include "app/jobs.h"
#include "engine/sync_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "base/errors.h"

namespace {

using app::json;
using namespace std::chrono_literals;

// Polls a status record until `done` holds for it (a job thread ends on its own time).
json wait_status(json (*status)(), bool (*done)(const json&)) {
    // Sleeps at most 2000 times 5 ms, about 10 s. On timeout it returns the last record as it is,
    // so a stuck job shows up as a failed expectation in the caller instead of a hang.
    json s = status();
    for (int i = 0; i < 2000 && !done(s); ++i) {
        std::this_thread::sleep_for(5ms);
        s = status();
    }
    return s;
}

bool idle(const json& s) { return !s["running"].get<bool>(); }

json wait_sync_idle() { return wait_status(app::sync_status, idle); }
json wait_tool_idle() { return wait_status(app::tool_status, idle); }

// The runners in these tests do not open the sources, so the two paths need not exist.
app::SyncRequest two_files() {
    app::SyncRequest r;
    r.sources = {{std::nullopt, {"/a.wav", "/b.wav"}}};
    return r;
}

TEST(JobSlots, SyncProgressBands) {
    // Progress is written here without a job, so a sync still running from before could overwrite
    // it between the write and the read.
    wait_sync_idle();
    struct Case {
        const char* stage;
        double frac;
        double progress;
    } cases[] = {
        {"scan", 0.0, 0.0},   {"scan", 1.0, 0.05},  {"audio", 0.0, 0.05}, {"audio", 0.5, 0.375},
        {"match", 1.0, 0.88}, {"drift", 1.0, 0.99}, {"drift", 0.0, 0.88}, {"otra", 0.4, 0.4},
    };
    // Each stage maps its own 0 to 1 onto a band of the whole: audio starts at 0.05 and its middle
    // is 0.375, which is 0.05 + 0.5 * 0.65. An unknown stage such as "otra" stores its fraction
    // unscaled. The cases also run backwards, from 0.99 to 0.88 and then 0.4, so a stored value
    // may go down.
    for (const auto& c : cases) {
        app::set_progress(c.stage, c.frac, "paso");
        json s = app::sync_status();
        EXPECT_NEAR(s["progress"].get<double>(), c.progress, 1e-12) << c.stage << " " << c.frac;
        EXPECT_EQ(s["message"], "paso");
    }
}

TEST(JobSlots, ToolProgressIsClamped) {
    struct Case {
        double frac;
        double stored;
    } cases[] = {
        {1.7, 1.0}, {-0.2, 0.0}, {0.25, 0.25}, {std::numeric_limits<double>::quiet_NaN(), 1.0},
    };
    // NaN fails every ordinary comparison, so a clamp has to send it to one end on purpose; the
    // expected end is 1.0. The stored values are the limits themselves or an unscaled 0.25, which
    // is why exact equality works here.
    for (const auto& c : cases) {
        app::tool_progress(c.frac, "m");
        EXPECT_EQ(app::tool_status()["progress"].get<double>(), c.stored) << c.frac;
    }
}

TEST(JobSlots, ToolJobEndStates) {
    // The progress column tells the endings apart: a normal return forces 1.0, a cancel goes back
    // to 0.0, and a failure keeps the last value reported. The last case runs after one that left
    // 0.3 and still expects 0.0, so starting a job must reset the progress. Its exception has no
    // text, and the error falls back to the type name.
    struct Case {
        const char* name;
        std::function<json(const base::Event&)> runner;
        json result;
        double progress;
        const char* message;
        json error;
    } cases[] = {
        {"success", [](const base::Event&) { return json{{"x", 1}}; }, json{{"x", 1}}, 1.0, "Hecho.", nullptr},
        {"no value", [](const base::Event&) { return json(); }, nullptr, 1.0, "Hecho.", nullptr},
        {"cancel",
         [](const base::Event&) -> json {
             // Reports half way first, so that the expected 0.0 can only come from the cancel
             // resetting it.
             app::tool_progress(0.5, "a medias");
             throw app::JobCancelled();
         },
         nullptr, 0.0, "Cancelado.", nullptr},
        {"failure",
         [](const base::Event&) -> json {
             app::tool_progress(0.3, "a medias");
             throw std::runtime_error("No se pudo leer el archivo.");
         },
         nullptr, 0.3, "Algo ha fallado.", "No se pudo leer el archivo."},
        {"empty message", [](const base::Event&) -> json { throw std::out_of_range(""); }, nullptr, 0.0,
         "Algo ha fallado.", "std::out_of_range"},
    };
    for (auto& c : cases) {
        // start_tool throws while a job is running, so the previous case has to be over first.
        wait_tool_idle();
        app::start_tool("audio", c.runner);
        json s = wait_tool_idle();
        EXPECT_EQ(s["kind"], "audio") << c.name;
        EXPECT_EQ(s["result"], c.result) << c.name;
        EXPECT_EQ(s["progress"].get<double>(), c.progress) << c.name;
        EXPECT_EQ(s["message"], c.message) << c.name;
        EXPECT_EQ(s["error"], c.error) << c.name;
    }
}

TEST(JobSlots, ToolCancelReachesTheRunningJobOnly) {
    wait_tool_idle();
    // The job captures this promise by reference; the wait for idle further down keeps it alive
    // until the job has ended.
    std::promise<void> started;
    app::start_tool("tempo", [&](const base::Event& ev) -> json {
        started.set_value();
        // wait_for returns true once the event is set, so the loop notices a cancel within about
        // 10 ms and ends by throwing, as a real job would.
        while (!ev.wait_for(10ms)) {
        }
        throw app::JobCancelled();
    });
    // Makes sure the runner is already executing, so the cancel below reaches a job at work and
    // not one about to start.
    started.get_future().wait();
    app::cancel_sync();  // the sync cancel does not touch a tool job
    EXPECT_TRUE(app::tool_status()["running"].get<bool>());
    app::cancel_tool();
    json s = wait_tool_idle();
    EXPECT_EQ(s["message"], "Cancelado.");

    // The old event is set; a new job gets a fresh one.
    app::start_tool("tempo", [](const base::Event& ev) { return json(ev.is_set()); });
    EXPECT_EQ(wait_tool_idle()["result"], false);
}

TEST(JobSlots, BusySlotsRefuseToolsButNotSyncs) {
    wait_sync_idle();
    wait_tool_idle();
    // A runner is stored as a copyable function object, and a plain future cannot be copied, so
    // the gate is a shared_future captured by value.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    app::set_sync_runner([gate](const app::SyncRequest&) { gate.wait(); });
    ASSERT_TRUE(app::start_sync(two_files()));
    // A second sync is refused through the return value, whereas a tool refused for the same
    // reason throws with a message meant for the user.
    EXPECT_FALSE(app::start_sync(two_files()));
    try {
        app::start_tool("audio", [](const base::Event&) { return json(); });
        ADD_FAILURE() << "a tool job started beside a sync";
    } catch (const base::InvalidInput& e) {
        EXPECT_STREQ(e.what(), "Espera a que termine lo que está en marcha.");
    }
    EXPECT_EQ(app::tool_status()["running"], false);
    release.set_value();
    wait_sync_idle();

    // A sync may start while a tool job runs.
    std::promise<void> tool_release;
    std::shared_future<void> tool_gate = tool_release.get_future().share();
    app::start_tool("audio", [tool_gate](const base::Event&) {
        tool_gate.wait();
        return json();
    });
    EXPECT_THROW(app::start_tool("color", [](const base::Event&) { return json(); }), base::InvalidInput);
    // Replaces the gated runner with one that publishes nothing; the sync still has to end and
    // free its slot.
    app::set_sync_runner([](const app::SyncRequest&) {});
    EXPECT_TRUE(app::start_sync(two_files()));
    wait_sync_idle();
    tool_release.set_value();
    wait_tool_idle();
}

TEST(JobSlots, SyncEndStates) {
    struct Case {
        const char* name;
        app::SyncRunner runner;
        std::string progress_text;  // exact JSON text: the cancel leaves the integer 0
        const char* message;
        json error;
        bool has_result;
    } cases[] = {
        {"success",
         [](const app::SyncRequest&) {
             // Leaves the progress at 0.99, the end of the drift band, so the expected 1.0 has to
             // come from publishing the result.
             app::set_progress("drift", 1, "Montando la secuencia…");
             app::LastSync last;
             last.xml = "/r/boda.xml";
             app::publish_sync(last, json{{"xml", "/r/boda.xml"}}, {"/r/boda.xml"}, "Hecho. XML guardado en /r");
         },
         "1.0", "Hecho. XML guardado en /r", nullptr, true},
        {"cancel",
         [](const app::SyncRequest&) {
             // Leaves 0.375 behind, which the cancel must replace with the integer 0; a float zero
             // would be written as "0.0" and fail the text comparison.
             app::set_progress("audio", 0.5, "Analizando…");
             throw app::JobCancelled();
         },
         "0", "Cancelado.", nullptr, false},
        {"engine cancel",
         [](const app::SyncRequest&) {
             app::set_progress("match", 0.5, "Comparando…");
             throw engine::Cancelled();
         },
         "0", "Cancelado.", nullptr, false},
        {"failure",
         [](const app::SyncRequest&) {
             app::set_progress("scan", 1, "Leyendo…");
             throw std::runtime_error("No hay nada que leer.");
         },
         "0.05", "Algo ha fallado.", "No hay nada que leer.", false},
        {"no runner", nullptr, "0.0", "Algo ha fallado.",
         "La sincronización no está disponible en esta versión.", false},
    };
    // The order of the cases matters: the success must come first, because the later ones expect
    // its result under "last". With a null runner start_sync still returns true, and the error
    // appears in the record once the job has ended.
    for (auto& c : cases) {
        wait_sync_idle();
        app::set_sync_runner(c.runner);
        ASSERT_TRUE(app::start_sync(two_files())) << c.name;
        json s = wait_sync_idle();
        EXPECT_EQ(base::dumps(s["progress"]), c.progress_text) << c.name;
        EXPECT_EQ(s["message"], c.message) << c.name;
        EXPECT_EQ(s["error"], c.error) << c.name;
        EXPECT_EQ(!s["result"].is_null(), c.has_result) << c.name;
        // The first case succeeded: every later run that did not still names that wedding as the last good
        // one, and a record with a result does not repeat it.
        if (c.has_result)
            EXPECT_FALSE(s.contains("last")) << c.name;
        else
            EXPECT_EQ(s.value("last", json()), (json{{"xml", "/r/boda.xml"}})) << c.name;
        EXPECT_FALSE(app::sync_running()) << c.name;
    }
    ASSERT_TRUE(app::last_sync());
    EXPECT_EQ(app::last_sync()->xml, "/r/boda.xml");
    // is_output compares normalised paths, so "/r/./x/../boda.xml" matches "/r/boda.xml", but
    // letter case still counts. is_output_text accepts only the exact text that was published, so
    // even an equivalent spelling such as "/r//boda.xml" is refused.
    EXPECT_TRUE(app::is_output("/r/./x/../boda.xml"));
    EXPECT_FALSE(app::is_output("/r/Boda.xml"));
    EXPECT_TRUE(app::is_output_text("/r/boda.xml"));
    for (const char* other : {"/r/./boda.xml", "/r//boda.xml", "/r/Boda.xml", "r/boda.xml"})
        EXPECT_FALSE(app::is_output_text(other)) << other;
}

TEST(JobSlots, CancelBeforeTheJobAttachesStillStopsIt) {
    wait_sync_idle();
    std::promise<void> cancelled_early;
    std::shared_future<void> early = cancelled_early.get_future().share();
    app::set_sync_runner([early](const app::SyncRequest&) {
        early.wait();  // the page cancels before the job exists
        auto ev = std::make_shared<base::Event>();
        // The cancel came before there was anything to call, so it must have been remembered:
        // attaching the callback has to invoke it at once for the next line to see the event set.
        // The callback shares ownership of the event, so it stays valid even if called after the
        // runner returns.
        app::set_sync_job([ev] { ev->set(); });
        if (ev->is_set()) throw app::JobCancelled();
        app::publish_sync({}, json::object(), {}, "Hecho.");
    });
    ASSERT_TRUE(app::start_sync(two_files()));
    // Runs while the runner is still held at the gate, which guarantees that the cancel arrives
    // before set_sync_job.
    app::cancel_sync();
    cancelled_early.set_value();
    json s = wait_sync_idle();
    EXPECT_EQ(s["message"], "Cancelado.");
    EXPECT_EQ(base::dumps(s["progress"]), "0");

    // The pending cancel belongs to that sync only.
    ASSERT_TRUE(app::start_sync(two_files()));
    // The same runner is used again with its gate already open, so it attaches at once; a leftover
    // cancel would make it throw instead of publishing "Hecho.".
    EXPECT_EQ(wait_sync_idle()["message"], "Hecho.");
}

TEST(JobSlots, JobThreadsSeeTheRequestFolder) {
    wait_sync_idle();
    wait_tool_idle();
    app::set_request_destino("/elegida");
    std::promise<std::string> seen_tool, seen_sync;
    app::start_tool("audio", [&](const base::Event&) {
        // Read on the job's own thread: the folder set by the thread that called start_tool has to
        // be carried over to it.
        seen_tool.set_value(app::job_destino());
        return json();
    });
    EXPECT_EQ(seen_tool.get_future().get(), "/elegida");
    app::set_sync_runner([&](const app::SyncRequest& r) { seen_sync.set_value(app::job_destino() + "|" + r.destino); });
    auto req = two_files();
    req.destino = "/otra";
    ASSERT_TRUE(app::start_sync(req));
    // For a sync the folder in the request wins over the one set on the calling thread, so
    // "/elegida" must not appear here.
    EXPECT_EQ(seen_sync.get_future().get(), "/otra|/otra");
    wait_sync_idle();
    wait_tool_idle();
    // Clears the folder so that tests run later on this thread do not inherit it.
    app::set_request_destino("");
}

TEST(JobSlots, StatusRecordsKeepKeyOrder) {
    wait_sync_idle();
    wait_tool_idle();
    auto keys_of = [](const json& record) {
        std::vector<std::string> keys;
        for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
        return keys;
    };
    // The sync record ends with the last good sync's result when it has none of its own (an earlier test may
    // have left one).
    const json sync = app::sync_status();
    std::vector<std::string> sync_keys = {"running", "progress", "message", "error", "result"};
    if (sync["result"].is_null() && app::last_sync()) sync_keys.push_back("last");
    EXPECT_EQ(keys_of(sync), sync_keys);
    // This baseline has no "kept" key as long as the previous tool job was not cancelled; the same
    // list is compared again at the end to show that the key goes away.
    auto keys = keys_of(app::tool_status());
    EXPECT_EQ(keys, (std::vector<std::string>{"running", "kind", "progress", "message", "error", "result"}));
    // A cancelled job's record ends with the files it kept; the next job's record is without them.
    app::start_tool("audio", [](const base::Event&) -> json { throw app::JobCancelled(); });
    EXPECT_EQ(keys_of(wait_tool_idle()),
              (std::vector<std::string>{"running", "kind", "progress", "message", "error", "result", "kept"}));
    EXPECT_EQ(app::tool_status()["kept"], json::array());
    app::start_tool("audio", [](const base::Event&) { return json(); });
    EXPECT_EQ(keys_of(wait_tool_idle()), keys);
}

}  // namespace
