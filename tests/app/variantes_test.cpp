// Wedding variants: the page's items related to the last sync, the protected sources, the
// reduced copies with swapped and split clips, and the variant timeline pair.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/items.h"
#include "app/jobs.h"
#include "app/request_text.h"
#include "app/variantes.h"
#include "base/errors.h"
#include "base/json.h"
#include "exporter/helpers.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using base::json;
using bvtest::audio;
using bvtest::clip;
using bvtest::video;

using testsupport::touch;

// A finished sync over real (tiny) files: clip 0 a camera, clip 1 a recorder replaced by its
// corrected copy, clip 2 a second camera.
struct Boda {
    bvtest::Scratch dir;
    std::shared_ptr<app::LastSync> last = std::make_shared<app::LastSync>();

    // The files go on disk first and the SyncResult is then built with clip paths that point at
    // them, so path matching and file checks run against real entries.
    Boda() {
        // The first four names become clips or a clip's original, suelto.wav stays loose, and the
        // last three are there to be skipped: one wrong extension and two names that start with a
        // dot.
        for (const char* n : {"cam.mp4", "zoom.wav", "zoom - corregido.wav", "cam2.mov", "suelto.wav",
                              "notas.txt", "._cam.mp4", ".oculto.wav"})
            touch(dir.path(n));
        // A folder with a sound file's extension: a check by extension alone would take it for
        // media. It also gives the parent-folder step in a later test a real folder to climb out
        // of.
        fs::create_directories(dir.path("carpeta.wav"));
        auto job = std::make_shared<engine::SyncResult>();
        job->folder = dir.dir().string();
        bvtest::place(*job, clip(0, "cam.mp4", "Cámara", 10, video(1920, 1080, 25), audio(2), dir.path("cam.mp4")), 0);
        auto rec = clip(1, "zoom - corregido.wav", "Audio WAV", 12, std::nullopt, audio(2),
                        dir.path("zoom - corregido.wav"));
        // The clip's path is the corrected copy while orig_path keeps the recorder's own file, so
        // this one clip stands for two files on disk.
        rec.orig_path = dir.path("zoom.wav");
        rec.orig_name = "zoom.wav";
        rec.corrected = true;
        bvtest::place(*job, rec, 1.0);
        bvtest::place(*job, clip(2, "cam2.mov", "Cámara 2", 5, video(1920, 1080, 25), audio(2), dir.path("cam2.mov")), 2.0);
        last->job = job;
        last->fps = "auto";
        last->name = "Boda Ana";
        last->xml = dir.path("Boda Ana - Brisvane.xml");
        last->dir = dir.dir().string();
    }
    std::string p(const char* n) const { return dir.path(n); }
};

