// The whole program built with AddressSanitizer and UndefinedBehaviorSanitizer, started the way a
// user starts it (no sanitizer options of its own), syncs a small event: a camera with two clips
// and a sound recorder. Any finding ends the program with a report in its log.
#include <gtest/gtest.h>

#include <map>

#include "app/program_media.h"
#include "app/test_support.h"
#include "engine/fixtures.h"
#include "engine/sync_signals.h"
#include "app/event_media.h"

namespace {

namespace fs = std::filesystem;
using base::json;
using namespace std::chrono_literals;

struct Event {
    fs::path camera1, camera2, recorder;  // the camera's clips start 4 s and 40 s after the recorder
};

Event make_event(const fs::path& dir) {
    const synctest::Event ev(11, 75.0);
    const fs::path work = dir / "work";
    fs::create_directories(work);
    fs::create_directories(dir / "Cámara");
    fs::create_directories(dir / "Grabadora");
    Event e{dir / "Cámara" / "C0001.MP4", dir / "Cámara" / "C0002.MP4", dir / "Grabadora" / "ZOOM0001.WAV"};
    testsupport::recorder_file(testsupport::take(work, ev, "rec", 1.0, 70.0, 0.8, 0.003, 1), e.recorder);
    testsupport::camera_clip(testsupport::take(work, ev, "c1", 5.0, 20.0, 0.4, 0.02, 2), 20.0, e.camera1);
    testsupport::camera_clip(testsupport::take(work, ev, "c2", 41.0, 20.0, 0.4, 0.02, 3), 20.0, e.camera2);
    fs::remove_all(work);
    return e;
}

class ProgramaSanitizado : public testsupport::ProgramMediaTest<Event, make_event> {
protected:
    ProgramaSanitizado() : ProgramMediaTest("token-sanitizado") {}
};

TEST_F(ProgramaSanitizado, StartsAndSyncsAnEventCleanly) {
    start_on_media();
    const fs::path out = run_->home() / "Entregas";
    fs::create_directories(out);
    json groups = json::array();
    groups.push_back({{"name", "Cámara"}, {"paths", {media_.camera1.string(), media_.camera2.string()}}});
    groups.push_back({{"name", "Grabadora"}, {"paths", {media_.recorder.string()}}});
    post_ok("/api/start", {{"groups", groups}, {"fps", "auto"}, {"name", "Boda"}, {"drift", false},
                           {"destino", out.string()}});
    const json s = poll("/api/status", 6000, 100ms);
    EXPECT_EQ(s["message"], "Hecho. XML guardado en " + out.string()) << s.dump() << run_->log();
    EXPECT_TRUE(fs::is_regular_file(out / "Boda - Brisvane.xml"));
    ASSERT_TRUE(s["result"].is_object()) << s.dump();
    std::map<std::string, double> start;
    for (const json& c : s["result"]["clips"]) {
        EXPECT_EQ(c["synced"], true) << c.dump();
        start[c["name"].get<std::string>()] = c["start"].get<double>();
    }
    EXPECT_NEAR(start["C0001.MP4"] - start["ZOOM0001.WAV"], 4.0, 0.041);
    EXPECT_NEAR(start["C0002.MP4"] - start["ZOOM0001.WAV"], 40.0, 0.041);
    // Still serving after the job, and nothing reported on the way.
    EXPECT_TRUE(get("/api/status").is_object());
    const std::string log = run_->log() + run_->output();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

}  // namespace
