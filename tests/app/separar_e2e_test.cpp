// Separation through the real program and the real AI worker (the built worker named by
// BRISVANE_IA_TRABAJADOR, a small seeded voice model in the model cache): two loose files become
// two pairs of tracks in their results folder, reported, streamable, adding up to the source; the
// ratings answer pending then a verdict; a second start while busy is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ai/ai_support.h"
#include "ai/htdemucs.h"
#include "audio/wav.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "engine/fixtures.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using base::json;
using testsupport::Answer;
using namespace std::chrono_literals;

const std::string TOKEN = "token-de-separar";

class SepararE2E : public testsupport::ProgramTest {
protected:
    SepararE2E() : ProgramTest(TOKEN) {}
    void SetUp() override {
        if (fixtures::ffmpeg().empty()) GTEST_SKIP() << "ffmpeg missing";
        dir_ = std::make_unique<fixtures::TempFolder>();
        // The worker named by BRISVANE_IA_TRABAJADOR has no add-on folder: its models come from the user's cache.
        const fs::path modelos = dir_->path() / "cache" / "brisvane-ia";
        fs::create_directories(modelos / "demucs");
        aitest::poner_htdemucs(modelos / "demucs", "04573f0d", aitest::htdemucs_pequena(44100), 5);
        start_program({{"BRISVANE_IA_TRABAJADOR", BV_TRABAJADOR},
                       {"XDG_CACHE_HOME", (dir_->path() / "cache").string()},
                       {"OMP_THREAD_LIMIT", "2"},
                       {"OMP_WAIT_POLICY", "passive"}});
    }
    std::unique_ptr<fixtures::TempFolder> dir_;
};

}  // namespace

TEST_F(SepararE2E, TwoLooseFilesThroughTheWorker) {
    const fs::path sueltos = dir_->path() / "Sueltos";
    fs::create_directories(sueltos);
    const fs::path a = sueltos / "brindis.wav", b = sueltos / "discurso.flac";
    fixtures::run_ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=1.1:r=44100", "-c:a", "pcm_f32le", a.string()});
    fixtures::run_ffmpeg({"-f", "lavfi", "-i", "sine=f=330:d=0.9:r=48000", "-ac", "2", b.string()});
    // The availability check runs at start-up: wait until the program says the AI can run.
    json hola = poll("/api/hello", 600, 50ms, nullptr,
                     [](const json& h) { return h.contains("separacion") && h["separacion"].is_boolean(); });
    ASSERT_EQ(hola["separacion"], true) << hola.dump() << run_->log();

    // Ratings: pending first, then a verdict without its excerpts.
    json v = base::loads(post("/api/separar/valorar", {{"paths", {a.string()}}}).body);
    EXPECT_EQ(v["valoracion"][a.string()], (json{{"nota", "pendiente"}}));

    Answer r = post("/api/audio/separar", {{"items", {{{"path", a.string()}}, {{"path", b.string()}}}}, {"solo_habla", false}});
    ASSERT_EQ(r.status, 200) << r.body;
    Answer ocupado = post("/api/audio/separar", {{"items", {{{"path", a.string()}}}}});
    EXPECT_EQ(ocupado.status, 400);
    json s = poll("/api/tool_status", 6000, 50ms);
    ASSERT_EQ(s["error"], nullptr) << s.dump() << run_->log();
    const json& sep = s["result"]["separados"];
    ASSERT_EQ(sep.size(), 2u) << s.dump();
    EXPECT_FALSE(s["result"].contains("xml"));
    const fs::path carpeta = fs::path(sep[0]["voces"].get<std::string>()).parent_path();
    EXPECT_EQ(carpeta.filename(), "Brisvane - voces y música");
    EXPECT_EQ(sep[0]["nombre_voces"], "brindis - voces Brisvane.wav");
    EXPECT_EQ(sep[1]["nombre_musica"], "discurso - música Brisvane.wav");
    EXPECT_EQ(sep[0]["canales"], 1);
    EXPECT_EQ(sep[1]["canales"], 2);
    // The first file's tracks add up to it (it is already at 44100 Hz).
    const std::vector<float> voz = audio::leer_wav24(sep[0]["voces"], 1)[audio::all_rows()].data;
    const std::vector<float> mus = audio::leer_wav24(sep[0]["musica"], 1)[audio::all_rows()].data;
    const base::RunResult mix = base::run_raw({fixtures::ffmpeg(), "-nostdin", "-v", "error", "-i", a.string(), "-f", "f32le", "-"});
    std::vector<float> x(mix.out.size() / 4);
    std::memcpy(x.data(), mix.out.data(), x.size() * 4);
    ASSERT_EQ(voz.size(), x.size());
    double peor = 0;
    for (size_t i = 0; i < x.size(); ++i) peor = std::max(peor, static_cast<double>(std::fabs(voz[i] + mus[i] - x[i])));
    EXPECT_LE(peor, 2.0 / 8388607);
    // The tracks are outputs of this run: the mix editor's waveform route serves them.
    Answer onda = post("/api/mezcla/onda", {{"ruta", sep[1]["voces"]}, {"n", 10}});
    EXPECT_EQ(onda.status, 200) << onda.body;

    for (int i = 0; i < 600; ++i) {
        v = base::loads(post("/api/separar/valorar", {{"paths", {a.string()}}}).body);
        if (v["valoracion"][a.string()]["nota"] != "pendiente") break;
        std::this_thread::sleep_for(100ms);
    }
    const json nota = v["valoracion"][a.string()];
    EXPECT_TRUE(nota["nota"] == "buena" || nota["nota"] == "regular" || nota["nota"] == "mala") << nota.dump();
    EXPECT_FALSE(nota.contains("trozos"));
}