// The filter goes by type, not content: an empty object passes, while numbers, text, null and
// nested lists drop out. An items value that is not a list gives the same result as an empty one.
TEST(ItemsFilter, KeepsOnlyRecordsInOrder) {
    struct Case {
        const char* body;
        const char* want;
    } cases[] = {
        {R"({"items": [1, "a.wav", {"path": "b"}, null, {"path": "c", "id": 2}, [3]]})",
         R"([{"path": "b"}, {"path": "c", "id": 2}])"},
        {R"({"items": [1, "a.wav"]})", "[]"},
        {R"({})", "[]"},
        {R"({"items": false})", "[]"},
        {R"({"items": null})", "[]"},
        {R"({"items": {"path": "b"}})", "[]"},
        {R"({"items": "a.wav"})", "[]"},
        {R"({"items": [{}]})", "[{}]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::dumps(app::items_de(base::loads(c.body))), c.want) << c.body;
    // A missing or odd items field is tolerated, but a body that is not an object at all ends in
    // an exception.
    EXPECT_THROW(app::items_de(json::array()), std::invalid_argument);
}

TEST(Preparar, RelatesItemsToClipsOfTheLastSync) {
    Boda b;
    // The same file twice (once through a parent-folder step) counts once, through the first id;
    // a clip id with another path is a loose file; id 0 is a real id; an id as text names none.
    json items = json::array({
        {{"path", b.p("zoom - corregido.wav")}, {"id", 1}},
        {{"path", b.p("carpeta.wav") + "/../zoom - corregido.wav"}, {"id", 2}},
        {{"path", b.p("suelto.wav")}, {"id", 2}},
        {{"path", b.p("cam.mp4")}, {"id", 0}},
        {{"path", b.p("cam2.mov")}, {"id", "2"}},
    });
    // Five items give four entries: the second resolves to the same file as the first and is
    // dropped, together with its id 2.
    auto sel = app::preparar(items, b.last.get());
    ASSERT_EQ(sel.size(), 4u);
    EXPECT_EQ(sel[0].path, b.p("zoom - corregido.wav"));
    ASSERT_TRUE(sel[0].clip);
    EXPECT_EQ(sel[0].clip->id, 1);
    EXPECT_EQ(sel[1].path, b.p("suelto.wav"));
    // Id 2 exists in the sync, but its clip is cam2.mov, so id and path disagree and no clip is
    // attached.
    EXPECT_FALSE(sel[1].clip);
    ASSERT_TRUE(sel[2].clip);
    EXPECT_EQ(sel[2].clip->id, 0);
    EXPECT_EQ(sel[3].path, b.p("cam2.mov"));
    // The path does match clip 2 here; the id being text is what keeps the clip from being
    // attached.
    EXPECT_FALSE(sel[3].clip);
}

TEST(Preparar, SkipsWhatIsNoMediaFileAndRefusesAnEmptySelection) {
    Boda b;
    json skipped = json::array({
        {{"path", b.p("carpeta.wav")}},
        {{"path", b.p("falta.wav")}},
        {{"path", b.p("._cam.mp4")}},
        {{"path", b.p(".oculto.wav")}},
        {{"path", b.p("notas.txt")}},
        {{"path", nullptr}},
        {{"path", ""}},
        {{"path", 0}},
        {{"path", false}},
        {{"id", 0}},
    });
    // Trying the items one by one shows that each is refused by itself; a single call with the
    // whole list would not tell which one slipped through.
    for (const auto& item : skipped) {
        try {
            app::preparar(json::array({item}), b.last.get());
            ADD_FAILURE() << item.dump();
        } catch (const base::InvalidInput& e) {
            EXPECT_STREQ(e.what(), "Añade al menos un archivo.");
        }
    }
    EXPECT_THROW(app::preparar(skipped, b.last.get()), base::InvalidInput);
    EXPECT_THROW(app::preparar(json::array(), nullptr), base::InvalidInput);
    // A null selection with no sync ends in the same InvalidInput as an empty list, not in a JSON
    // type error.
    EXPECT_THROW(app::preparar(json(nullptr), nullptr), base::InvalidInput);
    // A good item among them is the whole selection.
    skipped.push_back({{"path", b.p("suelto.wav")}});
    EXPECT_EQ(app::preparar(skipped, b.last.get()).size(), 1u);
}

TEST(Preparar, RelativePathsCountFromTheWorkingFolder) {
    Boda b;
    // Back is declared after b, so it is destroyed first and the working folder is restored before
    // b goes, even when an ASSERT leaves the test early. The working folder belongs to the whole
    // process, so without this later tests would start in the wrong place.
    struct Back {
        fs::path cwd = fs::current_path();
        ~Back() { fs::current_path(cwd); }
    } back;
    fs::current_path(b.dir.dir());
    auto sel = app::preparar(json::array({{{"path", "./suelto.wav"}}, {{"path", "cam.mp4"}, {"id", 0}}}),
                             b.last.get());
    ASSERT_EQ(sel.size(), 2u);
    // The entry holds the full path with the ./ step gone. Clip paths have that same form, which
    // is how the bare cam.mp4 below can match clip 0.
    EXPECT_EQ(sel[0].path, b.p("suelto.wav"));
    EXPECT_TRUE(sel[1].clip);
}

TEST(Originales, ProtectsSelectedFilesAndEveryClipOfTheSync) {
    Boda b;
    json items = json::array({{{"path", b.p("suelto.wav")}}, {{"path", b.p("cam.mp4")}, {"id", 0}}});
    // Selected files come first, then the clips in sync order. cam.mp4 is in both groups and
    // appears once, and clip 1 adds its corrected copy followed by the original recording.
    auto with_sync = app::originales(app::preparar(items, b.last.get()), b.last.get());
    std::vector<std::string> want = {b.p("suelto.wav"), b.p("cam.mp4"), b.p("zoom - corregido.wav"),
                                     b.p("zoom.wav"), b.p("cam2.mov")};
    EXPECT_EQ(with_sync, want);

    // Without a finished sync every file is loose and only the selection is protected.
    auto sel = app::preparar(items, nullptr);
    for (const auto& s : sel) EXPECT_FALSE(s.clip);
    EXPECT_EQ(app::originales(sel, nullptr), (std::vector<std::string>{b.p("suelto.wav"), b.p("cam.mp4")}));
    app::LastSync no_job;
    // A LastSync whose job is not set gives the same result as no sync.
    EXPECT_EQ(app::originales(sel, &no_job).size(), 2u);
}

// Clips 0..7 where clip 3 is a recorder placed by sound and clip 5 one placed by time only.
engine::SyncResult ocho_clips() {
    engine::SyncResult job;
    job.folder = "/media/boda";
    job.unsynced_start = 40.0;
    for (int id = 0; id < 8; ++id) {
        bool rec = id == 3 || id == 5;
        auto c = rec ? clip(id, "rec" + std::to_string(id) + ".wav", "Audio WAV", 20, std::nullopt, audio(2, 44100))
                     : clip(id, "cam" + std::to_string(id) + ".mp4", "Cámara", 10, video(1920, 1080, 25), audio(2));
        // Start and confidence derive from the id, so a copied value gives away its source clip:
        // clip 3 starts at 9.0 with confidence 13.0. Clip 4 has no confidence and clip 6 is not in
        // synced, which lets the tests see how absent entries carry over.
        job.positions[id] = id * 3.0;
        if (id != 6) job.synced.insert(id);
        // Clip 5 is in both sets: approx qualifies a synced clip, it does not replace that mark.
        if (id == 5) job.approx.insert(id);
        if (id != 4) job.conf[id] = 10.0 + id;
        job.clips.push_back(c);
    }
    return job;
}

TEST(CopiaJob, SplitClipsTakeNewIdsAtTheirPlace) {
    const auto job = ocho_clips();
    app::AudioCambio pcm{2, 48000, "pcm_s24le"};
    app::Dividir dividir = {
        {3, {{"/out/rec3 - voces.wav", "Audio WAV · voces", pcm}, {"/out/rec3 - música.wav", "Audio WAV · música", pcm}}},
        {5, {{"/out/rec5 - voces.wav", "Audio WAV · voces", {std::nullopt, 32000, std::nullopt}}}},
    };
    // A swap of a split clip is never consulted.
    auto r = app::copia_job(job, {{3, "/out/otro.wav"}}, dividir);

    std::vector<int> ids;
    for (const auto& c : r.clips) ids.push_back(c.id);
    // Ids 0 to 7 are taken, so new ones run from 8: clip 3 becomes 8 and 9, clip 5 becomes 10. The
    // extra part moves clip 4 to index 5 and clip 5's part to index 6, which the lookups below
    // rely on.
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 8, 9, 4, 10, 6, 7}));
    const auto& v = r.clips[3];
    const auto& m = r.clips[4];
    EXPECT_EQ(v.path, "/out/rec3 - voces.wav");
    EXPECT_EQ(v.name, "rec3 - voces.wav");
    EXPECT_EQ(v.group, "Audio WAV · voces");
    EXPECT_EQ(m.name, "rec3 - música.wav");
    EXPECT_EQ(m.group, "Audio WAV · música");
    ASSERT_TRUE(v.info.audio);
    EXPECT_EQ(*v.info.audio, (engine::AudioInfo{2, 48000, "pcm_s24le"}));
    // The duration stays that of clip 3, since the change carries sound format fields and no
    // length.
    EXPECT_EQ(v.info.duration, 20);
    // Both parts start where clip 3 did, at 3 * 3.0, so they play in parallel on the timeline.
    EXPECT_EQ(r.positions.at(8), 9.0);
    EXPECT_EQ(r.positions.at(9), 9.0);
    EXPECT_TRUE(r.synced.count(8) && r.synced.count(9));
    EXPECT_FALSE(r.approx.count(8) || r.approx.count(9));
    EXPECT_EQ(r.conf.at(8), 13.0);
    EXPECT_EQ(r.conf.at(9), 13.0);
    // Clip 5: placed by time only; a partial sound record overrides only what it names.
    const auto& t = r.clips[6];
    EXPECT_TRUE(r.synced.count(10) && r.approx.count(10));
    // Here the change names just the rate: 32000 replaces 44100, while the 2 channels and the
    // codec come from clip 5.
    EXPECT_EQ(*t.info.audio, (engine::AudioInfo{2, 32000, "aac"}));
    EXPECT_EQ(r.conf.at(10), 15.0);
    EXPECT_EQ(r.folder, job.folder);
    EXPECT_EQ(r.unsynced_start, job.unsynced_start);
    // The other clips keep everything, the source record is untouched.
    EXPECT_EQ(r.clips[5].path, job.clips[4].path);
    EXPECT_EQ(job.clips.size(), 8u);
    EXPECT_EQ(job.clips[3].path, "/media/boda/rec3.wav");
    EXPECT_FALSE(job.positions.count(8));
}

