// The sync runner's last steps on hand-made results, through the real sync slot: timelines,
// report, the page's result record, the last sync, the outputs set and the file manager step.
#include "app/sync_runner.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>

#include "app/jobs.h"
#include "base/files.h"
#include "base/json.h"

namespace {

namespace fs = std::filesystem;
using app::json;
using namespace std::chrono_literals;

// Builds a clip from values alone; the path under /media/boda is text and no media is created
// there. A stream that is not asked for leaves its info unset, which the page's record later shows
// as video or audio false.
engine::Clip make_clip(int id, const std::string& name, const std::string& group, double dur,
                       bool video, bool audio = true) {
    engine::Clip c;
    c.id = id;
    c.name = name;
    c.rel = group + "/" + name;
    c.path = "/media/boda/" + c.rel;
    c.group = group;
    c.info.duration = dur;
    if (video) c.info.video = engine::VideoInfo{1920, 1080, 29.97, "h264"};
    if (audio) c.info.audio = engine::AudioInfo{2, 48000, "aac"};
    return c;
}

// Two cameras and a recorder; the recorder was replaced by its corrected copy.
std::shared_ptr<engine::SyncResult> wedding() {
    // Positions, sync state and confidence are keyed by clip id, and the ids here equal the
    // indexes in clips. Clip 3 is the one placed only approximately: it starts at 41.0, after the
    // recorder ends at 0.7 + 40.0 = 40.7, and unsynced_start carries that same 41.0.
    auto job = std::make_shared<engine::SyncResult>();
    job->folder = "/media/boda";
    job->clips = {make_clip(0, "A001.mov", "Cámara A", 30.0, true),
                  make_clip(1, "B001.mov", "Cámara B", 20.5, true, false),
                  make_clip(2, "ZOOM0001.wav", "Grabadora", 40.0, false),
                  make_clip(3, "A002.mov", "Cámara A", 5.0, true)};
    job->clips[2].corrected = true;
    job->positions = {{0, 0.0}, {1, 1.5}, {2, 0.7}, {3, 41.0}};
    job->synced = {0, 1, 2};
    job->approx = {3};
    // The values sit on rounding edges, and clip 3 has no entry so that the default of 0 is tested
    // too.
    job->conf = {{0, 2.5}, {1, 3.5}, {2, 12.49}};
    job->unsynced_start = 41.0;
    return job;
}

// What a test looks at after a run, read once the slot is idle so that both halves belong to the
// ended sync.
struct Ended {
    json status;
    std::shared_ptr<const app::LastSync> last;
};

// The sync slot, its runner, the last sync and the outputs set belong to the process, not to the
// fixture. Each test therefore waits for an idle slot before it begins and leaves one behind.
class SyncRunner : public ::testing::Test {
protected:
    void SetUp() override { wait_idle(); }
    void TearDown() override {
        // The runner set by run() uses this fixture, so the sync has to end before the runner is
        // cleared and the members and the temporary folder go away.
        wait_idle();
        app::set_sync_runner(nullptr);
    }
    // Polls for at least 15 s (3000 × 5 ms) and then returns without a failure of its own; a sync
    // that hangs shows up in the checks that follow.
    static void wait_idle() {
        for (int i = 0; i < 3000 && app::sync_running(); ++i) std::this_thread::sleep_for(5ms);
    }

    // Runs finish_sync on the real sync slot and waits for the slot to end.
    Ended run(app::FinishedSync done, std::string fps = "auto", app::FinishHooks hooks = {}) {
        // Unless a test brings its own hook, settings are answered from the fixture's map. The map
        // is read when the sync asks, so a test changes an answer by editing it before run(). An
        // unknown key gives null.
        if (!hooks.ajuste)
            hooks.ajuste = [this](std::string_view k) {
                auto it = settings.find(std::string(k));
                return it == settings.end() ? json(nullptr) : json(it->second);
            };
        // The result and the hooks are captured by value, so the runner keeps its own copies after
        // run() has returned. Only the fixture is reached through this.
        app::set_sync_runner([=, this](const app::SyncRequest& req) {
            app::finish_sync(done, req, "Boda Ana", xml(), report(), hooks);
        });
        app::SyncRequest req;
        req.fps = std::move(fps);
        req.name = "Boda Ana";
        // A refused start would leave the status of an earlier sync to be read below, so the start
        // itself is checked.
        EXPECT_TRUE(app::start_sync(req));
        wait_idle();
        return {app::sync_status(), app::last_sync()};
    }

    // The three paths are worked out from out at each call, so pointing out at another folder
    // moves them together.
    fs::path xml() const { return out / "Boda Ana - Brisvane.xml"; }
    fs::path fcpxml() const { return out / "Boda Ana - Brisvane.fcpxml"; }
    fs::path report() const { return out / "Boda Ana - Brisvane - informe.csv"; }

