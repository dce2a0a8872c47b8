// The per-file tool loop and the enhancement runner: progress shares and messages, folders for
// wedding clips and loose files, outputs file by file, the variant only for swapped audio-only
// clips, failures and cancels; and the enhancement endpoint's readings and refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "app/audio_api.h"
#include "app/audio_runner.h"
#include "app/jobs.h"
#include "audio/cancel.h"
#include "base/files.h"
#include "base/errors.h"
#include "base/json.h"
#include "exporter/helpers.h"
#include "published_wedding.h"

namespace {

namespace fs = std::filesystem;
using base::json;

// A published sync of a camera (clip 0), a recorder (clip 1) and a second camera (clip 2),
// plus a loose file.
struct Boda : testsupport::PublishedWedding {
    // Both extra files belong to no clip of the sync, so the items that name them carry no id and
    // their results go to the loose folder.
    Boda() : PublishedWedding(true, {"suelto.wav", "otro.wav"}) {}
    // The wedding's name followed by sufijo_boda as it stands, which is why that suffix in falsa
    // brings its own " - " while the loose one does not.
    std::string boda() const { return dir.path("Boda Ana - audio mejorado Brisvane"); }
    std::string sueltos() const { return dir.path("Brisvane - audio mejorado"); }
};

// One call to operar as the runner made it: the source, the output folder chosen for it and the
// list of originals it must not overwrite. The tests read these after the run.
struct Llamada {
    std::string path, carpeta;
    std::vector<std::string> originales;
};

// A tool that writes nothing: it reports 0.5 and 1.0 and names an output in the folder given.
app::HerramientaPorArchivo falsa(std::vector<Llamada>& llamadas, std::vector<json>& estados,
                                 std::function<void(size_t)> antes = {}) {
    // The operar lambda keeps references to llamadas and estados, so both must outlive every run
    // of the returned tool; antes is copied into it.
    app::HerramientaPorArchivo h;
    h.sufijo_boda = " - audio mejorado Brisvane";
    h.sufijo_suelto = "audio mejorado";
    // The same words appear in two forms in the variant: in parentheses in the file names, and
    // after "Brisvane, " in the sequence name.
    h.sufijo_variante = "audio mejorado";
    h.clave = "archivos";
    h.operar = [&llamadas, &estados, antes](const std::string& path, const std::string& carpeta,
                                            const std::vector<std::string>& orig, const app::ProgresoArchivo& prog,
                                            const base::Event&) {
        // Runs before the call is recorded, so it receives the zero-based number of the call: 0
        // for the first file.
        if (antes) antes(llamadas.size());
        llamadas.push_back({path, carpeta, orig});
        prog(0.5, "Limpiando el audio… 50 %");
        // The status is read right after each report, so every call adds two entries: call k
        // leaves its half-way state at estados[2k] and its final one at estados[2k + 1].
        estados.push_back(app::tool_status());
        prog(1.0, "Hecho");
        estados.push_back(app::tool_status());
        // zoom.wav becomes "zoom - mejorado Brisvane.wav" in the folder received. The path is only
        // named, no file is created, so checks on these outputs must not look at the disk.
        const std::string out = (fs::path(carpeta) / (fs::path(path).stem().string() + " - mejorado Brisvane.wav")).string();
        return json{{"origen", path}, {"archivo", out}};
    };
    h.salidas = [](const json& r) { return std::vector<std::string>{r["archivo"].get<std::string>()}; };
    // Swaps the clip's media whatever its kind. It makes no difference between recorder and
    // camera, so keeping cameras out of the variant is left to the runner and can be tested with
    // this fake.
    h.relacionar = [](const engine::Clip& c, const json& r, app::Cambios& cambios, app::Dividir&) {
        cambios[c.id] = r["archivo"].get<std::string>();
    };
    return h;
}

TEST(RunPorArchivo, ProgressFoldersOutputsAndVariant) {
    Boda b;
    std::vector<Llamada> llamadas;
    std::vector<json> estados;
    auto h = falsa(llamadas, estados);
    base::Event cancel;
    // The recorder comes first and the camera second, unlike their clip ids, so results that
    // followed the ids instead of the job's order would show.
    json items = json::array({{{"path", b.p("zoom.wav")}, {"id", 1}},
                              {{"path", b.p("cam.mp4")}, {"id", 0}},
                              {{"path", b.p("suelto.wav")}}});
    json r = app::run_por_archivo(cancel, items, true, h);

    // The originals expected below are the three items in the job's order and then cam2.mov, the
    // clip the job leaves out. Sources that are both an item and a clip appear once.
    ASSERT_EQ(llamadas.size(), 3u);
    EXPECT_EQ(llamadas[0].carpeta, b.boda());
    EXPECT_EQ(llamadas[1].carpeta, b.boda());  // a camera's sound goes there too
    EXPECT_EQ(llamadas[2].carpeta, b.sueltos());
    // Every source of the wedding and of the job is protected.
    EXPECT_EQ(llamadas[0].originales, (std::vector<std::string>{b.p("zoom.wav"), b.p("cam.mp4"), b.p("suelto.wav"),
                                                                b.p("cam2.mov")}));
    // (k + f) / n and "<file name> · <message>".
    EXPECT_DOUBLE_EQ(estados[2]["progress"].get<double>(), 1.5 / 3);
    // Entry 2 is the first report of the second file: k = 1, f = 0.5 and n = 3 give 1.5 / 3 = 0.5.
    // The message is prefixed with the bare file name, without its folder.
    EXPECT_EQ(estados[2]["message"], "cam.mp4 · Limpiando el audio… 50 %");
    // The last file's final report: (2 + 1.0) / 3 reaches exactly 1.
    EXPECT_DOUBLE_EQ(estados[5]["progress"].get<double>(), 1.0);
    EXPECT_EQ(estados[5]["message"], "suelto.wav · Hecho");

    ASSERT_EQ(r["archivos"].size(), 3u);
    // Registration goes by path alone, since the fake tool never created these files.
    for (const auto& inf : r["archivos"]) EXPECT_TRUE(app::is_output(inf["archivo"].get<std::string>()));
    // Only the recorder is swapped in the variant; the camera keeps its own media.
    EXPECT_EQ(r["xml"], b.p("Boda Ana - Brisvane (audio mejorado).xml"));
    EXPECT_EQ(r["xml_name"], "Boda Ana - Brisvane (audio mejorado).xml");
    EXPECT_EQ(r["fcpxml_name"], "Boda Ana - Brisvane (audio mejorado).fcpxml");
    EXPECT_EQ(r["seq_name"], "Boda Ana (Brisvane, audio mejorado)");
    const std::string xml = bvtest::slurp(r["xml"].get<std::string>());
    // Media paths are percent-encoded in the XML, so the spaces of the new name are searched as
    // %20.
    EXPECT_NE(xml.find("zoom%20-%20mejorado%20Brisvane.wav"), std::string::npos);
    EXPECT_NE(xml.find("cam.mp4"), std::string::npos);
    EXPECT_EQ(xml.find("cam%20-%20mejorado"), std::string::npos);
    std::vector<std::string> keys;
    for (auto& [k, v] : r.items()) keys.push_back(k);
    // Compared as a list, so the order of the keys counts too: sorted by name, fcpxml_name would
    // come before xml.
    EXPECT_EQ(keys, (std::vector<std::string>{"archivos", "xml", "xml_name", "fcpxml_name", "seq_name"}));
}

TEST(RunPorArchivo, NoVariantWithoutSwappedAudioOnlyClipsOrWhenNotAsked) {
    Boda b;
    std::vector<Llamada> llamadas;
    std::vector<json> estados;
    auto h = falsa(llamadas, estados);
    base::Event cancel;
    const json solo_sueltos = json::array({{{"path", b.p("suelto.wav")}}, {{"path", b.p("otro.wav")}}});
    const json solo_video = json::array({{{"path", b.p("cam.mp4")}, {"id", 0}}, {{"path", b.p("cam2.mov")}, {"id", 2}}});
    // This clip would earn a variant, as the first test shows, so the false flag in its case is
    // the one reason for getting none.
    const json con_grabadora = json::array({{{"path", b.p("zoom.wav")}, {"id", 1}}});
    struct Case {
        const char* name;
        json items;
        bool secuencia;
    } cases[] = {{"loose files", solo_sueltos, true}, {"clips with video", solo_video, true},
                 {"not asked", con_grabadora, false}};
    // The calls pile up across the cases: 0 and 1 are the loose files, 2 and 3 the two cameras and
    // 4 the recorder. That is why llamadas[2] stands for cam.mp4 at the end.
    for (const auto& c : cases) {
        json r = app::run_por_archivo(cancel, c.items, c.secuencia, h);
        // A single key means that just the list of files came back, with no variant names, not
        // even empty ones.
        EXPECT_EQ(r.size(), 1u) << c.name << r.dump();
        EXPECT_TRUE(r.contains("archivos")) << c.name;
    }
    EXPECT_FALSE(fs::exists(b.p("Boda Ana - Brisvane (audio mejorado).xml")));
    // Clips with video still get their new sound in the wedding folder.
    EXPECT_EQ(llamadas[2].carpeta, b.boda());
}

TEST(RunPorArchivo, TheSnapshotTakenAtTheStartServesTheWholeJob) {
    Boda b;
    std::vector<Llamada> llamadas;
    std::vector<json> estados;
    // A new sync finishes while the first file is worked on.
    auto h = falsa(llamadas, estados, [&](size_t k) {
        if (k != 0) return;
        app::LastSync otro;
        // The new result is empty and has another name, so a runner that looked up the sync again
        // for the second file could not place zoom.wav in Boda Ana's folder.
        otro.job = std::make_shared<engine::SyncResult>();
        otro.name = "Otra";
        otro.xml = b.p("Otra - Brisvane.xml");
        otro.dir = b.dir.dir().string();
        app::publish_sync(otro, json::object(), {}, "Hecho.");
    });
    base::Event cancel;
    // The loose file goes first so that the other sync is already published when the wedding
    // clip's turn comes.
    json r = app::run_por_archivo(cancel, json::array({{{"path", b.p("suelto.wav")}}, {{"path", b.p("zoom.wav")}, {"id", 1}}}),
                                  true, h);
    EXPECT_EQ(llamadas[1].carpeta, b.boda());
    // The variant is named after the files are done, and it too must use the wedding known at the
    // start.
    EXPECT_EQ(r["seq_name"], "Boda Ana (Brisvane, audio mejorado)");
}

TEST(RunPorArchivo, FailuresAndCancelsEndTheJobKeepingFinishedFiles) {
    Boda b;
    std::vector<Llamada> llamadas;
    std::vector<json> estados;
    auto h = falsa(llamadas, estados);
    // Copied out before h.operar is replaced: the new lambda captures by reference, and calling
    // h.operar from inside it would call itself without end.
    auto operar = h.operar;
    int veces = 0;
    h.operar = [&](const std::string& path, const std::string& carpeta, const std::vector<std::string>& orig,
                   const app::ProgresoArchivo& prog, const base::Event& ev) {
        // Thrown before the fake is called, so the failing third file leaves no entry in llamadas.
        if (++veces == 3) throw base::InvalidInput("el audio dura menos de un segundo");
        return operar(path, carpeta, orig, prog, ev);
    };
    base::Event cancel;
    json items = json::array();
    for (const char* n : {"otro.wav", "suelto.wav", "zoom.wav", "cam.mp4"}) items.push_back({{"path", b.p(n)}});
    try {
        app::run_por_archivo(cancel, items, true, h);
        ADD_FAILURE() << "no error";
    } catch (const base::InvalidInput& e) {
        EXPECT_STREQ(e.what(), "el audio dura menos de un segundo");
    }
    // The two files finished before the failure are registered although the run returned no
    // result, so registration cannot wait for the end of the job.
    EXPECT_TRUE(app::is_output(b.sueltos() + "/otro - mejorado Brisvane.wav"));
    EXPECT_TRUE(app::is_output(b.sueltos() + "/suelto - mejorado Brisvane.wav"));
    // Two calls and not three or more: zoom.wav failed before being recorded and cam.mp4 was never
    // started.
    EXPECT_EQ(llamadas.size(), 2u);

    // The audio layer's cancel passes unchanged; the job layer takes it for a cancel.
    h.operar = [](const std::string&, const std::string&, const std::vector<std::string>&, const app::ProgresoArchivo&,
                  const base::Event&) -> json { throw audio::Cancelado(); };
    EXPECT_THROW(app::run_por_archivo(cancel, items, true, h), audio::Cancelado);
    // Nothing usable: the selection's refusal.
    EXPECT_THROW(app::run_por_archivo(cancel, json::array({{{"path", b.p("falta.wav")}}}), true, h), base::InvalidInput);
}

// In the job slot: a run of two files cancelled while the second is being written names the first
// file's output, and only it, as kept.
TEST(RunPorArchivo, ACancelOnTheSecondFileNamesTheFirstOutputKept) {
    Boda b;
    std::vector<Llamada> llamadas;
    std::vector<json> estados;
    auto h = falsa(llamadas, estados);
    auto operar = h.operar;
    h.operar = [&](const std::string& path, const std::string& carpeta, const std::vector<std::string>& orig,
                   const app::ProgresoArchivo& prog, const base::Event& ev) {
        // The inner fake records the call first, so llamadas.size() is already 2 while the second
        // file is being handled.
        json r = operar(path, carpeta, orig, prog, ev);
        const std::string out = r["archivo"].get<std::string>();
        fs::create_directories(carpeta);
        if (llamadas.size() == 2) {
            // Made as every writer of the program makes its partial files: announced, then created.
            const int fd = base::create_new_file(out + ".parcial");
            EXPECT_GE(fd, 0);
            if (fd >= 0) ::close(fd);
            throw audio::Cancelado();
        }
        // The temporary stream closes at the end of this statement, so the first output is
        // complete on disk before its report is returned.
        std::ofstream(out) << "hecho";
        return r;
    };
    const json items = json::array({{{"path", b.p("suelto.wav")}}, {{"path", b.p("otro.wav")}}});
    // Polls for up to 2000 waits of 5 ms, about ten seconds, and returns the last status even if
    // the tool is still running, so a stuck job ends in failed checks and not in a hang.
    auto esperar = [] {
        json s = app::tool_status();
        for (int i = 0; i < 2000 && s["running"].get<bool>(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            s = app::tool_status();
        }
        return s;
    };
    // Lets a tool left running by an earlier test finish before this one is started.
    esperar();
    // The job uses this test's locals by reference, so the test must wait for it before returning.
    app::start_tool("audio", [&](const base::Event& ev) { return app::run_por_archivo(ev, items, false, h); });
    const json s = esperar();
    EXPECT_EQ(s["message"], "Cancelado.");
    EXPECT_EQ(s["kept"], json::array({b.sueltos() + "/suelto - mejorado Brisvane.wav"})) << s.dump();
    // operar never deletes its partial file; it has to be gone once the cancelled job has ended.
    EXPECT_FALSE(fs::exists(b.sueltos() + "/otro - mejorado Brisvane.wav.parcial"));
}

TEST(AudioEndpoint, ReadingsAndRefusalsInOrder) {
    struct Case {
        const char* body;
        const char* error;  // nullptr: accepted
        // From here on the fields are the expected readings, compared only in accepted rows. An
        // absent limpieza reads as "", but a present one that is unknown or no text, such as
        // "extrema" or 3, reads as "media".
        const char* limpieza;
        bool realzar;
        const char* master;
        // Only a literal false turns the sequence off: 0 and null still read as true.
        bool secuencia;
    } cases[] = {
        {R"({"items": [{"path": "a"}], "limpieza": "extrema"})", nullptr, "media", false, "", true},
        {R"({"items": [{"path": "a"}], "limpieza": "fuerte", "master": "tv", "secuencia": false})", nullptr, "fuerte",
         false, "tv", false},
        {R"({"items": [{"path": "a"}], "limpieza": 3, "secuencia": 0})", nullptr, "media", false, "", true},
        {R"({"items": [{"path": "a"}], "realzar": "sí", "secuencia": null})", nullptr, "", true, "", true},
        {R"({"items": [{"path": "a"}], "limpieza": "", "master": "redes"})", nullptr, "", false, "redes", true},
        {R"({"items": [{"path": "a"}], "limpieza": "", "master": "cine"})", "Elige al menos una mejora.", "", false, "", true},
        {R"({"items": [{"path": "a"}], "master": ["web"]})", "Elige al menos una mejora.", "", false, "", true},
        {R"({"items": [1, "a.wav"], "limpieza": "media"})", "Añade al menos un archivo.", "", false, "", true},
        {R"({})", "Elige al menos una mejora.", "", false, "", true},
        {R"({"realzar": 1})", "Añade al menos un archivo.", "", false, "", true},
    };
    for (const auto& c : cases) {
        try {
            // The improvement is checked before the files: an empty object is told to choose an
            // improvement, and the lack of files is named once realzar is set. An unknown master
            // such as "cine" counts as none, and items that are no objects are dropped.
            app::PeticionAudio p = app::leer_peticion_audio(base::loads(c.body));
            EXPECT_EQ(c.error, nullptr) << c.body;
            EXPECT_EQ(p.limpieza, c.limpieza) << c.body;
            EXPECT_EQ(p.realzar, c.realzar) << c.body;
            EXPECT_EQ(p.master, c.master) << c.body;
            EXPECT_EQ(p.secuencia, c.secuencia) << c.body;
            EXPECT_EQ(p.items.size(), 1u);
        } catch (const base::InvalidInput& e) {
            ASSERT_NE(c.error, nullptr) << c.body << ": " << e.what();
            EXPECT_STREQ(e.what(), c.error) << c.body;
        }
    }
    // A body that is not an object is a malformed request, told apart by its exception type with
    // no text for the user.
    EXPECT_THROW(app::leer_peticion_audio(json::array()), std::invalid_argument);
}

}  // namespace