TEST(CopiaJob, SplitWithoutSoundRecordOrConfidence) {
    auto job = ocho_clips();
    job.clips[4].info.audio.reset();
    job.unsynced_start.reset();
    auto r = app::copia_job(job, {}, {{4, {{"/out/x.wav", "L", {1, 22050, std::nullopt}}}}, {6, {{"/out/y.wav", "M", {}}}}});
    const auto& a = r.clips[4];
    EXPECT_EQ(a.id, 8);
    // Clip 4 has no sound record to build on, so one is made from the change: 1 channel, 22050 Hz,
    // and an empty codec because none was given.
    EXPECT_EQ(*a.info.audio, (engine::AudioInfo{1, 22050, ""}));
    EXPECT_EQ(r.conf.at(8), 0.0);  // clip 4 had none
    EXPECT_FALSE(r.synced.count(9));  // clip 6 was not placed by sound
    // An absent start stays absent instead of turning into 0.
    EXPECT_FALSE(r.unsynced_start);
}

TEST(CopiaJob, SwapChangesOnlyPathAndName) {
    const auto job = ocho_clips();
    auto r = app::copia_job(job, {{3, "/out/rec3 - mejorado Brisvane.wav"}});
    ASSERT_EQ(r.clips.size(), 8u);
    const auto& c = r.clips[3];
    EXPECT_EQ(c.id, 3);
    EXPECT_EQ(c.path, "/out/rec3 - mejorado Brisvane.wav");
    // The name is the last part of the new path, while group, info and rel are left as they were
    // and not worked out again from the new file.
    EXPECT_EQ(c.name, "rec3 - mejorado Brisvane.wav");
    EXPECT_EQ(c.group, job.clips[3].group);
    EXPECT_EQ(c.info, job.clips[3].info);
    EXPECT_EQ(c.rel, job.clips[3].rel);
    // The swapped clip keeps its id, so the maps and sets keyed by id must come through equal.
    EXPECT_EQ(r.positions, job.positions);
    EXPECT_EQ(r.synced, job.synced);
    EXPECT_EQ(r.approx, job.approx);
    EXPECT_EQ(r.conf, job.conf);
    EXPECT_EQ(job.clips[3].path, "/media/boda/rec3.wav");
    // No clips: nothing to copy, nothing fails.
    EXPECT_TRUE(app::copia_job(engine::SyncResult{}, {{0, "/x.wav"}}).clips.empty());
}

