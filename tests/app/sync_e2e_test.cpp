// A whole synchronisation through the real program: a generated event of a camera and a sound
// recorder, started over the local API, ending in the timelines, the report, the page's result
// record and output files the page can stream; and one sync at a time under a burst of starts.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "engine/fixtures.h"
#include "engine/sync_signals.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using base::json;
using testsupport::Answer;
using testsupport::Headers;
using testsupport::ProgramRun;
using namespace std::chrono_literals;

const std::string TOKEN = "token-de-sincronizacion";
constexpr int GEN_RATE = 16000;

// One recording of the event's sound from t0 for dur seconds as raw float32 at GEN_RATE.
fs::path take(const fs::path& dir, const synctest::Event& ev, const std::string& stem, double t0, double dur,
              double gain, double noise, uint64_t seed) {
    std::vector<float> x = ev.render(t0, dur, GEN_RATE);
    synctest::degrade(x, gain, noise, seed);
    const fs::path p = dir / (stem + ".f32");
    fixtures::write_f32(p, x);
    return p;
}

std::vector<std::string> raw_input(const fs::path& f32) {
    return {"-f", "f32le", "-ar", std::to_string(GEN_RATE), "-ac", "1", "-i", f32.string()};
}

struct Event {
    fs::path camera1, camera2, recorder;  // camera clips start 3 s and 24 s after the recorder
};

// A wedding of two groups: a camera with two clips and a sound recorder.
Event make_event(const fs::path& dir) {
    const synctest::Event ev(7, 60.0);
    const fs::path work = dir / "work";
    fs::create_directories(work);
    fs::create_directories(dir / "Cámara");
    fs::create_directories(dir / "Grabadora");
    Event e{dir / "Cámara" / "C0001.MP4", dir / "Cámara" / "C0002.MP4", dir / "Grabadora" / "ZOOM0001.WAV"};

    const fs::path rec = take(work, ev, "rec", 2.0, 50.0, 0.8, 0.003, 1);
    auto args = raw_input(rec);
    args.insert(args.end(), {"-ar", "48000", "-c:a", "pcm_s24le", e.recorder.string()});
    fixtures::run_ffmpeg(args);

    struct Cam {
        fs::path out;
        double t0, dur;
        uint64_t seed;
    } cams[] = {{e.camera1, 5.0, 18.0, 2}, {e.camera2, 26.0, 20.0, 3}};
    for (const Cam& c : cams) {
        const fs::path s = take(work, ev, c.out.stem().string(), c.t0, c.dur, 0.4, 0.02, c.seed);
        std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=" + base::repr(c.dur)};
        const auto in = raw_input(s);
        a.insert(a.end(), in.begin(), in.end());
        a.insert(a.end(), {"-af", "highpass=f=150", "-ar", "48000", "-ac", "2", "-c:a", "aac", "-b:a", "128k",
                           "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", c.out.string()});
        fixtures::run_ffmpeg(a);
    }
    fs::remove_all(work);
    return e;
}

class SyncE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (fixtures::ffmpeg().empty()) return;
        dir_ = new fixtures::TempFolder();
        event_ = make_event(dir_->path());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!dir_) GTEST_SKIP() << "ffmpeg missing";
        port_ = testsupport::free_port_run(1);
        ASSERT_GT(port_, 0);
        run_ = std::make_unique<ProgramRun>(std::vector<std::string>{"--no-browser"},
                                            std::map<std::string, std::string>{{"DRAVENEL_PORT", std::to_string(port_)},
                                                                               {"DRAVENEL_TOKEN", TOKEN}});
        ASSERT_EQ(run_->port_from_log(), port_) << run_->output();
    }

    Headers headers(bool post) const {
        Headers h = {{"Host", "127.0.0.1:" + std::to_string(port_)}, {"X-DV-Token", TOKEN}};
        if (post) h.emplace_back("Content-Type", "application/json");
        return h;
    }
    Answer post(const std::string& path, const json& body) const {
        return testsupport::request(static_cast<uint16_t>(port_), "POST", path, headers(true), base::dumps(body));
    }
    json status() const {
        Answer a = testsupport::request(static_cast<uint16_t>(port_), "GET", "/api/status", headers(false));
        return a.got ? base::loads(a.body) : json();
    }
    // Polls the status until the sync has ended (at most a few minutes on a slow machine).
    json wait_end() const {
        json s = status();
        for (int i = 0; i < 3000 && s.value("running", true); ++i) {
            std::this_thread::sleep_for(100ms);
            s = status();
        }
        return s;
    }
    json start_body(const fs::path& destino) const {
        json groups = json::array();
        groups.push_back({{"name", "Cámara"}, {"paths", {event_.camera1.string(), event_.camera2.string()}}});
        groups.push_back({{"name", "Grabadora"}, {"paths", {event_.recorder.string()}}});
        return {{"groups", groups}, {"fps", "auto"}, {"name", "Boda Ana"}, {"drift", true}, {"destino", destino.string()}};
    }

    static inline fixtures::TempFolder* dir_ = nullptr;
    static inline Event event_;
    int port_ = 0;
    std::unique_ptr<ProgramRun> run_;
};

