// The music tool through the real program: a generated wedding (a camera and a recorder hearing
// one song among other sounds) synchronised, then /api/musica/start with the wedding and a song
// folder, the music-marker timelines, the refusals in words, a busy slot and a cancel.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/numbers.h"
#include "base/process.h"
#include "engine/fixtures.h"
#include "engine/sync_signals.h"
#include "test_support.h"
#include "tests/music/support.h"

namespace {

namespace fs = std::filesystem;
using base::json;
using testsupport::Answer;
using namespace std::chrono_literals;

// Builds a synthetic wedding and two song folders, starts the program on them and follows one long
// scenario. The steps depend on each other: marker export needs first a sync and then a music
// analysis, and is tried before each to get its refusal. The analysis result then supplies the
// values expected in the marker timeline. A second analysis occupies the job slot, is cancelled
// midway, and must leave the earlier result, the song cache and the temporary folder as they were.
// Hashes taken at the start and the end show that the source files are untouched.
const std::string TOKEN = "token-de-musica";
// Seconds become sample indexes by multiplying with this rate. The raw f32 files carry no header,
// so ffmpeg has to be given the same figure as their input rate.
constexpr int GEN_RATE = 16000;

// canciones is the small folder whose suggestions are checked by name; muchas is the big one, used
// only for the run that gets cancelled.
struct Boda {
    fs::path camara, grabadora;
    fs::path canciones, muchas;
};

// 90 s of a wedding's sound with a 120-BPM song from 20 s to 80 s; the recorder hears it all,
// the camera from 10 s to 85 s.
Boda hacer_boda(const fs::path& dir) {
    const synctest::Event ev(11, 90.0);
    std::vector<float> x = ev.render(0.0, 90.0, GEN_RATE);
    const auto song = music_test::cancion(120, 60, GEN_RATE, 9, true, 5, -14.0, 0.5);
    // The loop has no bounds check, so the song must end inside the 90 s. Starting at sample
    // 320000 and lasting 60 s, it stops at 1280000 of the 1440000 in x.
    for (size_t i = 0; i < song.size(); ++i) x[20 * GEN_RATE + i] += song[i];
    Boda b{dir / "Cámara" / "C0001.MP4", dir / "Grabadora" / "ZOOM0001.WAV", dir / "Música", dir / "Muchas"};
    fs::create_directories(dir / "Cámara");
    fs::create_directories(dir / "Grabadora");
    fs::create_directories(dir / "work");
    // A copy, because degrade changes its argument and the camera's sound is cut from the
    // undamaged x further down.
    std::vector<float> rec = x;
    synctest::degrade(rec, 0.7, 0.003, 1);
    fixtures::write_f32(dir / "work" / "rec.f32", rec);
    fixtures::run_ffmpeg({"-f", "f32le", "-ar", std::to_string(GEN_RATE), "-ac", "1", "-i",
                          (dir / "work" / "rec.f32").string(), "-ar", "48000", "-c:a", "pcm_s16le", b.grabadora.string()});
    // Samples 160000 to 1360000 are 75 s, the same length as the test picture (d=75) they are
    // joined with. The camera therefore starts 10 s after the recorder and hears the song 10 s
    // into its clip.
    std::vector<float> cam(x.begin() + 10 * GEN_RATE, x.begin() + 85 * GEN_RATE);
    synctest::degrade(cam, 0.4, 0.01, 2);
    fixtures::write_f32(dir / "work" / "cam.f32", cam);
    fixtures::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=75", "-f", "f32le", "-ar",
                          std::to_string(GEN_RATE), "-ac", "1", "-i", (dir / "work" / "cam.f32").string(), "-ar",
                          "48000", "-ac", "2", "-c:a", "aac", "-b:a", "128k", "-c:v", "libx264", "-preset",
                          "ultrafast", "-pix_fmt", "yuv420p", b.camara.string()});
    // Removes the raw intermediates once both recordings are encoded.
    fs::remove_all(dir / "work");
    // The song folder: three songs and an unreadable file; a second folder of many songs.
    fs::create_directories(b.canciones / "lentas");
    music_test::write_wav16((b.canciones / "Rápida.wav").string(), music_test::song(124, 12, 22050, 2), 22050);
    // Lies one level down, so the analysis has to descend into subfolders; the suggestion is later
    // expected under its relative name, "lentas/Balada.wav".
    music_test::write_wav16((b.canciones / "lentas" / "Balada.wav").string(), music_test::song(62, 12, 22050, 3), 22050);
    music_test::write_wav16((b.canciones / "Doble.wav").string(), music_test::song(150, 12, 22050, 4), 22050);
    { std::ofstream(b.canciones / "roto.mp3") << std::string(30000, 'x'); }
    fs::create_directories(b.muchas);
    // Forty songs, c100.wav to c139.wav, give the polling time to see a progress message and
    // cancel while the folder is still being read.
    for (int i = 0; i < 40; ++i)
        music_test::write_wav16((b.muchas / ("c" + std::to_string(100 + i) + ".wav")).string(),
                                music_test::song(100 + i, 11, 22050, static_cast<uint32_t>(i)), 22050);
    return b;
}