TEST(ExportarVariante, WritesThePairBesideTheWeddingAndListsIt) {
    Boda b;
    // Clip 1 alone differs from the finished sync. The swapped-in file is not created on disk, so
    // the export has to work from the clip record.
    auto job = app::copia_job(*b.last->job, {{1, b.p("zoom - mejorado Brisvane.wav")}});
    auto r = app::exportar_variante(*b.last, job, "audio mejorado");
    const std::string xml = b.p("Boda Ana - Brisvane (audio mejorado).xml");
    const std::string fcp = b.p("Boda Ana - Brisvane (audio mejorado).fcpxml");
    // Comparing the whole dump fails on an extra key as well as on a wrong value. The FCPXML is
    // reported by name, without its path.
    EXPECT_EQ(base::dumps(r), base::dumps(json{{"xml", xml},
                                               {"xml_name", "Boda Ana - Brisvane (audio mejorado).xml"},
                                               {"fcpxml_name", "Boda Ana - Brisvane (audio mejorado).fcpxml"},
                                               {"seq_name", "Boda Ana (Brisvane, audio mejorado)"}}));
    EXPECT_TRUE(app::is_output(xml));
    EXPECT_TRUE(app::is_output(fcp));
    const std::string text = bvtest::slurp(xml);
    EXPECT_NE(text.find("<name>Boda Ana (Brisvane, audio mejorado)</name>"), std::string::npos);
    // Paths are percent-encoded in the XML, so both searches write a space as %20. With plain
    // spaces the check that the corrected copy is gone would pass without proving anything.
    EXPECT_NE(text.find("zoom%20-%20mejorado%20Brisvane.wav"), std::string::npos);
    EXPECT_EQ(text.find("zoom%20-%20corregido.wav"), std::string::npos);
    EXPECT_EQ(text.find("<marker>"), std::string::npos);
    const std::string ftext = bvtest::slurp(fcp);
    EXPECT_NE(ftext.find("Boda Ana (Brisvane, audio mejorado)"), std::string::npos);

    // The same suffix again replaces the pair; markers reach both files.
    auto again = app::exportar_variante(*b.last, *b.last->job, "audio mejorado", {{3.0, "Canción: A – B", "x"}});
    EXPECT_EQ(again["xml"], xml);
    // The search is for the raw UTF-8 text, so a writer that escaped the accents or the long dash
    // would fail here.
    EXPECT_NE(bvtest::slurp(xml).find("Canción: A – B"), std::string::npos);
    EXPECT_NE(bvtest::slurp(fcp).find("Canción: A – B"), std::string::npos);
}