    // Must stay declared before out, which is initialised from its path.
    base::TempDir td{"bv_runner_"};
    fs::path out = td.path();  // the outputs set lives as long as the process: one folder per run
    std::map<std::string, bool> settings = {{"crear_fcpxml", true}, {"abrir_al_terminar", false}};
};

// A given name is trimmed and its ':' and '?' become '-'. Without a name the last part of the
// folder is used, trailing slashes ignored; a folder that yields no usable part, such as "/" or
// "..", gives "Boda".
TEST(SyncRunnerNames, SequenceNameAndDriftFolder) {
    struct Case {
        const char* name;
        const char* folder;
        const char* want;
    } cases[] = {
        {"Boda Ana", "/m/x", "Boda Ana"},
        {"  Ana: Luis?  ", "/m/x", "Ana- Luis-"},
        {"", "/media/Boda Ana", "Boda Ana"},
        {"", "/media/Boda Ana///", "Boda Ana"},
        {"", "/", "Boda"},
        {"", "", "Boda"},
        {"", "/media/..", "Boda"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::sequence_name(c.name, c.folder), c.want) << c.folder;
    EXPECT_EQ(app::drift_folder("/r/Boda - Brisvane.xml", "Boda"),
              fs::path("/r/Boda - audio corregido Brisvane"));
}

// An optional value that is not set leaves its key out instead of writing null. Comparing the
// dumped text also fixes the order of the keys and the form of the numbers, such as 600.0.
TEST(SyncRunnerNames, DriftRecordShapes) {
    engine::DriftRecord down{"ZOOM1.wav", -52.5, false, 3.25, 600.0, std::nullopt};
    engine::DriftRecord fixed{"ZOOM2.wav", 120.0, true, std::nullopt, std::nullopt, "/r/c.wav"};
    engine::DriftRecord bare{"ZOOM3.wav", 20.0, true, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(base::dumps(app::drift_record(down)),
              R"({"name": "ZOOM1.wav", "ppm": -52.5, "corrected": false, "err_ppm": 3.25, "tramo_s": 600.0})");
    EXPECT_EQ(base::dumps(app::drift_record(fixed)),
              R"({"name": "ZOOM2.wav", "ppm": 120.0, "corrected": true, "file": "/r/c.wav"})");
    EXPECT_EQ(base::dumps(app::drift_record(bare)),
              R"({"name": "ZOOM3.wav", "ppm": 20.0, "corrected": true})");
}

TEST_F(SyncRunner, SuccessPublishesTimelinesRecordLastAndOutputs) {
    const fs::path copy = td.path() / "ZOOM0001 corregido.wav";
    base::write_file(copy, "x");
    // Only the first drift record names a real copy, which must end up among the outputs. The
    // second is a measured but uncorrected recorder with an error and a stretch.
    app::FinishedSync done{wedding(), {"Aviso uno"},
                           {{"ZOOM0001.wav", 80.0, true, std::nullopt, std::nullopt, copy.string()},
                            {"ZOOM9.wav", 9.0, false, 1.0, 50.0, std::nullopt},
                            {"ZOOM8.wav", 9.0, true, std::nullopt, std::nullopt, ""}}};
    Ended r = run(done, "29.97");

    EXPECT_EQ(r.status["running"], false);
    EXPECT_EQ(r.status["error"], nullptr);
    EXPECT_EQ(r.status["progress"], 1.0);
    EXPECT_EQ(r.status["message"], "Hecho. XML guardado en " + td.path().string());
    for (const fs::path& p : {xml(), fcpxml(), report()}) EXPECT_TRUE(fs::is_regular_file(p)) << p;

    const json& res = r.status["result"];
    // The keys are compared as an ordered list, so adding, dropping or moving a field in the
    // record fails here.
    std::vector<std::string> keys;
    for (auto it = res.begin(); it != res.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"folder", "xml", "xml_name", "fcpxml_name", "seq_name",
                                              "clips", "lanes", "length", "fps", "video_tracks",
                                              "audio_tracks", "warnings", "drift", "unsynced_start"}));
    EXPECT_EQ(res["folder"], "/media/boda");
    EXPECT_EQ(res["xml"], xml().string());
    EXPECT_EQ(res["xml_name"], "Boda Ana - Brisvane.xml");
    EXPECT_EQ(res["fcpxml_name"], "Boda Ana - Brisvane.fcpxml");
    EXPECT_EQ(res["seq_name"], "Boda Ana (Brisvane)");
    // The record shows the rate with a decimal comma, while the last sync below keeps the text of
    // the request, "29.97".
    EXPECT_EQ(res["fps"], "29,97");
    EXPECT_EQ(res["warnings"], json::array({"Aviso uno"}));
    EXPECT_EQ(res["drift"].size(), 3u);
    EXPECT_EQ(res["drift"][1]["err_ppm"], 1.0);
    EXPECT_EQ(res["unsynced_start"], 41.0);
    // Lower bounds only, so the test does not fix how the writer spreads clips over tracks.
    EXPECT_GE(res["video_tracks"].get<int>(), 2);
    EXPECT_GE(res["audio_tracks"].get<int>(), 2);
    EXPECT_GE(res["lanes"].size(), 3u);
    EXPECT_EQ(res["lanes"][0][0].is_string(), true);

    // Starts, durations and the length are the written timeline's frames at 30000/1001.
    const double real = 30000.0 / 1001.0;
    // The record is checked against the XML read back from disk, not against the input positions,
    // because the writer moves clips to whole frames. The exact rate matters: with 29.97 instead
    // of 30000/1001, frame 1000 would be about 0.001 off, far beyond the 1e-6 allowed.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(xml().c_str()));
    std::map<std::string, std::pair<long, long>> items;  // clip name -> start, end frames
    // A name found in several clipitems keeps the frames of the last one, so this relies on all
    // clipitems of a clip sharing start and end.
    for (auto x : doc.select_nodes("//clipitem"))
        items[x.node().child_value("name")] = {std::stol(x.node().child_value("start")),
                                               std::stol(x.node().child_value("end"))};
    EXPECT_NEAR(res["length"].get<double>() * real,
                     std::stod(doc.select_node("/xmeml/sequence/duration").node().child_value()), 1e-6);
    // Confidence is rounded to a whole number with ties going to the even side: 2.5 gives 2, 3.5
    // gives 4, 12.49 gives 12. A002.mov has no confidence and gets 0.
    const std::vector<std::tuple<std::string, bool, bool, int, bool, bool>> want = {
        // name, synced, approx, conf, video, corrected
        {"A001.mov", true, false, 2, true, false},
        {"B001.mov", true, false, 4, true, false},
        {"ZOOM0001.wav", true, false, 12, false, true},
        {"A002.mov", false, true, 0, true, false},
    };
    ASSERT_EQ(res["clips"].size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const json& c = res["clips"][i];
        const auto& [name, synced, approx, conf, video, corrected] = want[i];
        EXPECT_EQ(c["id"], static_cast<int>(i));
        EXPECT_EQ(c["name"], name);
        EXPECT_EQ(c["synced"], synced) << name;
        EXPECT_EQ(c["approx"], approx) << name;
        EXPECT_EQ(c["conf"], conf) << name;
        EXPECT_TRUE(c["conf"].is_number_integer());
        EXPECT_EQ(c["video"], video) << name;
        EXPECT_EQ(c["audio"], name != "B001.mov") << name;
        EXPECT_EQ(c["corrected"], corrected) << name;
        // Has to stop the test here: items[name] on a missing name would insert frames 0 and 0 and
        // compare against those.
        ASSERT_TRUE(items.count(name)) << name;
        EXPECT_NEAR(c["start"].get<double>() * real, items[name].first, 1e-6) << name;
        EXPECT_NEAR((c["start"].get<double>() + c["duration"].get<double>()) * real, items[name].second, 1e-6)
            << name;
    }
    std::vector<std::string> ckeys;
    for (auto it = res["clips"][0].begin(); it != res["clips"][0].end(); ++it) ckeys.push_back(it.key());
    EXPECT_EQ(ckeys, (std::vector<std::string>{"id", "name", "rel", "start", "video", "audio", "group",
                                               "path", "corrected", "duration", "synced", "approx", "conf"}));

    ASSERT_TRUE(r.last);
    // Compares pointers: the last sync holds the very job that was passed in, not a copy.
    EXPECT_EQ(r.last->job.get(), done.job.get());
    EXPECT_EQ(r.last->fps, "29.97");
    EXPECT_EQ(r.last->name, "Boda Ana");
    EXPECT_EQ(r.last->xml, xml().string());
    EXPECT_EQ(r.last->fcp, fcpxml().string());
    EXPECT_EQ(r.last->dir, td.path().string());

    for (const fs::path& p : {xml(), fcpxml(), report(), copy}) EXPECT_TRUE(app::is_output(p.string())) << p;
    EXPECT_FALSE(app::is_output(""));
}

// The FCPXML and the report may be missing without failing the sync; the XML is required in each
// case. A file that was not written must be absent from the outputs set as well as from the disk.
TEST_F(SyncRunner, OptionalOutputsAndTheirFailures) {
    struct Case {
        const char* what;
        bool crear_fcpxml;
        bool block_fcpxml;  // a folder takes the FCPXML's name
        bool block_report;  // a folder takes the report's name
    } cases[] = {
        {"no FCPXML wanted", false, false, false},
        {"FCPXML cannot be written", true, true, false},
        {"report cannot be written", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for each case keeps the outputs registered by an earlier case from answering
        // for this one.
        out = td.path() / c.what;
        fs::create_directories(out);
        // The inner folder makes the blocking one non-empty, so it can neither be replaced by a
        // rename nor removed by a plain delete.
        if (c.block_fcpxml) fs::create_directories(fcpxml() / "x");
        if (c.block_report) fs::create_directories(report() / "x");
        settings["crear_fcpxml"] = c.crear_fcpxml;
        Ended r = run({wedding(), {}, {}});
        ASSERT_EQ(r.status["error"], nullptr);
        EXPECT_EQ(r.status["progress"], 1.0);
        const bool fcp = c.crear_fcpxml && !c.block_fcpxml;
        EXPECT_EQ(r.status["result"]["fcpxml_name"], fcp ? "Boda Ana - Brisvane.fcpxml" : "");
        EXPECT_EQ(r.last->fcp.has_value(), fcp);
        EXPECT_EQ(fs::is_regular_file(fcpxml()), fcp);
        EXPECT_EQ(app::is_output(fcpxml().string()), fcp);
        EXPECT_EQ(app::is_output(report().string()), !c.block_report);
        EXPECT_TRUE(app::is_output(xml().string()));
        // With no drift records the key is still there, as an empty list.
        EXPECT_EQ(r.status["result"]["drift"], json::array());
    }
}

TEST_F(SyncRunner, TimelineFailureFailsTheSyncAndKeepsTheLastOne) {
    // A good sync first, so that there is a last sync the failed one could wrongly replace.
    Ended first = run({wedding(), {}, {}});
    ASSERT_EQ(first.status["error"], nullptr);
    const fs::path other = td.path() / "otra.xml";

    // A frame-rate choice that is no number makes the timeline writer refuse.
    app::set_sync_runner([&](const app::SyncRequest& req) {
        // This runner bypasses run() to use other paths and its own hooks: every setting answers
        // true and there is no reveal hook.
        app::finish_sync({wedding(), {}, {}}, req, "Otra", other, td.path() / "otra.csv",
                         {[](std::string_view) { return json(true); }, nullptr});
    });
    app::SyncRequest req;
    req.fps = "rápido";
    ASSERT_TRUE(app::start_sync(req));
    wait_idle();
    json s = app::sync_status();
    EXPECT_EQ(s["message"], "Algo ha fallado.");
    EXPECT_TRUE(s["error"].is_string());
    EXPECT_EQ(s["result"], nullptr);
    // Equality of shared pointers: the last sync is still the same object as before the failure.
    EXPECT_EQ(app::last_sync(), first.last);
    EXPECT_FALSE(app::is_output(other.string()));
}

TEST_F(SyncRunner, ResultIsShownInTheFileManagerOnceTheSlotIsIdle) {
    // Both flags start as true, the value the test rejects, so they pass only if the hook really
    // saw an idle slot.
    struct Seen {
        std::string path;
        bool slot_running = true;
        json status_running = true;
    };
    for (bool abrir : {false, true}) {
        auto seen = std::make_shared<Seen>();
        std::atomic<int> calls{0};
        settings["abrir_al_terminar"] = abrir;
        app::FinishHooks hooks;
        // The counter goes up last: once the waiting loop sees it change, the fields of seen have
        // been written and can be read from this thread.
        hooks.reveal = [seen, &calls](const std::string& p) {
            seen->path = p;
            seen->slot_running = app::sync_running();
            seen->status_running = app::sync_status()["running"];
            ++calls;
        };
        Ended r = run({wedding(), {}, {}}, "auto", hooks);
        ASSERT_EQ(r.status["error"], nullptr);
        // The reveal step comes after the slot is freed, so run() can return before it. The wait
        // is at least 2 s (400 × 5 ms) at most before giving up, and is skipped when no call is
        // expected.
        for (int i = 0; i < 400 && calls.load() == 0 && abrir; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(calls.load(), abrir ? 1 : 0);
        if (!abrir) continue;
        EXPECT_EQ(seen->path, xml().string());
        EXPECT_FALSE(seen->slot_running);
        EXPECT_EQ(seen->status_running, false);
    }

    // A file manager that fails changes nothing of the finished sync.
    settings["abrir_al_terminar"] = true;
    // The hook throws on purpose; the status must still show a finished sync with no error.
    app::FinishHooks failing;
    failing.reveal = [](const std::string&) { throw std::runtime_error("sin gestor de archivos"); };
    Ended r = run({wedding(), {}, {}}, "auto", failing);
    EXPECT_EQ(r.status["error"], nullptr);
    EXPECT_EQ(r.status["progress"], 1.0);
}

}  // namespace
