// The mix editor's endpoints: waveform windows of this run's outputs and the mix export job.
#include "app/mezcla_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/jobs.h"
#include "audio/arrays.h"
#include "audio/wav.h"
#include "base/files.h"
#include "base/json.h"
#include "test_support.h"

namespace {

using app::json;
using testsupport::Answer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Posts JSON to the waveform and export endpoints through the in-memory server helper and checks
// statuses, error sentences and job results. The fixture writes two one-second stereo stems into a
// temporary folder and configures the API with this token. A path is refused until
// app::add_outputs has registered it, so the point where a test registers its stems divides the
// refusals from the successes. An export runs as a background job: the test posts it, polls the
// tool status until it stops running, and only then reads the result.
const std::string TOKEN = "tok-mezcla";

class MezclaApi : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::make_temp_dir("bv_mezcla_api_");
        app::configure_api({TOKEN, "code", dir_.string()});
        voces_ = (dir_ / "Boda - voces Brisvane.wav").string();
        musica_ = (dir_ / "Boda - música Brisvane.wav").string();
        // WaveformWindows expects this 0.3 as its first peak, so the two values have to change
        // together.
        stem(voces_, 0.3f);
        stem(musica_, 0.2f);
    }
    void TearDown() override {
        // The body can leave early on a failed ASSERT with an export still running; the folder
        // must not vanish while that job reads stems and writes files in it.
        wait_tool();
        fs::remove_all(dir_);
    }
    static void stem(const std::string& path, float amp) {
        std::vector<float> x(48000 * 2);
        // i / 2 is the frame index, so both channels get the same value. The sign flips every 50
        // frames, a 480 Hz square wave whose magnitude is amp at each sample, which makes the peak
        // of a window predictable. 96000 floats are 48000 frames, hence the duration of 1.0 s
        // checked below.
        for (size_t i = 0; i < x.size(); ++i) x[i] = (i / 2) % 100 < 50 ? amp : -amp;
        audio::WavNuevo w(path, 48000, 2);
        w.escribir(audio::Samples::interleaved(x, 2));
        w.terminar();
    }
    static Answer post(const std::string& target, const json& body) {
        return testsupport::serve_in_memory("POST", target, testsupport::page_headers("127.0.0.1", TOKEN, true),
                                            base::dumps(body));
    }
    static json wait_tool() {
        json s = app::tool_status();
        // Gives up after 4000 naps of 5 ms, about 20 s, and then returns a record that still says
        // running, so callers have to check the result themselves.
        for (int i = 0; i < 4000 && s["running"].get<bool>(); ++i) {
            std::this_thread::sleep_for(5ms);
            s = app::tool_status();
        }
        return s;
    }
    fs::path dir_;
    std::string voces_, musica_;
};

