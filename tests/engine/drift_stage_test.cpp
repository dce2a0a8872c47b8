// The drift stage on hand-built clips: the measurement against the cameras, the recorders it
// picks or leaves alone, the turned-down record, the no-room notice, and (with copies written
// for real) the kept correction, the undo after a worse re-sync and a failed copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <tuple>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "engine/drift.h"
#include "engine/fixtures.h"
#include "engine/media.h"
#include "engine/sync_job.h"
#include "sync_signals.h"

using namespace engine;
namespace fs = std::filesystem;

namespace {

using Report = std::tuple<std::string, double, std::string>;

// The event: a recorder over [5, 330) s of it and three cameras inside that stretch.
constexpr double REC_T0 = 5.0, REC_DUR = 325.0;
struct CamSpan {
    double t0, dur;
};
constexpr CamSpan CAMS[] = {{10.0, 100.0}, {120.0, 100.0}, {230.0, 95.0}};

void write_f32(const fs::path& p, const std::vector<float>& x) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * 4));
}

// A recorder whose clock runs `ppm` fast: each real second holds (1 + ppm/1e6) seconds of samples.
std::vector<float> recorder_audio(const synctest::Event& ev, double ppm) {
    std::vector<float> x = ev.render(REC_T0, REC_DUR, SR * (1.0 + ppm * 1e-6));
    synctest::degrade(x, 0.8, 0.003, 1);
    return x;
}

class DriftStage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new fixtures::TempFolder();
        const synctest::Event ev(61, 340.0);
        for (double ppm : {400.0, 5.0, 20.0}) {
            const std::vector<float> x = recorder_audio(ev, ppm);
            write_f32(rec_f32(ppm), x);
            fixtures::write_wav(rec_wav(ppm), x, SR);
        }
        for (size_t i = 0; i < std::size(CAMS); ++i) {
            std::vector<float> x = ev.render(CAMS[i].t0, CAMS[i].dur, SR);
            synctest::degrade(x, 0.5, 0.02, 10 + i);
            write_f32(cam_f32(i), x);
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    static fs::path rec_f32(double ppm) { return dir_->path() / base::format("rec_%d.f32", static_cast<int>(ppm)); }
    static fs::path rec_wav(double ppm) { return dir_->path() / base::format("REC_%d.WAV", static_cast<int>(ppm)); }
    static fs::path cam_f32(size_t i) { return dir_->path() / base::format("cam_%d.f32", i); }

    base::TempDir work{"drift_stage_"};
    std::mutex m;
    std::vector<Report> reports;

    // A job holding the recorder (id 0) and the cameras (ids 1..3), as the first solve left it:
    // all placed by sound at their true starts, counted from the recorder's.
    std::unique_ptr<SyncJob> make_job(double ppm, bool cam_prints = true) {
        auto job = std::make_unique<SyncJob>(SyncJobOptions{
            .folder = work.path().string(), .workers = 2, .progress = [this](const std::string& s, double f,
                                                                               const std::string& msg) {
                std::lock_guard<std::mutex> g(m);
                reports.emplace_back(s, f, msg);
            }});
        Clip r;
        r.id = 0;
        r.path = rec_wav(ppm).string();
        r.name = base::base_name(rec_wav(ppm));
        r.info.duration = REC_DUR * (1.0 + ppm * 1e-6);
        r.info.audio = AudioInfo{1, SR, "pcm_s16le"};
        r.raw = std::make_shared<RawAudio>(rec_f32(ppm).string());
        r.group = "Audio WAV";
        job->clips.push_back(r);
        for (size_t i = 0; i < std::size(CAMS); ++i) {
            Clip c;
            c.id = static_cast<int>(i) + 1;
            c.name = base::format("C%04d.MP4", c.id);
            c.path = (dir_->path() / c.name).string();
            c.info.duration = CAMS[i].dur;
            c.info.video = VideoInfo{160, 120, 25.0, "h264"};
            c.info.audio = AudioInfo{2, 48000, "aac"};
            c.raw = std::make_shared<RawAudio>(cam_f32(i).string());
            if (cam_prints) c.fp = fingerprint(source_of(*c.raw));
            c.group = "Cámara 160x120 25p";
            job->clips.push_back(c);
        }
        job->positions = {{0, 0.0}};
        for (size_t i = 0; i < std::size(CAMS); ++i) job->positions[static_cast<int>(i) + 1] = CAMS[i].t0 - REC_T0;
        job->synced = {0, 1, 2, 3};
        job->conf = {{0, 20.0}, {1, 20.0}, {2, 20.0}, {3, 20.0}};
        job->warnings = {"aviso del primer ajuste"};
        job->unsynced_start = std::nullopt;
        return job;
    }

    // One correction of the 400-ppm recorder into `out`, and everything it must leave.
    void check_corrected(const fs::path& out);

    static std::vector<const Clip*> cams_of(const SyncJob& job) {
        std::vector<const Clip*> out;
        for (const Clip& c : job.clips)
            if (c.has_video()) out.push_back(&c);
        return out;
    }

    static std::shared_ptr<const std::vector<float>> samples(const fs::path& f32) {
        return std::make_shared<const std::vector<float>>(RawAudio(f32.string()).read_all());
    }

    static fixtures::TempFolder* dir_;
};