// A separation cancelled while the worker runs, and one refused for a file without sound: no
// results folder, working file or partial track is left, and the sources stay.
TEST_F(SepararE2E, CancelAndRefusalLeaveNoFolderNorWorkingFiles) {
    const fs::path sueltos = dir_->path() / "Sueltos";
    fs::create_directories(sueltos);
    const fs::path largo = sueltos / "banquete.wav", mudo = sueltos / "mudo.mp4";
    fixtures::run_ffmpeg({"-f", "lavfi", "-i", "anoisesrc=a=0.05:r=44100:d=60", "-ac", "2", largo.string()});
    fixtures::make_video(mudo, 1.0, "25", 64, 48, std::nullopt);
    json hola = poll("/api/hello", 600, 50ms, nullptr,
                     [](const json& h) { return h.contains("separacion") && h["separacion"].is_boolean(); });
    ASSERT_EQ(hola["separacion"], true) << hola.dump() << run_->log();
    const auto tamano = fs::file_size(largo);

    ASSERT_EQ(post("/api/audio/separar", {{"items", {{{"path", largo.string()}}}}}).status, 200);
    poll("/api/tool_status", 3000, 10ms, nullptr,
         [](const json& st) { return !st.value("running", true) || st.value("progress", 0.0) > 0.0; });
    post_ok("/api/tool_cancel", json::object());
    json s = poll("/api/tool_status", 6000, 50ms);
    EXPECT_EQ(s["message"], "Cancelado.") << s.dump() << run_->log();

    ASSERT_EQ(post("/api/audio/separar", {{"items", {{{"path", mudo.string()}}}}}).status, 200);
    s = poll("/api/tool_status", 6000, 50ms);
    EXPECT_EQ(s["message"], "Algo ha fallado.") << s.dump();

    EXPECT_FALSE(fs::exists(sueltos / "Brisvane - voces y música")) << run_->log();
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(sueltos)) entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"banquete.wav", "mudo.mp4"}));
    EXPECT_EQ(fs::file_size(largo), tamano);
}