TEST_F(MezclaApi, WaveformWindows) {
    // Not written in this run: no waveform, whatever exists on disk.
    Answer a = post("/api/mezcla/onda", {{"ruta", voces_}});
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, testsupport::NOT_FOUND);
    // The second path is registered but never written: registration alone does not earn a
    // waveform, the file must exist too.
    app::add_outputs({voces_, (dir_ / "gone.wav").string()});
    EXPECT_EQ(post("/api/mezcla/onda", {{"ruta", (dir_ / "gone.wav").string()}}).status, 404);
    EXPECT_EQ(post("/api/mezcla/onda", json::object()).status, 404);

    Answer ok = post("/api/mezcla/onda", {{"ruta", voces_}, {"n", "5"}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    json r = base::loads(ok.body);
    EXPECT_EQ(r["dur"].get<double>(), 1.0);
    // Asking for 5 points gives 10, while 20.9 gives 20 just below: a small n is raised, not
    // doubled, and a fraction is dropped. Numbers may arrive as JSON numbers or as text.
    EXPECT_EQ(r["picos"].size(), 10u);
    EXPECT_NEAR(r["picos"][0].get<double>(), 0.3, 1e-4);
    EXPECT_EQ(base::loads(post("/api/mezcla/onda", {{"ruta", voces_}, {"desde", "0.5"}, {"hasta", 0.6}, {"n", 20.9}}).body)["picos"].size(),
              20u);

    // Text that is no number, null and an array are refused, and so is "2.5" as text for n,
    // although the bare number 20.9 was accepted above.
    struct Bad { json body; } bad[] = {
        {{{"ruta", voces_}, {"desde", "x"}}},
        {{{"ruta", voces_}, {"hasta", nullptr}}},
        {{{"ruta", voces_}, {"n", "2.5"}}},
        {{{"ruta", voces_}, {"n", json::array()}}},
    };
    for (const Bad& b : bad) {
        Answer x = post("/api/mezcla/onda", b.body);
        EXPECT_EQ(x.status, 400) << b.body.dump();
        EXPECT_FALSE(base::loads(x.body)["error"].get<std::string>().empty());
    }
}

// A stem that is no WAV the editor can draw is bad input: 400 with the program's sentence, whatever
// is wrong with its bytes.
TEST_F(MezclaApi, ABadWavIsRefusedWithASentence) {
    const std::string whole = base::read_file(voces_);
    std::string sixteen = whole;
    sixteen[34] = 16;  // bits per sample: the bytes no longer fit the header
    std::string not_pcm = whole;
    not_pcm[20] = 3;  // float samples
    // The 30-byte cut ends before the bits-per-sample field at byte 34; the half cut keeps the
    // header whole but leaves fewer samples than it announces.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"ruido.wav", std::string(4000, '\x5a')},
        {"corto.wav", "RIFF\x04\0\0\0WAVEjunk"},
        {"cabecera.wav", whole.substr(0, 30)},
        {"cortado.wav", whole.substr(0, whole.size() / 2)},
        {"16 bits.wav", sixteen},
        {"flotante.wav", not_pcm},
    };
    for (const Case& c : cases) {
        const std::string p = (dir_ / c.name).string();
        base::write_file(p, c.bytes);
        // Without this the answer would be the 404 for unknown paths, and the bytes would never be
        // looked at.
        app::add_outputs({p});
        Answer a = post("/api/mezcla/onda", {{"ruta", p}});
        EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
        EXPECT_EQ(base::loads(a.body)["error"], "el archivo no es un WAV que se pueda leer") << c.name;
    }
}

TEST_F(MezclaApi, ExportJob) {
    const std::string refusal = "No encuentro las pistas separadas. Vuelve a separar el archivo.";
    Answer no = post("/api/mezcla/exportar", {{"voces", voces_}, {"musica", musica_}});
    EXPECT_EQ(no.status, 400);
    EXPECT_EQ(base::loads(no.body)["error"], refusal);
    app::add_outputs({voces_, musica_});
    // One registered stem is not enough: both paths are checked, and the refusal does not say
    // which one failed.
    EXPECT_EQ(base::loads(post("/api/mezcla/exportar", {{"voces", voces_}, {"musica", voces_ + "x"}}).body)["error"], refusal);

    // An unknown mode such as "otro" is accepted and treated as "mezcla". Each turn waits for its
    // job to end before the next one posts.
    for (const char* modo : {"mezcla", "pistas", "otro"}) {
        Answer go = post("/api/mezcla/exportar", {{"voces", voces_}, {"musica", musica_}, {"modo", modo},
                                                  {"estado", {{"m", {{"mute", true}}}}}});
        ASSERT_EQ(go.status, 200) << go.body;
        EXPECT_EQ(app::tool_status()["kind"], "mezcla");
        json s = wait_tool();
        ASSERT_TRUE(s["error"].is_null() || s["error"] == "") << s.dump();
        json res = s["result"];
        EXPECT_EQ(res["modo"], std::string(modo) == "pistas" ? "pistas" : "mezcla");
        EXPECT_EQ(res["segundos"].get<double>(), 1.0);
        for (const auto& p : res["archivos"]) {
            // The job registers its own files as outputs, which is why the waveform request below
            // succeeds without add_outputs.
            EXPECT_TRUE(app::is_output(p.get<std::string>()));
            EXPECT_EQ(fs::path(p.get<std::string>()).parent_path(), dir_);
        }
        // The waveform of a fresh output is served too.
        EXPECT_EQ(post("/api/mezcla/onda", {{"ruta", res["archivos"][0]}}).status, 200);
    }
}

}  // namespace
