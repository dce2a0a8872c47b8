// Enhancement through the real program: a synced wedding of a camera and a sound recorder, then
// /api/audio/start with the recorder, a camera clip and a loose file: new WAVs beside the wedding
// and in the loose file's results folder, the "audio mejorado" variant timelines with only the
// recorder swapped, streamable outputs, per-file progress, a cancel and the refusals.
#include <gtest/gtest.h>

#include <thread>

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

// Handed to the base fixture, which runs the program with it; it needs no relation to the token of
// other tests.
const std::string TOKEN = "token-de-mejoras";
using testsupport::take;

// Paths of the generated media. The first three belong to the synced wedding, while suelto and
// largo stay outside it and so have no clip id.
struct Boda {
    fs::path camera1, camera2, recorder, suelto, largo;
};

// A short event: a recorder of 50 s, two camera clips of 20 s, a loose recording and a long one.
Boda make_boda(const fs::path& dir) {
    // All takes are cut from this one event, so the recorder and the cameras hold the same sound
    // and the sync has something to match.
    const synctest::Event ev(11, 60.0);
    const fs::path work = dir / "work";
    for (const char* d : {"work", "Cámara", "Grabadora", "Sueltos"}) fs::create_directories(dir / d);
    Boda b{dir / "Cámara" / "C0001.MP4", dir / "Cámara" / "C0002.MP4", dir / "Grabadora" / "ZOOM0001.WAV",
           dir / "Sueltos" / "brindis.wav", dir / "Sueltos" / "largo.wav"};
    // The recorder covers seconds 2 to 52 of the event. The cameras cover 5 to 25 and 30 to 50, so
    // both lie wholly inside it.
    testsupport::recorder_file(take(work, ev, "rec", 2.0, 50.0, 0.8, 0.003, 1), b.recorder);
    struct Cam {
        fs::path out;
        double t0;
        uint64_t seed;
    } cams[] = {{b.camera1, 5.0, 2}, {b.camera2, 30.0, 3}};
    // The clip's stem names its temporary take, which keeps the two takes apart in the work
    // folder.
    for (const Cam& c : cams)
        testsupport::camera_clip(take(work, ev, c.out.stem().string(), c.t0, 20.0, 0.4, 0.02, c.seed), 20.0, c.out);
    // Three seconds of mono noise are enough for a quick job. The 44100 Hz rate differs from the
    // 48000 Hz of the long file.
    fixtures::run_ffmpeg({"-f", "lavfi", "-i", "anoisesrc=a=0.05:r=44100:d=3", b.suelto.string()});
    // Three minutes in stereo, long enough for a job on it to be still running when the second
    // start and the cancel arrive.
    fixtures::run_ffmpeg({"-f", "lavfi", "-i", "anoisesrc=a=0.05:r=48000:d=180", "-ac", "2", b.largo.string()});
    // The takes are only raw material; they can go once the final files have been written.
    fs::remove_all(work);
    return b;
}

// Adds the wedding's media and two helpers to the base fixture, which supplies the running
// program, the requests and the polling.
class AudioE2E : public testsupport::ProgramMediaTest<Boda, make_boda> {
protected:
    AudioE2E() : ProgramMediaTest(TOKEN) {}
    void SetUp() override {
        start_on_media();
    }

    // Polls a status route until its job has ended; every message seen is kept.
    json wait_end(const std::string& route, std::vector<std::string>* mensajes = nullptr) const {
        // The callback sees each status polled, so the same message may be kept many times and a
        // short-lived one may be missed.
        return poll(route, 12000, 20ms, [&](const json& s) {
            if (mensajes && s.contains("message") && s["message"].is_string()) mensajes->push_back(s["message"]);
        });
    }
    // Syncs the wedding into dest; returns the sync's result record.
    json sync(const fs::path& dest) {
        // The names "Cámara" and "Grabadora" are the device groups; with two clips and one
        // recording, the three files pass the minimum of two.
        json groups = json::array();
        groups.push_back({{"name", "Cámara"}, {"paths", {media_.camera1.string(), media_.camera2.string()}}});
        groups.push_back({{"name", "Grabadora"}, {"paths", {media_.recorder.string()}}});
        Answer a = post("/api/start", {{"groups", groups}, {"fps", "auto"}, {"name", "Boda Ana"}, {"drift", false},
                                       {"destino", dest.string()}});
        // ASSERT macros need a function that returns void, so this helper uses EXPECT and carries
        // on; the caller then finds the damage in the returned record.
        EXPECT_EQ(a.status, 200) << a.body;
        // The 200 above only says that the sync has started; its result is there once the status
        // reports the end.
        json s = wait_end("/api/status");
        EXPECT_EQ(s["error"], nullptr) << s.dump() << run_->log();
        return s["result"];
    }
};