fixtures::TempFolder* DriftStage::dir_ = nullptr;

class DriftCopyE2E : public DriftStage {
protected:
    void SetUp() override {
        if (!tools_ok(find_tool("ffmpeg"), find_tool("ffprobe"))) GTEST_SKIP() << "no way to write media";
    }
    void TearDown() override { force_program_route(false); }
};

}  // namespace

TEST_F(DriftStage, MeasuresTheClockAndNothingAfterCompensation) {
    auto job = make_job(20.0);
    const auto cams = cams_of(*job);
    const auto rec = samples(rec_f32(20.0));
    const auto m = job->_measure_drift(source_of(rec), 0.0, 1.0, cams);
    ASSERT_TRUE(m);
    // Each point is good to a few tenths of a millisecond (the 17-lag envelope blunts the peak),
    // so three 100-s cameras pin the slope to a couple of ppm.
    EXPECT_NEAR(m->slope * 1e6, 20.0, 4.0);
    EXPECT_LT(m->err * 1e6, 3.0);
    // The longest single camera's points, not the sum over the three.
    EXPECT_GT(m->span, 80.0);
    EXPECT_LT(m->span, 100.0);
    const double k = 1.0 + m->slope;
    const auto again =
        job->_measure_drift(source_of(std::make_shared<const std::vector<float>>(warp_audio(*rec, k))), 0.0, k, cams);
    ASSERT_TRUE(again);
    EXPECT_NEAR(again->slope * 1e6, 0.0, 4.0);
}

TEST_F(DriftStage, NoMeasureWithoutAnOverlappingCamera) {
    auto job = make_job(20.0);
    const auto rec = source_of(samples(rec_f32(20.0)));
    EXPECT_FALSE(job->_measure_drift(rec, 0.0, 1.0, {}));
    // Cameras moved past the recording's end, or overlapping it by less than 12 s.
    for (double start : {400.0, REC_DUR - 11.9}) {
        for (int id = 1; id <= 3; ++id) job->positions[id] = start;
        EXPECT_FALSE(job->_measure_drift(rec, 0.0, 1.0, cams_of(*job))) << start;
    }
}

TEST_F(DriftStage, MeasurementStopsOnCancel) {
    auto job = make_job(20.0);
    job->cancel();
    EXPECT_THROW(job->_measure_drift(source_of(samples(rec_f32(20.0))), 0.0, 1.0, cams_of(*job)), Cancelled);
}