// Maps each regular file's path to the hash of its content. Comparing two such maps reveals
// edited, added, removed and renamed files, but not changed timestamps or empty folders.
std::map<std::string, std::string> huellas(const std::vector<fs::path>& dirs) {
    std::map<std::string, std::string> h;
    for (const fs::path& d : dirs)
        for (const auto& e : fs::recursive_directory_iterator(d))
            if (e.is_regular_file()) h[e.path().string()] = base::sha256_hex(base::read_file(e.path()));
    return h;
}

class MusicaE2E : public testsupport::ProgramTest {
protected:
    MusicaE2E() : ProgramTest(TOKEN) {}
    void SetUp() override {
        if (fixtures::ffmpeg().empty()) GTEST_SKIP() << "ffmpeg missing";
        dir_ = std::make_unique<fixtures::TempFolder>();
        boda_ = hacer_boda(dir_->path());
        tmp_ = dir_->path() / "tmp";
        fs::create_directories(tmp_);
        // The program gets its own temporary folder through TMPDIR, so restos can count what it
        // leaves behind without meeting files of other processes.
        start_program({{"TMPDIR", tmp_.string()}});
    }
    // Polls a slot until it has ended, calling seen(record) on every answer.
    json esperar(const std::string& path, const std::function<void(const json&)>& seen = nullptr) const {
        json s = poll(path, 6000, 20ms, seen);
        // Hands over the final record explicitly, so a callback should tolerate receiving the same
        // record twice.
        if (seen) seen(s);
        return s;
    }
    // Counts the entries directly under the temporary folder whose name begins with the prefix;
    // rfind with position 0 matches only at the start. It should be zero after a finished job and
    // after a cancelled one.
    int restos() const {
        int n = 0;
        for (const auto& e : fs::directory_iterator(tmp_))
            if (e.path().filename().string().rfind("dravenel_mus_", 0) == 0) ++n;
        return n;
    }

    std::unique_ptr<fixtures::TempFolder> dir_;
    Boda boda_;
    fs::path tmp_;
};

