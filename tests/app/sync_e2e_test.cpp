// A whole synchronisation through the real program: a generated event of a camera and a sound
// recorder whose clock runs fast, started over the local API, ending in the timelines, the report,
// the page's result record, the recorder's corrected copy and output files the page can stream;
// and one sync at a time under a burst of starts.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "engine/fixtures.h"
#include "engine/sync_signals.h"
#include "event_media.h"
#include "program_media.h"

namespace {

namespace fs = std::filesystem;
using base::json;
using testsupport::Answer;
using namespace std::chrono_literals;

const std::string TOKEN = "token-de-sincronizacion";
// The recorder's clock runs this much fast: 48024 samples in each second of 48000, a factor the
// corrected copy can apply exactly, so the applied correction is the truth.
constexpr double REC_PPM = 500.0;

using testsupport::take;

struct Event {
    fs::path camera1, camera2, recorder;  // camera clips start 3 s and 198 s after the recorder
};

// A wedding of two groups: a camera with two clips and a sound recorder of a bit over five
// minutes, long enough for its clock to be measured against the cameras and corrected.
Event make_event(const fs::path& dir) {
    const synctest::Event ev(7, 320.0);
    const fs::path work = dir / "work";
    fs::create_directories(work);
    fs::create_directories(dir / "Cámara");
    fs::create_directories(dir / "Grabadora");
    Event e{dir / "Cámara" / "C0001.MP4", dir / "Cámara" / "C0002.MP4", dir / "Grabadora" / "ZOOM0001.WAV"};

    testsupport::recorder_file(take(work, ev, "rec", 2.0, 310.0, 0.8, 0.003, 1, REC_PPM), e.recorder);

    struct Cam {
        fs::path out;
        double t0, dur;
        uint64_t seed;
    } cams[] = {{e.camera1, 5.0, 90.0, 2}, {e.camera2, 200.0, 90.0, 3}};
    for (const Cam& c : cams)
        testsupport::camera_clip(take(work, ev, c.out.stem().string(), c.t0, c.dur, 0.4, 0.02, c.seed), c.dur, c.out);
    fs::remove_all(work);
    return e;
}

class SyncE2E : public testsupport::ProgramMediaTest<Event, make_event> {
protected:
    SyncE2E() : ProgramMediaTest(TOKEN) {}
    void SetUp() override {
        start_on_media();
    }

    // Polls the status until the sync has ended (at most a few minutes on a slow machine).
    json wait_end() const { return poll("/api/status", 3000, 100ms); }
    json start_body(const fs::path& destino) const {
        json groups = json::array();
        groups.push_back({{"name", "Cámara"}, {"paths", {media_.camera1.string(), media_.camera2.string()}}});
        groups.push_back({{"name", "Grabadora"}, {"paths", {media_.recorder.string()}}});
        return {{"groups", groups}, {"fps", "auto"}, {"name", "Boda Ana"}, {"drift", true}, {"destino", destino.string()}};
    }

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

    // The recorder's clock was measured against the cameras and the recorder replaced by a
    // corrected copy in the folder beside the timelines; the original is left as it was.
    const fs::path copy = out / "Boda Ana - audio corregido Brisvane" / "ZOOM0001 - corregido Brisvane.wav";
    ASSERT_EQ(r["drift"].size(), 1u) << r["drift"].dump();
    const json& d = r["drift"][0];
    EXPECT_EQ(d["name"], "ZOOM0001.WAV");
    EXPECT_EQ(d["corrected"], true) << d.dump();
    EXPECT_NEAR(d["ppm"].get<double>(), REC_PPM, 3.0) << d.dump();
    EXPECT_EQ(d.value("file", std::string()), copy.string()) << d.dump();
    EXPECT_TRUE(fs::is_regular_file(copy)) << copy;
    EXPECT_TRUE(fs::is_regular_file(media_.recorder));
    const bool warned = std::any_of(r["warnings"].begin(), r["warnings"].end(), [](const json& w) {
        return w.is_string() && w.get<std::string>().rfind("ZOOM0001.WAV se adelanta ", 0) == 0;
    });
    EXPECT_TRUE(warned) << r["warnings"].dump();