TEST(ExportarVariante, FcpxmlFailureLeavesOnlyTheXml) {
    Boda b;
    const std::string fcp = b.p("Boda Ana - Brisvane (voces y música).fcpxml");
    fs::create_directories(fcp);  // a folder where the file should go: the writer fails
    auto r = app::exportar_variante(*b.last, *b.last->job, "voces y música");
    // A failed FCPXML is reported as an empty name and not as an exception, because the XML is
    // already a usable result.
    EXPECT_EQ(r["fcpxml_name"], "");
    EXPECT_EQ(r["xml"], b.p("Boda Ana - Brisvane (voces y música).xml"));
    EXPECT_EQ(r["xml_name"], "Boda Ana - Brisvane (voces y música).xml");
    EXPECT_TRUE(app::is_output(r["xml"].get<std::string>()));
    // The path does exist on disk, as the folder made above, so existence alone must not be enough
    // to list it.
    EXPECT_FALSE(app::is_output(fcp));
    EXPECT_TRUE(fs::exists(r["xml"].get<std::string>()));
}

TEST(ExportarVariante, XmlFailureReachesTheCallerAndListsNothing) {
    Boda b;
    const std::string xml = b.p("Boda Ana - Brisvane (canciones).xml");
    fs::create_directories(xml);
    // Without the XML there is no variant to return, so this failure is passed on, unlike that of
    // the FCPXML. The check leaves the exception type open.
    EXPECT_ANY_THROW(app::exportar_variante(*b.last, *b.last->job, "canciones"));
    EXPECT_FALSE(app::is_output(xml));
    EXPECT_FALSE(app::is_output(b.p("Boda Ana - Brisvane (canciones).fcpxml")));
}

}  // namespace