TEST_F(DriftStage, NothingToMeasure) {
    struct Case {
        const char* what;
        std::function<void(SyncJob&)> change;
    } cases[] = {
        {"only cameras", [](SyncJob& j) { j.synced.erase(0); }},
        {"recorder shorter than 300 s", [](SyncJob& j) { j.clips[0].info.duration = 299.9; }},
        {"recorder with video", [](SyncJob& j) { j.clips[0].info.video = VideoInfo{}; }},
        {"recorder placed by clock only", [](SyncJob& j) { j.approx = {0}; }},
        {"recorder without analysis audio", [](SyncJob& j) { j.clips[0].raw.reset(); }},
        {"cameras placed by clock only", [](SyncJob& j) { j.approx = {1, 2, 3}; }},
        {"no camera placed", [](SyncJob& j) { j.synced = {0}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto job = make_job(400.0);
        c.change(*job);
        const auto positions = job->positions;
        job->drift_info = {DriftRecord{"de antes", 1.0, false, 0.0, 0.0, std::nullopt}};
        reports.clear();
        job->correct_drift((work.path() / "copias").string());
        EXPECT_TRUE(job->drift_info.empty());
        EXPECT_EQ(job->warnings, std::vector<std::string>{"aviso del primer ajuste"});
        EXPECT_EQ(job->positions, positions);
        EXPECT_FALSE(fs::exists(work.path() / "copias"));
        EXPECT_TRUE(reports.empty());
    }
}

TEST_F(DriftStage, SmallDriftIsTurnedDown) {
    auto job = make_job(5.0);
    job->correct_drift((work.path() / "copias").string());
    ASSERT_EQ(job->drift_info.size(), 1u);
    const DriftRecord& d = job->drift_info[0];
    EXPECT_EQ(d.name, "REC_5.WAV");
    EXPECT_NEAR(d.ppm, 5.0, 4.0);
    EXPECT_FALSE(d.corrected);
    ASSERT_TRUE(d.err_ppm && d.tramo_s);
    EXPECT_LT(*d.err_ppm, 3.0);
    EXPECT_GT(*d.tramo_s, 80.0);
    EXPECT_FALSE(d.file);
    EXPECT_FALSE(fs::exists(work.path() / "copias"));
    EXPECT_EQ(job->clips[0].name, "REC_5.WAV");
    EXPECT_FALSE(job->clips[0].corrected);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (Report{"drift", 0.0, "Midiendo el reloj de REC_5.WAV…"}));
}

TEST_F(DriftStage, NoRoomForTheCopies) {
    // The copy folder cannot be made (a file stands where its parent should be): the same notice
    // as a full disk, the need estimated from the source's size (a sparse 1 GB file).
    auto job = make_job(400.0);
    const fs::path big = work.path() / "REC_400.WAV";
    fs::copy_file(rec_wav(400.0), big);
    fs::resize_file(big, 1000000000);
    job->clips[0].path = big.string();
    std::ofstream(work.path() / "archivo") << "x";
    job->correct_drift((work.path() / "archivo" / "copias").string());
    EXPECT_TRUE(job->drift_info.empty());
    EXPECT_EQ(job->warnings,
              (std::vector<std::string>{"aviso del primer ajuste",
                                        "No hay espacio en el disco para las copias corregidas del audio (hacen falta "
                                        "1.6 GB). La secuencia se ha hecho sin corregir el reloj."}));
    EXPECT_EQ(job->clips[0].path, big.string());
    EXPECT_FALSE(job->clips[0].corrected);
}

TEST_F(DriftStage, OnlyRemappedStagesShareTheDriftBand) {
    auto job = make_job(400.0);
    job->_remap = {{"match", "drift"}};
    job->_p("drift", 0.85, "a");
    job->_p("match", 0.0, "b");
    job->_p("match", 1.0, "c");
    const std::vector<Report> want = {{"drift", 0.85, "a"}, {"drift", 0.85, "b"}, {"drift", 1.0, "c"}};
    EXPECT_EQ(reports, want);
}

TEST_F(DriftCopyE2E, CorrectedCopyReplacesTheRecorder) {
    for (bool program : {false, true}) {
        if (program ? !find_tool("ffmpeg") || !find_tool("ffprobe") : !have_av()) continue;
        SCOPED_TRACE(program ? "program route" : "library route");
        force_program_route(program);
        reports.clear();
        check_corrected(work.path() / (program ? "programa" : "bibliotecas"));
    }
}

void DriftStage::check_corrected(const fs::path& out) {
    auto job = make_job(400.0);
    const std::string src_bytes = base::read_file(rec_wav(400.0));
    job->correct_drift(out.string());

    // Written at 8000 Hz, the factor can only be whole hertz: 3.2 Hz fast becomes 3 Hz.
    const double k_eff = 8003.0 / 8000.0;
    const fs::path copy = out / "REC_400 - corregido Brisvane.wav";
    ASSERT_EQ(job->drift_info.size(), 1u);
    const DriftRecord& d = job->drift_info[0];
    EXPECT_EQ(d.name, "REC_400.WAV");
    EXPECT_NEAR(d.ppm, (k_eff - 1.0) * 1e6, 1e-6);
    EXPECT_TRUE(d.corrected);
    EXPECT_EQ(d.file, copy.string());
    EXPECT_FALSE(d.err_ppm);

    const Clip& r = job->clips[0];
    EXPECT_EQ(r.orig_name, "REC_400.WAV");
    EXPECT_EQ(r.orig_path, rec_wav(400.0).string());
    EXPECT_EQ(r.path, copy.string());
    EXPECT_EQ(r.name, "REC_400 - corregido Brisvane.wav");
    EXPECT_TRUE(r.corrected);
    EXPECT_EQ(r.k, k_eff);
    EXPECT_DOUBLE_EQ(r.duration(), REC_DUR * 1.0004 / k_eff);
    ASSERT_TRUE(r.raw && r.fp);
    EXPECT_EQ(r.raw->n(), static_cast<size_t>(static_cast<double>(RawAudio(rec_f32(400.0).string()).n()) / k_eff));

    // The note: the measured factor within 2 ppm of the truth, the applied one beside it.
    const base::json note = base::loads(base::read_file(copy.string() + ".brisvane.json"));
    EXPECT_NEAR(note["k"].get<double>(), 1.0004, 2e-6);
    EXPECT_EQ(note["k_eff"].get<double>(), k_eff);
    EXPECT_EQ(note["tam_copia"].get<int64_t>(), static_cast<int64_t>(fs::file_size(copy)));
    EXPECT_EQ(base::read_file(rec_wav(400.0)), src_bytes);

    // The recorder's pairs as the re-sync took them (matched ahead while the clock was measured,
    // or worked out then): what matching finds afresh on the corrected audio.
    size_t recorder_pairs = 0;
    for (const auto& [key, pf] : job->_found_before) {
        if (key.first != 0 && key.second != 0) continue;
        ++recorder_pairs;
        SCOPED_TRACE(std::to_string(key.first) + "-" + std::to_string(key.second));
        EXPECT_EQ(pf.fa, job->clips[static_cast<size_t>(key.first)].fp);
        EXPECT_EQ(pf.fb, job->clips[static_cast<size_t>(key.second)].fp);
        const SyncJob::PairFound fresh =
            job->_pair_found(job->clips[static_cast<size_t>(key.first)], job->clips[static_cast<size_t>(key.second)]);
        ASSERT_EQ(pf.r.has_value(), fresh.r.has_value());
        if (pf.r) {
            EXPECT_EQ(pf.r->off, fresh.r->off);
            EXPECT_EQ(pf.r->z, fresh.r->z);
            EXPECT_EQ(pf.r->rival_off, fresh.r->rival_off);
        }
        EXPECT_EQ(pf.ok, fresh.ok);
        EXPECT_EQ(pf.fine, fresh.fine);
        EXPECT_EQ(pf.twice.has_value(), fresh.twice.has_value());
    }
    EXPECT_EQ(recorder_pairs, 3u);

    // The re-sync kept every clip placed by sound; the first solve's notices are replaced.
    EXPECT_EQ(job->synced, (std::set<int>{0, 1, 2, 3}));
    EXPECT_TRUE(job->approx.empty());
    EXPECT_EQ(job->warnings, std::vector<std::string>{"REC_400.WAV se adelanta 1,35 s por hora respecto a las "
                                                      "cámaras: se ha usado una copia corregida (tu archivo original "
                                                      "no se ha tocado)."});
    EXPECT_TRUE(job->_remap.empty());
    // Progress: measuring, the copy, then the matching folded into the drift band's end.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports[0], (Report{"drift", 0.0, "Midiendo el reloj de REC_400.WAV…"}));
    EXPECT_EQ(reports[1], (Report{"drift", 0.5, "Creando copia corregida de REC_400.WAV…"}));
    EXPECT_EQ(reports[2], (Report{"drift", 0.85, "Sincronizando de nuevo con el audio corregido…"}));
    for (size_t i = 3; i < reports.size(); ++i) {
        EXPECT_EQ(std::get<0>(reports[i]), "drift");
        EXPECT_GE(std::get<1>(reports[i]), 0.85);
    }
}

TEST_F(DriftCopyE2E, WorseResyncIsUndone) {
    // Without the cameras' fingerprints the re-sync places nothing by sound: everything goes back.
    auto job = make_job(400.0, false);
    const std::vector<Clip> clips0 = job->clips;
    const auto positions0 = job->positions;
    const fs::path out = work.path() / "copias";
    // An earlier file under the copy's name: the new copy takes the next free one.
    fs::create_directories(out);
    std::ofstream(out / "REC_400 - corregido Brisvane.wav") << "otra cosa";
    job->correct_drift(out.string());

    EXPECT_TRUE(job->drift_info.empty());
    EXPECT_EQ(job->positions, positions0);
    EXPECT_EQ(job->synced, (std::set<int>{0, 1, 2, 3}));
    EXPECT_EQ(job->warnings,
              (std::vector<std::string>{"aviso del primer ajuste",
                                        "Se midió un desfase de reloj en las grabadoras, pero al corregirlo "
                                        "sincronizaban peor, así que se ha usado el audio original."}));
    const Clip& r = job->clips[0];
    EXPECT_EQ(r.path, clips0[0].path);
    EXPECT_EQ(r.name, clips0[0].name);
    EXPECT_EQ(r.duration(), clips0[0].duration());
    EXPECT_EQ(r.raw, clips0[0].raw);
    EXPECT_FALSE(r.corrected);
    EXPECT_FALSE(r.orig_name);
    EXPECT_FALSE(r.k);
    // The copy this call wrote and its note are gone; the earlier file stays.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out)) left.push_back(base::base_name(e.path()));
    EXPECT_EQ(left, std::vector<std::string>{"REC_400 - corregido Brisvane.wav"});
    EXPECT_EQ(base::read_file(out / "REC_400 - corregido Brisvane.wav"), "otra cosa");
    EXPECT_TRUE(std::find(reports.begin(), reports.end(),
                          Report{"drift", 0.5, "Creando copia corregida de REC_400.WAV…"}) != reports.end());
}

TEST_F(DriftCopyE2E, FailedCopyPutsTheJobBack) {
    auto job = make_job(400.0);
    const fs::path broken = work.path() / "REC_400.WAV";
    std::ofstream(broken) << "no es audio";
    job->clips[0].path = broken.string();
    const std::vector<Clip> clips0 = job->clips;
    const auto positions0 = job->positions;
    const auto edges0 = job->edges.size();
    EXPECT_ANY_THROW(job->correct_drift((work.path() / "copias").string()));
    EXPECT_TRUE(job->drift_info.empty());
    EXPECT_EQ(job->positions, positions0);
    EXPECT_EQ(job->edges.size(), edges0);
    EXPECT_EQ(job->warnings, std::vector<std::string>{"aviso del primer ajuste"});
    EXPECT_EQ(job->clips[0].path, broken.string());
    EXPECT_FALSE(job->clips[0].corrected);
    EXPECT_EQ(job->clips[0].raw, clips0[0].raw);
    EXPECT_EQ(base::read_file(broken), "no es audio");
    // No partial file, and the folder the call made for a copy that never came is gone.
    EXPECT_FALSE(fs::exists(work.path() / "copias"));
}

TEST_F(DriftCopyE2E, CopyWithAnotherFactorThanForeseenIsMatchedWithIt) {
    // The clip's noted rate is not the file's, so the factor foreseen for the copy (whole hertz of
    // 44100) is not the one the writer applies (whole hertz of 8000): the recorder's analysis audio
    // is compensated again with the applied one and the timeline matched once more.
    auto job = make_job(400.0);
    job->clips[0].info.audio->rate = 44100;
    job->correct_drift((work.path() / "copias").string());
    const double k_eff = 8003.0 / 8000.0;
    ASSERT_EQ(job->drift_info.size(), 1u);
    EXPECT_NEAR(job->drift_info[0].ppm, (k_eff - 1.0) * 1e6, 1e-6);
    const Clip& r = job->clips[0];
    EXPECT_EQ(r.k, k_eff);
    EXPECT_DOUBLE_EQ(r.duration(), REC_DUR * 1.0004 / k_eff);
    const auto own = samples(rec_f32(400.0));
    const std::vector<float> want = warp_audio(*own, k_eff);
    ASSERT_TRUE(r.raw && r.fp);
    EXPECT_EQ(r.raw->read_all(), want);
    EXPECT_EQ(r.fp->data, fingerprint(source_of(std::make_shared<const std::vector<float>>(want)))->data);
    EXPECT_EQ(job->synced, (std::set<int>{0, 1, 2, 3}));
    EXPECT_TRUE(job->approx.empty());
    EXPECT_EQ(std::count(reports.begin(), reports.end(),
                         Report{"drift", 0.85, "Sincronizando de nuevo con el audio corregido…"}),
              2);
}

TEST_F(DriftCopyE2E, CancelDuringTheResyncPutsTheJobBack) {
    // The copy may still be being written while the timeline is matched again: a cancel there
    // stops both, leaves no partial file, and a copy that did complete keeps its note.
    auto job = make_job(400.0);
    const std::vector<Clip> clips0 = job->clips;
    const auto positions0 = job->positions;
    SyncJob* j = job.get();
    job->progress_cb = [j](const std::string&, double, const std::string& msg) {
        if (msg == "Sincronizando de nuevo con el audio corregido…") j->cancel();
    };
    const fs::path out = work.path() / "copias";
    EXPECT_THROW(job->correct_drift(out.string()), Cancelled);
    EXPECT_TRUE(job->drift_info.empty());
    EXPECT_EQ(job->positions, positions0);
    EXPECT_EQ(job->warnings, std::vector<std::string>{"aviso del primer ajuste"});
    EXPECT_EQ(job->clips[0].path, clips0[0].path);
    EXPECT_EQ(job->clips[0].raw, clips0[0].raw);
    EXPECT_FALSE(job->clips[0].corrected);
    EXPECT_TRUE(job->_remap.empty());
    // The folder stays only when a copy in it was complete.
    if (!fs::exists(out)) return;
    EXPECT_FALSE(fs::is_empty(out));
    for (const auto& e : fs::directory_iterator(out)) {
        const std::string name = base::base_name(e.path());
        EXPECT_EQ(name.find(".parcial"), std::string::npos) << name;
        if (name == "REC_400 - corregido Brisvane.wav") {
            EXPECT_TRUE(fs::exists(e.path().string() + ".brisvane.json"));
        }
    }
}

TEST_F(DriftCopyE2E, CancelBeforeTheCopyLeavesNoEmptyFolder) {
    // Cancelled as the copy starts: the copy stops at once and the folder it was to go in, made
    // by this call, is not left behind empty. A folder that was there before stays.
    for (bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "folder made earlier" : "folder made by the stage");
        auto job = make_job(400.0);
        SyncJob* j = job.get();
        job->progress_cb = [j](const std::string&, double, const std::string& msg) {
            if (msg.rfind("Creando copia corregida", 0) == 0) j->cancel();
        };
        const fs::path out = work.path() / (existed ? "ya estaba" : "nueva") / "copias";
        if (existed) fs::create_directories(out);
        EXPECT_THROW(job->correct_drift(out.string()), Cancelled);
        EXPECT_EQ(fs::exists(out), existed);
        if (existed) {
            EXPECT_TRUE(fs::is_empty(out));
        }
        EXPECT_FALSE(job->clips[0].corrected);
    }
}