TEST_F(SyncE2E, StartEndsWithTimelinesReportAndStreamableOutputs) {
    const fs::path out = run_->home() / "Entregas";
    fs::create_directories(out);
    Answer a = post("/api/start", start_body(out));
    ASSERT_EQ(a.status, 200) << a.body;
    json s = wait_end();
    ASSERT_EQ(s["running"], false) << s.dump();
    ASSERT_EQ(s["error"], nullptr) << s.dump() << run_->log();
    EXPECT_EQ(s["message"], "Hecho. XML guardado en " + out.string());
    EXPECT_EQ(s["progress"], 1.0);

    const fs::path xml = out / "Boda Ana - Brisvane.xml";
    const fs::path fcpxml = out / "Boda Ana - Brisvane.fcpxml";
    const fs::path report = out / "Boda Ana - Brisvane - informe.csv";
    for (const fs::path& p : {xml, fcpxml, report}) EXPECT_TRUE(fs::is_regular_file(p)) << p;

    const json& r = s["result"];
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"folder", "xml", "xml_name", "fcpxml_name", "seq_name", "clips",
                                              "lanes", "length", "fps", "video_tracks", "audio_tracks", "warnings",
                                              "drift", "unsynced_start"}));
    EXPECT_EQ(r["xml"], xml.string());
    EXPECT_EQ(r["xml_name"], "Boda Ana - Brisvane.xml");
    EXPECT_EQ(r["fcpxml_name"], "Boda Ana - Brisvane.fcpxml");
    EXPECT_EQ(r["seq_name"], "Boda Ana (Brisvane)");
    EXPECT_EQ(r["fps"], "25");
    EXPECT_EQ(r["unsynced_start"], nullptr);

    // Every clip is placed by its sound, at the offsets the event was made with.
    std::map<std::string, json> clips;
    for (const json& c : r["clips"]) clips[c["name"].get<std::string>()] = c;
    ASSERT_EQ(clips.size(), 3u) << r.dump();
    for (const auto& [name, c] : clips) EXPECT_EQ(c["synced"], true) << name;
    const double rec = clips["ZOOM0001.WAV"]["start"].get<double>();
    EXPECT_NEAR(clips["C0001.MP4"]["start"].get<double>() - rec, 3.0, 0.041);
    EXPECT_NEAR(clips["C0002.MP4"]["start"].get<double>() - rec, 24.0, 0.041);
    EXPECT_EQ(clips["C0001.MP4"]["group"], "Cámara");
    EXPECT_EQ(clips["ZOOM0001.WAV"]["group"], "Grabadora");

    // The outputs stream to the page; other files do not.
    for (const fs::path& p : {xml, fcpxml, report}) {
        Answer f = testsupport::request(static_cast<uint16_t>(port_), "GET",
                                        "/api/archivo?t=" + TOKEN + "&ruta=" + testsupport::url_quote(p.string()),
                                        {{"Host", "127.0.0.1"}});
        EXPECT_EQ(f.status, 200) << p;
        EXPECT_EQ(f.body, base::read_file(p)) << p;
    }
    Answer f = testsupport::request(static_cast<uint16_t>(port_), "GET",
                                    "/api/archivo?t=" + TOKEN + "&ruta=" + testsupport::url_quote(event_.recorder.string()),
                                    {{"Host", "127.0.0.1"}});
    EXPECT_EQ(f.status, 404);

    // The FCPXML is valid against the format's DTD, when the reference folder has it.
    const char* env = std::getenv("BV_REFERENCE_DIR");
    const std::string dtd = std::string(env && *env ? env : BV_REFERENCE_DIR) + "/FCPXMLv1_9.dtd";
    if (base::which("xmllint").empty() || !fs::exists(dtd)) GTEST_SKIP() << "no xmllint or no DTD";
    base::RunOptions opt;
    opt.timeout_s = 60;
    base::RunResult v = base::run({"xmllint", "--noout", "--dtdvalid", dtd, fcpxml.string()}, opt);
    EXPECT_TRUE(v.ok()) << v.err;
    v = base::run({"xmllint", "--noout", xml.string()}, opt);
    EXPECT_TRUE(v.ok()) << v.err;
}

TEST_F(SyncE2E, OneSyncAtATime) {
    const json body = start_body(run_->home());
    std::vector<int> statuses(20, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < 20) std::this_thread::yield();
            statuses[static_cast<size_t>(i)] = post("/api/start", body).status;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 19);

    // Once that sync has ended, the slot takes a new one.
    json s = wait_end();
    EXPECT_EQ(s["running"], false);
    EXPECT_EQ(post("/api/start", body).status, 200);
    wait_end();
}

}  // namespace