TEST_F(MusicaE2E, WeddingAndFolderMarkersRefusalsBusyAndCancel) {
    // Taken before the first request, so the comparison at the end covers the sync, both analyses
    // and the marker export.
    const auto antes = huellas({boda_.camara.parent_path(), boda_.grabadora.parent_path(), boda_.canciones, boda_.muchas});
    // Refusals before anything is there, in the order the checks run.
    struct Caso {
        json body;
        std::string error;
    };
    // A request for the wedding counts as nothing while none is synchronised, and so do the items
    // of the third case. The fourth shows that a bad folder is reported ahead of the absent
    // wedding, and the last that an existing file does not pass as a folder.
    const std::vector<Caso> casos = {
        {json::object(), "Añade archivos, usa la boda sincronizada o elige tu carpeta de música."},
        {{{"boda", true}}, "Añade archivos, usa la boda sincronizada o elige tu carpeta de música."},
        {{{"items", {1, "a.wav"}}, {"boda", false}, {"carpeta", ""}},
         "Añade archivos, usa la boda sincronizada o elige tu carpeta de música."},
        {{{"carpeta", (dir_->path() / "no-existe").string()}, {"boda", true}}, "No encuentro la carpeta de música."},
        {{{"carpeta", boda_.grabadora.string()}}, "No encuentro la carpeta de música."},
    };
    for (const Caso& c : casos) {
        Answer a = post("/api/musica/start", c.body);
        EXPECT_EQ(a.status, 400) << c.body.dump();
        EXPECT_EQ(base::loads(a.body)["error"], c.error) << c.body.dump();
    }
    Answer m0 = post("/api/musica/marcadores", json::object());
    EXPECT_EQ(m0.status, 400);
    EXPECT_EQ(base::loads(m0.body)["error"], "Primero sincroniza una boda.");

    // The sync.
    const fs::path out = run_->home() / "Entregas";
    // The sync delivers here, and the marker timelines are later expected in the same folder.
    fs::create_directories(out);
    json groups = json::array();
    groups.push_back({{"name", "Cámara"}, {"paths", {boda_.camara.string()}}});
    groups.push_back({{"name", "Grabadora"}, {"paths", {boda_.grabadora.string()}}});
    // The 25 fps chosen here is what turns seconds into marker frames in the checks below.
    Answer s = post("/api/start", {{"groups", groups}, {"fps", "25"}, {"name", "Boda Eva"}, {"drift", false},
                                   {"destino", out.string()}});
    ASSERT_EQ(s.status, 200) << s.body;
    json st = esperar("/api/status");
    ASSERT_EQ(st["error"], nullptr) << st.dump() << run_->log();
    // The same request as before the sync now gets past the first check and stops at the next one:
    // there is a wedding, but no analysed music.
    Answer m1 = post("/api/musica/marcadores", json::object());
    EXPECT_EQ(m1.status, 400);
    EXPECT_EQ(base::loads(m1.body)["error"], "No hay música analizada todavía.");

    // The wedding and the folder.
    Answer a = post("/api/musica/start", {{"boda", true}, {"carpeta", boda_.canciones.string()}});
    ASSERT_EQ(a.status, 200) << a.body;
    // Keeps progress and message together, since the message tells which part of the job a
    // progress value belongs to.
    std::vector<std::pair<double, std::string>> vistos;
    json t = esperar("/api/tool_status", [&](const json& r) {
        vistos.emplace_back(r.value("progress", 0.0), r.value("message", std::string()));
    });
    ASSERT_EQ(t["error"], nullptr) << t.dump() << run_->log();
    EXPECT_EQ(t["kind"], "musica");
    EXPECT_EQ(t["message"], "Hecho.");
    EXPECT_EQ(t["progress"], 1.0);
    // The bar: the wedding within 0-0.6, the folder from 0.6 to 1.0.
    bool boda_vista = false, carpeta_vista = false;
    for (const auto& [p, msg] : vistos) {
        // 0.6 itself is allowed on both sides, as the wedding may end exactly where the folder
        // begins.
        if (msg.rfind("Buscando música en ", 0) == 0 || msg.rfind("Analizando la música ", 0) == 0) {
            boda_vista = true;
            EXPECT_LE(p, 0.6) << msg;
        }
        if (msg.rfind("Analizando tu música (", 0) == 0) {
            carpeta_vista = true;
            EXPECT_GE(p, 0.6) << msg;
            EXPECT_LT(p, 1.0) << msg;
        }
    }
    // Without these two flags the range checks would pass even if no matching message had ever
    // been polled.
    EXPECT_TRUE(boda_vista);
    EXPECT_TRUE(carpeta_vista);
    const json& r = t["result"];
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    // Compares the keys in iteration order, and the expected order is not alphabetical, so the
    // JSON type has to keep insertion order.
    EXPECT_EQ(keys, (std::vector<std::string>{"tramos", "boda", "lista", "biblioteca"}));
    EXPECT_EQ(r["boda"], true);
    EXPECT_EQ(r["lista"], json::array());
    // The unreadable mp3 is listed by name and left out of the count of 3; it does not make the
    // job fail.
    EXPECT_EQ(r["biblioteca"], (json{{"carpeta", boda_.canciones.string()}, {"canciones", 3}, {"malos", {"roto.mp3"}}}));
    // Camera and recorder both hear the song, yet it is reported once, as a stretch of the wedding
    // and not one per recording.
    ASSERT_EQ(r["tramos"].size(), 1u) << r.dump();
    const json& tr = r["tramos"][0];
    std::vector<std::string> tkeys;
    for (auto it = tr.begin(); it != tr.end(); ++it) tkeys.push_back(it.key());
    EXPECT_EQ(tkeys, (std::vector<std::string>{"ini", "fin", "clip", "bpm", "bpm_confianza", "tonalidad", "lufs",
                                               "energia", "caracter", "en", "sugerencias"}));
    EXPECT_EQ(tr["en"], "boda");
    // 2.4 is 2 % of 120 BPM.
    EXPECT_NEAR(tr["bpm"].get<double>(), 120.0, 2.4);
    ASSERT_EQ(tr["sugerencias"].size(), 3u);
    std::set<std::string> nombres;
    for (size_t i = 0; i < 3; ++i) {
        nombres.insert(tr["sugerencias"][i]["nombre"].get<std::string>());
        if (i) {
            // Scores may tie but not rise. The names are compared as a set, so the test does not
            // fix which song comes first.
            EXPECT_GE(tr["sugerencias"][i - 1]["puntos"].get<int>(), tr["sugerencias"][i]["puntos"].get<int>());
        }
    }
    EXPECT_EQ(nombres, (std::set<std::string>{"Rápida.wav", "Doble.wav", "lentas/Balada.wav"}));
    // Settings: the folder is remembered.
    const json ajustes = base::loads(base::read_file(run_->home() / ".config" / "dravenel" / "ajustes.json"));
    EXPECT_EQ(ajustes["carpeta_musica"], boda_.canciones.string());
    EXPECT_EQ(restos(), 0);

    // The marker timelines beside the sync's XML.
    Answer mk = post("/api/musica/marcadores", json::object());
    ASSERT_EQ(mk.status, 200) << mk.body;
    const json v = base::loads(mk.body);
    const fs::path xml = out / "Boda Eva - Brisvane (marcadores de música).xml";
    const fs::path fcp = out / "Boda Eva - Brisvane (marcadores de música).fcpxml";
    EXPECT_EQ(v["xml"], xml.string());
    EXPECT_EQ(v["xml_name"], xml.filename().string());
    EXPECT_EQ(v["fcpxml_name"], fcp.filename().string());
    EXPECT_EQ(v["seq_name"], "Boda Eva (Brisvane, marcadores de música)");
    ASSERT_TRUE(fs::is_regular_file(xml));
    ASSERT_TRUE(fs::is_regular_file(fcp));
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(xml.c_str()));
    std::vector<std::pair<long, std::string>> marcas;
    for (auto n : doc.select_nodes("/xmeml/sequence/marker"))
        marcas.emplace_back(n.node().child("in").text().as_llong(), n.node().child("name").text().get());
    // The first marker names the song and the rest count its bars. Sixty seconds at two seconds a
    // bar make about 30, so 8 leaves ample room for bars not found.
    ASSERT_GE(marcas.size(), 8u);
    const std::string primero = "Música · " + base::fixed(tr["bpm"].get<double>(), 0) + " BPM · " +
                                tr["tonalidad"]["nombre"].get<std::string>();
    EXPECT_EQ(marcas[0].second, primero);
    // The expected frame uses half-to-even rounding: a start at 20.5 s would be 512.5 frames and
    // give 512, where ordinary rounding would say 513.
    EXPECT_EQ(marcas[0].first, static_cast<long>(base::round_half_even(tr["ini"].get<double>() * 25.0)));
    std::vector<double> pasos;
    for (size_t i = 1; i < marcas.size(); ++i) {
        EXPECT_EQ(marcas[i].second, "Compás " + std::to_string(i));
        // Starts at the second bar, because the gap between the song marker and bar 1 need not be
        // a whole bar. The median taken afterwards keeps a few uneven bars from deciding the
        // result.
        if (i > 1) pasos.push_back(static_cast<double>(marcas[i].first - marcas[i - 1].first));
    }
    // A bar of four beats at 120 BPM is 2 s: 50 frames, give or take the beat grid.
    EXPECT_NEAR(base::median(pasos), 50.0, 2.0);
    const char* env = std::getenv("BV_REFERENCE_DIR");
    // The environment variable wins over the compiled-in macro of the same name; set but empty, it
    // counts as unset.
    const std::string dtd = std::string(env && *env ? env : BV_REFERENCE_DIR) + "/FCPXMLv1_9.dtd";
    // A machine without xmllint or the DTD skips this block without failing. Only the fcpxml is
    // validated against a DTD; the xml is just checked for being well formed.
    if (!base::which("xmllint").empty() && fs::exists(dtd)) {
        base::RunOptions opt;
        opt.timeout_s = 60;
        auto chk = base::run({"xmllint", "--noout", "--dtdvalid", dtd, fcp.string()}, opt);
        EXPECT_TRUE(chk.ok()) << chk.err;
        chk = base::run({"xmllint", "--noout", xml.string()}, opt);
        EXPECT_TRUE(chk.ok()) << chk.err;
    }

    // Busy slot, and a cancel while the second folder is read: the wedding's music stays.
    const fs::path cache = run_->home() / ".config" / "dravenel" / "biblioteca_musica.json";
    // Compared byte by byte after the cancel: an interrupted reading of the second folder must not
    // write to the song cache.
    const std::string cache_antes = base::read_file(cache);
    Answer b1 = post("/api/musica/start", {{"boda", true}, {"carpeta", boda_.muchas.string()}});
    ASSERT_EQ(b1.status, 200) << b1.body;
    Answer b2 = post("/api/musica/start", {{"carpeta", boda_.canciones.string()}});
    EXPECT_EQ(b2.status, 400);
    EXPECT_EQ(base::loads(b2.body)["error"], "Espera a que termine lo que está en marcha.");
    // The running job was given the other folder, yet the setting still names the first: starting
    // an analysis does not by itself change the remembered folder.
    EXPECT_EQ(base::loads(base::read_file(run_->home() / ".config" / "dravenel" / "ajustes.json"))["carpeta_musica"],
              boda_.canciones.string());
    bool cancelado = false;
    json c = esperar("/api/tool_status", [&](const json& rec) {
        // The folder comes after the wedding in the job, so this message shows that the wedding's
        // part is already over when the cancel goes out. The flag keeps later polls from posting
        // it again.
        if (!cancelado && rec.value("message", std::string()).rfind("Analizando tu música (", 0) == 0) {
            post("/api/tool_cancel", json::object());
            cancelado = true;
        }
    });
    EXPECT_TRUE(cancelado);
    EXPECT_EQ(c["message"], "Cancelado.");
    // A cancel is an ordinary ending: it shows in the message, while the error stays null.
    EXPECT_EQ(c["error"], nullptr);
    EXPECT_EQ(restos(), 0);
    EXPECT_EQ(base::read_file(cache), cache_antes);
    // The marker export still finds the music of the first, completed analysis, so the cancelled
    // run has not discarded it.
    Answer mk2 = post("/api/musica/marcadores", json::object());
    EXPECT_EQ(mk2.status, 200) << mk2.body;

    // Sources only read.
    EXPECT_EQ(huellas({boda_.camara.parent_path(), boda_.grabadora.parent_path(), boda_.canciones, boda_.muchas}), antes);
}

}  // namespace
