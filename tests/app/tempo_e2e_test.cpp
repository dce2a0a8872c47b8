// The tempo tool through the real program: three songs in two folders, files in each song's
// results folder and streamable, the progress messages, a failing second song, a busy slot, a
// cancel, and the sources left as they were.
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "engine/fixtures.h"
#include "test_support.h"
#include "tests/music/support.h"

namespace {

namespace fs = std::filesystem;
using base::json;
using testsupport::Answer;
using namespace std::chrono_literals;

// Drives one running program through four requests: a refused one, a full job, a job that fails
// midway and a cancelled one. The order matters, because each job leaves files that the next steps
// count on and must end before another can start. Hashes of the sources are taken before they are
// used and compared once at the very end, so they cover every job.
const std::string TOKEN = "token-de-tempo";

// The same 44100 goes to the generator and the writer; if they differed, the file's real tempo
// would no longer be `bpm`.
void cancion(const fs::path& p, double bpm, double secs) {
    auto m = music_test::song(bpm, secs, 44100, 7);
    for (auto& v : m) v *= 0.4f;
    music_test::write_wav16(p.string(), m, 44100);
}

class TempoE2E : public testsupport::ProgramTest {
protected:
    TempoE2E() : ProgramTest(TOKEN) {}
    void SetUp() override {
        // Skipping here also keeps the test body from running, so `dir_` and `run_` are never used
        // while null.
        if (fixtures::ffmpeg().empty()) GTEST_SKIP() << "ffmpeg missing";
        dir_ = std::make_unique<fixtures::TempFolder>();
        start_program();
    }
    // Waits for the job to end, with up to 6000 pauses of 20 ms, about two minutes plus the
    // requests. `poll` does not pass on the final record, so `mensajes` holds only what was seen
    // while the job ran.
    json esperar(std::vector<std::string>* mensajes = nullptr, const std::function<void(const json&)>& cada = nullptr) {
        return poll("/api/tool_status", 6000, 20ms, [&](const json& s) {
            if (mensajes) mensajes->push_back(s.value("message", std::string()));
            if (cada) cada(s);
        });
    }
    std::unique_ptr<fixtures::TempFolder> dir_;
};

TEST_F(TempoE2E, SongsInTwoFoldersFailureBusyAndCancel) {
    const fs::path a = dir_->path() / "Boda" / "Entrada.wav", b = dir_->path() / "Boda" / "Vals.wav",
                   c = dir_->path() / "Fiesta" / "Baile.wav";
    fs::create_directories(a.parent_path());
    fs::create_directories(c.parent_path());
    cancion(a, 120, 8);
    cancion(b, 100, 8);
    cancion(c, 140, 8);
    const fs::path img = dir_->path() / "Boda" / "foto.png";
    // A picture is a real file but has no audio, so it gets past the path check and fails only
    // inside the job.
    fixtures::run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x32:d=1", "-frames:v", "1", img.string()});
    std::map<std::string, std::string> antes;
    for (const fs::path& p : {a, b, c, img}) antes[p.string()] = base::sha256_hex(base::read_file(p));

    Answer no = post("/api/tempo/start", {{"paths", {(dir_->path() / "falta.wav").string()}}});
    EXPECT_EQ(no.status, 400);
    EXPECT_EQ(base::loads(no.body)["error"], "Añade al menos una canción.");

    // The order switches folder and back, so the checks below prove that results follow the
    // request and are not grouped by folder.
    Answer ok = post("/api/tempo/start", {{"paths", {a.string(), c.string(), b.string()}}, {"cada", "compases"}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    // Sent without waiting, while the first job still holds the slot.
    Answer ocupado = post("/api/tempo/start", {{"paths", {a.string()}}});
    EXPECT_EQ(ocupado.status, 400);
    EXPECT_EQ(base::loads(ocupado.body)["error"], "Espera a que termine lo que está en marcha.");
    std::vector<std::string> mensajes;
    json s = esperar(&mensajes);
    ASSERT_EQ(s["error"], nullptr) << s.dump() << run_->log();
    EXPECT_EQ(s["message"], "Hecho.");
    const json& canciones = s["result"]["canciones"];
    ASSERT_EQ(canciones.size(), 3u);
    EXPECT_EQ(canciones[0]["nombre"], "Entrada.wav");
    EXPECT_EQ(canciones[1]["nombre"], "Baile.wav");
    EXPECT_EQ(canciones[2]["nombre"], "Vals.wav");
    EXPECT_EQ(fs::path(canciones[1]["xml"].get<std::string>()).parent_path(), c.parent_path());
    EXPECT_EQ(fs::path(canciones[0]["xml"].get<std::string>()).parent_path(), a.parent_path());
    bool visto = false;
    // `rfind` with position 0 tests for a prefix: progress messages must start with the name of
    // the song being worked on.
    for (const auto& m : mensajes) visto |= m.rfind("Baile.wav · ", 0) == 0;
    EXPECT_TRUE(visto);
    for (const json& r : canciones)
        for (const char* k : {"xml", "fcpxml", "claqueta"}) {
            const std::string p = r[k];
            EXPECT_TRUE(fs::is_regular_file(p)) << p;
            Answer f = archivo(p);
            EXPECT_EQ(f.status, 200) << p;
            // Equal sizes show that the whole file was streamed.
            EXPECT_EQ(f.body.size(), fs::file_size(p)) << p;
        }

    // A failing second song: the first keeps its files.
    const fs::path antes_xml = a.parent_path() / "Entrada - tempo Brisvane 2.xml";
    // Entrada already has results from the first job, so its new ones carry a 2. Baile comes after
    // the failing picture and must get no second set.
    ASSERT_EQ(post("/api/tempo/start", {{"paths", {a.string(), img.string(), c.string()}}}).status, 200);
    json f = esperar();
    EXPECT_EQ(f["error"], "ese archivo no tiene sonido");
    EXPECT_TRUE(fs::is_regular_file(antes_xml));
    EXPECT_FALSE(fs::exists(c.parent_path() / "Baile - tempo Brisvane 2.xml"));

    // Cancel: nothing partial left. A long first song keeps the job busy until the cancel lands,
    // however loaded the machine.
    const fs::path largo = dir_->path() / "Fiesta" / "Larga.wav";
    cancion(largo, 128, 240);
    antes[largo.string()] = base::sha256_hex(base::read_file(largo));
    ASSERT_EQ(post("/api/tempo/start", {{"paths", {largo.string(), a.string(), b.string()}}}).status, 200);
    bool pedido = false;
    json x = esperar(nullptr, [&](const json& st) {
        // Waits for some progress so that the cancel reaches a job already at work, and the flag
        // sends it only once.
        if (!pedido && st.value("progress", 0.0) > 0.0) {
            post("/api/tool_cancel", json::object());
            pedido = true;
        }
    });
    EXPECT_EQ(x["message"], "Cancelado.");
    EXPECT_EQ(x["error"], nullptr);
    for (const fs::path& d : {a.parent_path(), c.parent_path()})
        for (const auto& e : fs::recursive_directory_iterator(d)) {
            const std::string n = e.path().filename().string();
            EXPECT_EQ(n.find(".parcial"), std::string::npos) << n;
            EXPECT_EQ(n.find(".f32"), std::string::npos) << n;
            EXPECT_NE(n, ".brisvane_tmp");
        }
    // A source without a stored hash would be compared with an empty string and fail.
    for (const fs::path& p : {a, b, c, img, largo})
        EXPECT_EQ(base::sha256_hex(base::read_file(p)), antes[p.string()]) << p;
}

}  // namespace
