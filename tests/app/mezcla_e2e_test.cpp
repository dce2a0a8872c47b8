// The mix editor through the real program: two enhancement outputs of this run as the stems, their
// waveforms, the refusals, and the mix job in both modes with its files streamed back.
#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "engine/fixtures.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using base::json;
using testsupport::Answer;
using namespace std::chrono_literals;

// Runs the mix editor's whole path against the started program. Two generated sounds are refused
// as stems, then passed through the audio job, whose outputs the program does accept. Those
// outputs feed the waveform request and one export per mode, and each exported file is fetched
// back and compared in size with the one on disk. Jobs share one status record, so each is polled
// to its end before the next starts.
const std::string TOKEN = "token-de-mezcla";

class MezclaE2E : public testsupport::ProgramTest {
protected:
    MezclaE2E() : ProgramTest(TOKEN) {}
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the program is not started and the test body does not
        // run.
        if (fixtures::ffmpeg().empty()) GTEST_SKIP() << "ffmpeg missing";
        start_program();
    }
    json wait_tool() const { return poll("/api/tool_status", 6000, 20ms); }
};

TEST_F(MezclaE2E, EnhancementOutputsAsStems) {
    fixtures::TempFolder dir;
    const fs::path voz = dir.path() / "voz.wav", musica = dir.path() / "musica.wav";
    // Both sounds last 3 s at 48 kHz in stereo; the duration check on the first stem relies on it.
    fixtures::run_ffmpeg({"-f", "lavfi", "-i", "sine=f=300:r=48000:d=3", "-af", "volume=0.3", "-ac", "2", voz.string()});
    fixtures::run_ffmpeg({"-f", "lavfi", "-i", "anoisesrc=a=0.1:r=48000:d=3", "-ac", "2", musica.string()});

    // Files of this run only: the sources themselves are refused.
    Answer no = post("/api/mezcla/onda", {{"ruta", voz.string()}});
    EXPECT_EQ(no.status, 404);
    EXPECT_EQ(base::loads(no.body)["error"], "no existe");
    Answer refused = post("/api/mezcla/exportar", {{"voces", voz.string()}, {"musica", musica.string()}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(base::loads(refused.body)["error"], "No encuentro las pistas separadas. Vuelve a separar el archivo.");

    // Two enhancement outputs become the stems.
    Answer a = post("/api/audio/start", {{"items", {{{"path", voz.string()}}, {{"path", musica.string()}}}}, {"realzar", true}});
    ASSERT_EQ(a.status, 200) << a.body;
    json s = wait_tool();
    ASSERT_EQ(s["error"], nullptr) << s.dump();
    std::vector<std::string> stems;
    for (const auto& inf : s["result"]["archivos"]) stems.push_back(inf["archivo"].get<std::string>());
    // Must hold before the indexing below: stems[0] serves as the voices and stems[1] as the
    // music.
    ASSERT_EQ(stems.size(), 2u) << s.dump();

    Answer w = post("/api/mezcla/onda", {{"ruta", stems[0]}, {"n", 50}});
    ASSERT_EQ(w.status, 200) << w.body;
    json onda = base::loads(w.body);
    // One sample at 48 kHz is about 0.00002 s, so this tolerance demands that enhancement keeps
    // the length to the exact sample.
    EXPECT_NEAR(onda["dur"].get<double>(), 3.0, 1e-9);
    EXPECT_EQ(onda["picos"].size(), 50u);
    Answer bad = post("/api/mezcla/onda", {{"ruta", stems[0]}, {"desde", "x"}});
    EXPECT_EQ(bad.status, 400);

    for (const char* modo : {"mezcla", "pistas"}) {
        Answer go = post("/api/mezcla/exportar", {{"voces", stems[0]}, {"musica", stems[1]}, {"modo", modo},
                                                  {"estado", {{"v", {{"db", -3}}}}}});
        ASSERT_EQ(go.status, 200) << go.body;
        EXPECT_EQ(get("/api/tool_status")["kind"], "mezcla");
        json r = wait_tool();
        ASSERT_EQ(r["error"], nullptr) << r.dump();
        EXPECT_EQ(r["kind"], "mezcla");
        EXPECT_EQ(r["result"]["modo"], modo);
        // "mezcla" yields a single mixed file, "pistas" one file for each of the two stems.
        EXPECT_EQ(r["result"]["archivos"].size(), std::string(modo) == "mezcla" ? 1u : 2u);
        for (const auto& p : r["result"]["archivos"]) {
            EXPECT_EQ(fs::path(p.get<std::string>()).parent_path(), fs::path(stems[0]).parent_path());
            Answer f = archivo(p.get<std::string>());
            EXPECT_EQ(f.status, 200);
            // Compares lengths only: a truncated stream is caught, altered bytes of the same
            // length are not.
            EXPECT_EQ(f.body.size(), fs::file_size(p.get<std::string>()));
        }
    }
}

}  // namespace