    // Every clip is placed by its sound, at the offsets the event was made with: the later camera
    // clip lands right only on the corrected recorder (the clock's error there is some 100 ms).
    std::map<std::string, json> clips;
    for (const json& c : r["clips"]) clips[c["name"].get<std::string>()] = c;
    ASSERT_EQ(clips.size(), 3u) << r.dump();
    for (const auto& [name, c] : clips) EXPECT_EQ(c["synced"], true) << name;
    const std::string rec_name = copy.filename().string();
    ASSERT_EQ(clips.count(rec_name), 1u) << r["clips"].dump();
    EXPECT_EQ(clips[rec_name]["corrected"], true);
    EXPECT_EQ(clips[rec_name]["path"], copy.string());
    EXPECT_EQ(clips[rec_name]["group"], "Grabadora");
    EXPECT_EQ(clips["C0001.MP4"]["corrected"], false);
    EXPECT_EQ(clips["C0001.MP4"]["group"], "Cámara");
    const double rec = clips[rec_name]["start"].get<double>();
    EXPECT_NEAR(clips["C0001.MP4"]["start"].get<double>() - rec, 3.0, 0.041);
    EXPECT_NEAR(clips["C0002.MP4"]["start"].get<double>() - rec, 198.0, 0.041);

    // The outputs, the corrected copy among them, stream to the page; other files do not.
    for (const fs::path& p : {xml, fcpxml, report, copy}) {
        Answer f = archivo(p);
        EXPECT_EQ(f.status, 200) << p;
        EXPECT_TRUE(f.body == base::read_file(p)) << p << ": " << f.body.size() << " bytes streamed";
    }
    Answer f = archivo(media_.recorder);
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

// A results folder on a small disk that is full: the sync ends with the user's sentence, every
// file under a final name there is whole (the earlier timeline and report as they were), nothing
// partial is left, and the sources are byte for byte as before.
TEST_F(SyncE2E, FullDiskFailsInWordsAndLeavesNoBrokenFile) {
    const fs::path disk = run_->home() / "disco";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=20m") != 0)
        GTEST_SKIP() << "a 20 MiB tmpfs cannot be mounted here: " << std::strerror(errno);
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{disk};

    const fs::path out = disk / "Entregas";
    fs::create_directories(out);
    const fs::path xml = out / "Boda Ana - Brisvane.xml", report = out / "Boda Ana - Brisvane - informe.csv";
    base::write_file(xml, "timeline anterior");
    base::write_file(report, "informe anterior");
    std::map<fs::path, std::string> sums;
    for (const fs::path& p : {media_.camera1, media_.camera2, media_.recorder})
        sums[p] = base::sha256_hex(base::read_file(p));
    // Filled up but for one page: the timeline starts to be written and the disk runs out.
    {
        std::ofstream fill(disk / "relleno", std::ios::binary);
        const std::string block(4096, '\0');
        while (base::free_space(disk) > 4096 && fill.write(block.data(), block.size())) fill.flush();
    }

    Answer a = post("/api/start", start_body(out));
    ASSERT_EQ(a.status, 200) << a.body;
    json s = wait_end();
    ASSERT_EQ(s["running"], false) << s.dump();
    EXPECT_EQ(s["message"], "Algo ha fallado.");
    EXPECT_EQ(s["error"], "No he podido escribir «" + xml.string() + "»: no queda espacio en el disco.") << s.dump();
    EXPECT_EQ(base::read_file(xml), "timeline anterior");
    EXPECT_EQ(base::read_file(report), "informe anterior");
    for (const auto& e : fs::recursive_directory_iterator(disk)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".parcial"), std::string::npos) << e.path();
        if (e.is_regular_file()) {
            EXPECT_GT(e.file_size(), 0u) << e.path();
        }
    }
    for (const auto& [p, sum] : sums) EXPECT_EQ(base::sha256_hex(base::read_file(p)), sum) << p;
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