// Follows one job over three kinds of input: the wedding's recorder, one of its camera clips and a
// file from outside. It checks where each result lands and what the variant timelines point to.
TEST_F(AudioE2E, WeddingClipsAndALooseFileToTheirFoldersAndTheVariant) {
    const fs::path out = run_->home() / "Entregas";
    // The folder must exist beforehand, because a start with a missing destination is accepted but
    // the folder is dropped.
    fs::create_directories(out);
    const json r = sync(out);
    // The ids come from the sync's own result. The -1 marks a clip that was not found, which the
    // assertions below turn into a failure before it can be sent.
    int rec_id = -1, cam_id = -1;
    for (const json& c : r["clips"]) {
        if (c["name"] == "ZOOM0001.WAV") rec_id = c["id"];
        if (c["name"] == "C0001.MP4") cam_id = c["id"];
    }
    ASSERT_GE(rec_id, 0) << r.dump();
    ASSERT_GE(cam_id, 0);

    // The id ties an item to its clip in the synced wedding. The third item has none, so its
    // result goes beside its source and not into the wedding's folder.
    json items = json::array({{{"path", media_.recorder.string()}, {"id", rec_id}},
                              {{"path", media_.camera1.string()}, {"id", cam_id}},
                              {{"path", media_.suelto.string()}}});
    Answer a = post("/api/audio/start", {{"items", items}, {"limpieza", "media"}, {"realzar", true}, {"master", "web"}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, testsupport::OK);
    std::vector<std::string> mensajes;
    const json s = wait_end("/api/tool_status", &mensajes);
    ASSERT_EQ(s["error"], nullptr) << s.dump() << run_->log();
    EXPECT_EQ(s["kind"], "audio");
    EXPECT_EQ(s["message"], "Hecho.");
    EXPECT_EQ(s["progress"], 1.0);
    // Messages name the file, then the step.
    bool visto = false;
    // One file name seen is enough, since polling can miss the messages of a quick file. The
    // shape, name then step, is required of every message kept except the opening one.
    for (const auto& m : mensajes) {
        visto |= m.rfind("ZOOM0001.WAV · ", 0) == 0 || m.rfind("C0001.MP4 · ", 0) == 0 || m.rfind("brindis.wav · ", 0) == 0;
        EXPECT_TRUE(m == "Empezando…" || m.find(" · ") != std::string::npos) << m;
    }
    EXPECT_TRUE(visto) << mensajes.size();

    const json& res = s["result"];
    const fs::path boda_dir = out / "Boda Ana - audio mejorado Brisvane";
    const fs::path rec_new = boda_dir / "ZOOM0001 - mejorado Brisvane.wav";
    const fs::path cam_new = boda_dir / "C0001 - mejorado Brisvane.wav";
    const fs::path suelto_new = media_.suelto.parent_path() / "Brisvane - audio mejorado" / "brindis - mejorado Brisvane.wav";
    // Asserted because the lines below index the first three entries, which must follow the order
    // of the items sent.
    ASSERT_EQ(res["archivos"].size(), 3u) << res.dump();
    EXPECT_EQ(res["archivos"][0]["archivo"], rec_new.string());
    EXPECT_EQ(res["archivos"][1]["archivo"], cam_new.string());
    EXPECT_EQ(res["archivos"][2]["archivo"], suelto_new.string());
    EXPECT_EQ(res["archivos"][0]["origen"], media_.recorder.string());
    EXPECT_EQ(res["archivos"][0]["limpieza"], "media");
    EXPECT_EQ(res["archivos"][0]["realzar"], true);
    EXPECT_EQ(res["archivos"][0]["master"], "web");

    const fs::path xml = out / "Boda Ana - Brisvane (audio mejorado).xml";
    const fs::path fcpxml = out / "Boda Ana - Brisvane (audio mejorado).fcpxml";
    EXPECT_EQ(res["xml"], xml.string());
    EXPECT_EQ(res["xml_name"], xml.filename().string());
    EXPECT_EQ(res["fcpxml_name"], fcpxml.filename().string());
    EXPECT_EQ(res["seq_name"], "Boda Ana (Brisvane, audio mejorado)");

    // Every new file streams to the page.
    for (const fs::path& p : {rec_new, cam_new, suelto_new, xml, fcpxml}) {
        Answer f = archivo(p);
        EXPECT_EQ(f.status, 200) << p;
        // Compared inside EXPECT_TRUE so that a failure prints the path and not the bytes of a
        // whole WAV.
        EXPECT_TRUE(f.body == base::read_file(p)) << p;
    }

    // The variant points the recorder at its new file and leaves the camera's media as it was.
    const std::string text = base::read_file(xml);
    // The timeline stores the file as a URL, so the name is looked for in its quoted form, with
    // the blanks as %20.
    EXPECT_NE(text.find(testsupport::url_quote("ZOOM0001 - mejorado Brisvane.wav")), std::string::npos);
    EXPECT_EQ(text.find("ZOOM0001.WAV"), std::string::npos);
    EXPECT_NE(text.find("C0001.MP4"), std::string::npos);
    // The camera clip was enhanced as well, yet the timeline must not use its new file. Both the
    // quoted and the plain spelling are ruled out, so that neither way of writing it can slip by.
    EXPECT_EQ(text.find("C0001%20-%20mejorado"), std::string::npos);
    EXPECT_EQ(text.find("C0001 - mejorado"), std::string::npos);

    base::RunOptions opt;
    opt.timeout_s = 60;
    // The XML checks depend on the machine: without xmllint they are skipped, and without the DTD
    // only the well-formedness of the first timeline is tested.
    if (!base::which("xmllint").empty()) {
        base::RunResult v = base::run({"xmllint", "--noout", xml.string()}, opt);
        EXPECT_TRUE(v.ok()) << v.err;
        // A variable that is set but empty counts as unset, and the folder fixed at build time is
        // used instead.
        const char* env = std::getenv("BV_REFERENCE_DIR");
        const std::string dtd = std::string(env && *env ? env : BV_REFERENCE_DIR) + "/FCPXMLv1_9.dtd";
        if (fs::exists(dtd)) {
            v = base::run({"xmllint", "--noout", "--dtdvalid", dtd, fcpxml.string()}, opt);
            EXPECT_TRUE(v.ok()) << v.err;
        }
    }
}

TEST_F(AudioE2E, CancelBusySlotAndRefusals) {
    // The improvement is judged before the files: an empty record has neither, and the answer asks
    // for the improvement. An unknown master such as "cine" does not count as one, and items that
    // are not records are ignored, which leaves no file.
    struct Case {
        json body;
        const char* error;
    } refusals[] = {
        {{{"items", {{{"path", media_.suelto.string()}}}}, {"master", "cine"}}, "Elige al menos una mejora."},
        {{{"items", {1, "a.wav"}}, {"limpieza", "media"}}, "Añade al menos un archivo."},
        {json::object(), "Elige al menos una mejora."},
    };
    for (const auto& c : refusals) {
        Answer a = post("/api/audio/start", c.body);
        EXPECT_EQ(a.status, 400) << c.body.dump();
        EXPECT_EQ(base::loads(a.body)["error"], c.error) << c.body.dump();
    }
    // A chosen file moved away since it was added is named, with the paths the page sent, and no job starts.
    {
        // Nothing creates this file, which to the program looks the same as one that was moved.
        // The sentence gives just its name, while "faltan" returns the full path, and the file
        // still in place appears in neither.
        const std::string ida = (media_.suelto.parent_path() / "movido.wav").string();
        Answer a = post("/api/audio/start", {{"items", {{{"path", media_.suelto.string()}}, {{"path", ida}}}}, {"realzar", true}});
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(base::loads(a.body)["error"], "No encuentro en su sitio (movido o borrado): movido.wav.");
        EXPECT_EQ(base::loads(a.body)["faltan"], json::array({ida}));
    }

    // A long job: a second start meets the busy slot; the cancel leaves "Cancelado." and nothing.
    Answer a = post("/api/audio/start", {{"items", {{{"path", media_.largo.string()}}}}, {"limpieza", "fuerte"},
                                         {"realzar", true}, {"master", "tv"}});
    ASSERT_EQ(a.status, 200) << a.body;
    Answer busy = post("/api/audio/start", {{"items", {{{"path", media_.suelto.string()}}}}, {"realzar", true}});
    // A busy tool slot answers 400 with a sentence, unlike a second sync start, which answers 409.
    EXPECT_EQ(busy.status, 400);
    EXPECT_EQ(base::loads(busy.body)["error"], "Espera a que termine lo que está en marcha.");
    // The answer only confirms the request; the job winds down afterwards, so the status is polled
    // before looking at its traces.
    EXPECT_EQ(post("/api/tool_cancel", json::object()).body, testsupport::OK);
    json s = wait_end("/api/tool_status");
    EXPECT_EQ(s["message"], "Cancelado.") << s.dump();
    EXPECT_EQ(s["error"], nullptr);
    EXPECT_EQ(s["progress"], 0);
    const fs::path carpeta = media_.largo.parent_path() / "Brisvane - audio mejorado";
    // With an error code the iterator does not throw: if the results folder was never created, the
    // loop simply has no entries and nothing was left behind.
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(carpeta, ec))
        EXPECT_EQ(e.path().string().find("largo"), std::string::npos) << e.path();

    // "extrema" is read as "media".
    a = post("/api/audio/start", {{"items", {{{"path", media_.suelto.string()}}}}, {"limpieza", "extrema"},
                                  {"secuencia", false}});
    ASSERT_EQ(a.status, 200) << a.body;
    // The slot is free again after the cancel, so this start is accepted; its result must end
    // without an error.
    s = wait_end("/api/tool_status");
    ASSERT_EQ(s["error"], nullptr) << s.dump();
    EXPECT_EQ(s["result"]["archivos"][0]["limpieza"], "media");
    // A single key means that only "archivos" is present: with "secuencia" false and no wedding
    // clip, no timeline fields are added.
    EXPECT_EQ(s["result"].size(), 1u);
}

}  // namespace
