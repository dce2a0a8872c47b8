// End to end: an event with two cameras and two recorders whose clocks run 400 ppm fast and
// 60 ppm slow. The sync measures and corrects both, keeps the cameras in place, reuses the copies
// on the next run, rewrites one whose source changed, survives a failed copy, stops cleanly on a
// cancel, and never changes a byte of the sources.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "engine/extract.h"
#include "engine/fixtures.h"
#include "engine/media.h"
#include "engine/sync_job.h"
#include "sync_signals.h"

using namespace engine;
namespace fs = std::filesystem;

namespace {

constexpr int GEN_RATE = 8000;  // rendered here, written at each file's own rate

struct Take {
    std::string name;
    double t0, dur;  // real seconds of the event
    double ppm;      // the device clock's error (recorders)
    bool video;
    double gain, noise;
    std::string eq;
};

// The cameras keep true time; the recorders' files hold (1 + ppm/1e6) s of samples per real second.
const Take TAKES[] = {
    {"CAM_A.MOV", 2.0, 334.0, 0.0, true, 0.3, 0.02, "highpass=f=150,equalizer=f=2500:t=q:w=1:g=6"},
    {"CAM_B.MOV", 30.0, 316.0, 0.0, true, 1.0, 0.03, "lowpass=f=3000,equalizer=f=400:t=q:w=1:g=-8"},
    {"REC_A.WAV", 6.0, 332.0, 400.0, false, 0.8, 0.003, "anull"},
    {"REC_B.WAV", 10.0, 332.0, -60.0, false, 0.6, 0.005, "highpass=f=80"},
};
constexpr double EVENT_S = 350.0;

void write_f32(const fs::path& p, const std::vector<float>& x) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * 4));
}

void make_take(const synctest::Event& ev, const Take& t, const fs::path& dir, uint64_t seed) {
    std::vector<float> x = ev.render(t.t0, t.dur, GEN_RATE * (1.0 + t.ppm * 1e-6));
    synctest::degrade(x, t.gain, t.noise, seed);
    const fs::path raw = dir / (t.name + ".f32");
    write_f32(raw, x);
    std::vector<std::string> args;
    if (t.video) args = {"-f", "lavfi", "-i", "testsrc2=s=96x64:r=10:d=" + base::repr(t.dur)};
    args.insert(args.end(), {"-f", "f32le", "-ar", std::to_string(GEN_RATE), "-ac", "1", "-i", raw.string(), "-af",
                             t.eq, "-ar", "48000"});
    if (t.video)
        // PCM sound, as many cameras record it (and far cheaper to make than AAC).
        args.insert(args.end(), {"-ac", "2", "-c:a", "pcm_s16le", "-c:v", "libx264", "-preset", "ultrafast",
                                 "-pix_fmt", "yuv420p"});
    else
        args.insert(args.end(), {"-c:a", "pcm_s24le"});
    args.push_back((dir / t.name).string());
    fixtures::run_ffmpeg(args);
    fs::remove(raw);
}

std::string sha_of(const fs::path& p) { return base::sha256_hex(base::read_file(p)); }

// Name -> (size, modification time) of every entry of a folder.
std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> listing(const fs::path& dir) {
    std::map<std::string, std::pair<uintmax_t, fs::file_time_type>> out;
    for (const auto& e : fs::directory_iterator(dir))
        out[e.path().filename().string()] = {fs::file_size(e.path()), fs::last_write_time(e.path())};
    return out;
}

class DriftEventE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (fixtures::ffmpeg().empty()) return;
        folder_ = new fixtures::TempFolder();
        fs::create_directories(event_dir());
        const synctest::Event ev(71, EVENT_S);
        uint64_t seed = 1;
        for (const Take& t : TAKES) make_take(ev, t, event_dir(), ++seed);
        // The true sound, to measure the copies against.
        write_f32(folder_->path() / "master.f32", ev.render(0.0, EVENT_S, SR));
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override {
        if (!folder_) GTEST_SKIP() << "ffmpeg is not installed";
        for (const Take& t : TAKES) sha_[t.name] = sha_of(event_dir() / t.name);
    }
    void TearDown() override {
        force_program_route(false);
        if (!folder_) return;
        for (const Take& t : TAKES) EXPECT_EQ(sha_of(event_dir() / t.name), sha_[t.name]) << t.name;
    }

    static fs::path event_dir() { return folder_->path() / "boda"; }
    fs::path drift_dir(const std::string& name) const { return folder_->path() / name; }

    static std::vector<SourceGroup> sources() {
        std::vector<std::string> paths;
        for (const Take& t : TAKES) paths.push_back((event_dir() / t.name).string());
        return {{std::nullopt, paths}};
    }

    static std::unique_ptr<SyncJob> new_job(ProgressFn progress = {}) {
        return std::make_unique<SyncJob>(SyncJobOptions{.progress = std::move(progress), .sources = sources()});
    }

    static const Clip& clip(const SyncJob& job, const std::string& orig) {
        for (const Clip& c : job.clips)
            if (c.orig_name.value_or(c.name) == orig) return c;
        throw std::out_of_range(orig);
    }

    // Cameras stay where the event put them, counted from the first camera.
    static void expect_cameras_in_place(const SyncJob& job) {
        for (const std::string name : {"CAM_A.MOV", "CAM_B.MOV"}) {
            const Clip& c = clip(job, name);
            EXPECT_TRUE(job.synced.count(c.id) && !job.approx.count(c.id)) << name;
            const double truth = (name == std::string("CAM_A.MOV") ? 2.0 : 30.0) - 2.0;
            EXPECT_NEAR(job.positions.at(c.id), truth, 0.001) << name;
        }
    }

    // The drift left in a corrected copy, measured against the event's true sound.
    static double residual_ppm(const std::string& copy, double start_in_event) {
        const fs::path f32 = folder_->path() / "residual.f32";
        const auto raw = extract_audio(find_tool("ffmpeg"), copy, f32.string());
        if (!raw) throw std::runtime_error("no audio in " + copy);
        SyncJob probe_job({.folder = folder_->path().string()});
        Clip master;
        master.id = 0;
        master.info.duration = EVENT_S;
        master.info.video = VideoInfo{};
        master.raw = std::make_shared<RawAudio>((folder_->path() / "master.f32").string());
        probe_job.positions = {{0, 0.0}};
        const auto m = probe_job._measure_drift(source_of(std::make_shared<const std::vector<float>>(raw->read_all())),
                                                start_in_event, 1.0, {&master});
        if (!m) throw std::runtime_error("no measure of " + copy);
        return m->slope * 1e6;
    }

    static fixtures::TempFolder* folder_;
    std::map<std::string, std::string> sha_;
};

fixtures::TempFolder* DriftEventE2E::folder_ = nullptr;

// The applied factor of a 48 kHz recording: whole hertz.
constexpr double K_EFF_A = 48019.0 / 48000.0;  // 400 ppm is 19.2 Hz
constexpr double K_EFF_B = 47997.0 / 48000.0;  // -60 ppm is -2.88 Hz

}  // namespace

TEST_F(DriftEventE2E, CorrectsThenReusesThenRewritesWhenTheSourceChanges) {
    const fs::path out = drift_dir("audio corregido");
    auto job = new_job();
    job->run(out.string());

    // Both recorders measured within 2 ppm (the factor asked for, kept in each copy's note) and
    // corrected with the whole-hertz factor next to it.
    struct Want {
        const char* name;
        double truth_ppm, k_eff;
        const char* copy;
        const char* text;
    } const wants[] = {
        {"REC_A.WAV", 400.0, K_EFF_A, "REC_A - corregido Brisvane.wav",
         "REC_A.WAV se adelanta 1,43 s por hora respecto a las cámaras: se ha usado una copia corregida (tu archivo "
         "original no se ha tocado)."},
        {"REC_B.WAV", -60.0, K_EFF_B, "REC_B - corregido Brisvane.wav",
         "REC_B.WAV se retrasa 0,22 s por hora respecto a las cámaras: se ha usado una copia corregida (tu archivo "
         "original no se ha tocado)."},
    };
    ASSERT_EQ(job->drift_info.size(), 2u);
    ASSERT_GE(job->warnings.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const Want& w = wants[i];
        SCOPED_TRACE(w.name);
        const DriftRecord& d = job->drift_info[i];
        EXPECT_EQ(d.name, w.name);
        EXPECT_TRUE(d.corrected);
        EXPECT_NEAR(d.ppm, (w.k_eff - 1.0) * 1e6, 1e-6);
        EXPECT_EQ(d.file, (out / w.copy).string());
        const base::json note = base::loads(base::read_file(out / (std::string(w.copy) + ".brisvane.json")));
        EXPECT_NEAR((note["k"].get<double>() - 1.0) * 1e6, w.truth_ppm, 2.0);
        EXPECT_EQ(note["k_eff"].get<double>(), w.k_eff);
        EXPECT_EQ(note["origen"], (event_dir() / w.name).string());
        EXPECT_EQ(job->warnings[job->warnings.size() - 2 + i], w.text);

        const Clip& c = clip(*job, w.name);
        EXPECT_EQ(c.name, w.copy);
        EXPECT_EQ(c.path, (out / w.copy).string());
        EXPECT_EQ(c.orig_path, (event_dir() / w.name).string());
        EXPECT_TRUE(c.corrected);
        EXPECT_EQ(c.k, w.k_eff);
        EXPECT_TRUE(job->synced.count(c.id) && !job->approx.count(c.id));

        // What is left in the copy is the whole-hertz rounding, no more.
        const double residual = residual_ppm(c.path, (w.name == std::string("REC_A.WAV") ? 6.0 : 10.0));
        EXPECT_NEAR(residual, ((1.0 + w.truth_ppm * 1e-6) / w.k_eff - 1.0) * 1e6, 2.0);
        EXPECT_LE(std::abs(residual), 1e6 * 0.5 / 48000.0 + 2.0);
    }
    expect_cameras_in_place(*job);
    EXPECT_FALSE(job->tmp);
    const auto first = listing(out);
    EXPECT_EQ(first.size(), 4u);  // two copies, two notes

    // Second run: both copies reused, nothing in the folder touched.
    auto again = new_job();
    again->run(out.string());
    EXPECT_EQ(listing(out), first);
    ASSERT_EQ(again->drift_info.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(again->drift_info[i].file, (out / wants[i].copy).string());
        EXPECT_EQ(again->drift_info[i].ppm, job->drift_info[i].ppm);
    }
    const std::vector<std::string> tail(again->warnings.end() - 4, again->warnings.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "Se ha reutilizado la copia corregida que ya existía de REC_A.WAV (mismo ajuste).",
                        "Se ha reutilizado la copia corregida que ya existía de REC_B.WAV (mismo ajuste).",
                        wants[0].text, wants[1].text}));
    expect_cameras_in_place(*again);

    // The first recorder's modification time changes: its copy is written again under the next
    // free name; the second is still reused.
    const fs::path rec_a = event_dir() / "REC_A.WAV";
    const auto mtime = fs::last_write_time(rec_a);
    fs::last_write_time(rec_a, mtime + std::chrono::seconds(10));
    auto third = new_job();
    third->run(out.string());
    fs::last_write_time(rec_a, mtime);
    ASSERT_EQ(third->drift_info.size(), 2u);
    EXPECT_EQ(third->drift_info[0].file, (out / "REC_A - corregido Brisvane 2.wav").string());
    EXPECT_EQ(third->drift_info[1].file, (out / wants[1].copy).string());
    auto now = listing(out);
    EXPECT_EQ(now.size(), 6u);
    EXPECT_TRUE(now.count("REC_A - corregido Brisvane 2.wav.brisvane.json"));
    now.erase("REC_A - corregido Brisvane 2.wav");
    now.erase("REC_A - corregido Brisvane 2.wav.brisvane.json");
    EXPECT_EQ(now, first);
    EXPECT_EQ(third->warnings[third->warnings.size() - 3],
              "Se ha reutilizado la copia corregida que ya existía de REC_B.WAV (mismo ajuste).");
}

TEST_F(DriftEventE2E, FailedCopyBecomesANoticeAndCancelLeavesNoPartial) {
    // The second copy cannot be written (a folder stands at its partial file's name).
    const fs::path out = drift_dir("fallo");
    auto job = new_job([&](const std::string&, double, const std::string& msg) {
        if (msg == "Creando copia corregida de REC_B.WAV…")
            fs::create_directories(out / "REC_B - corregido Brisvane.wav.parcial.wav");
    });
    job->run(out.string());
    ASSERT_FALSE(job->warnings.empty());
    const std::string& last = job->warnings.back();
    EXPECT_EQ(last.rfind("No se pudo corregir el reloj de las grabadoras (", 0), 0u) << last;
    const std::string end = "). La secuencia usa el audio original.";
    EXPECT_EQ(last.substr(last.size() - end.size()), end);
    EXPECT_TRUE(job->drift_info.empty());
    // The sequence uses the recordings as they are; the first copy stays on disk with its note.
    for (const std::string name : {"REC_A.WAV", "REC_B.WAV"}) {
        const Clip& c = clip(*job, name);
        EXPECT_EQ(c.name, name);
        EXPECT_FALSE(c.corrected);
        EXPECT_EQ(c.path, (event_dir() / name).string());
    }
    EXPECT_TRUE(fs::exists(out / "REC_A - corregido Brisvane.wav"));
    EXPECT_TRUE(fs::exists(out / "REC_A - corregido Brisvane.wav.brisvane.json"));
    EXPECT_FALSE(fs::exists(out / "REC_B - corregido Brisvane.wav"));
    // The folder the test put at the partial name is not the program's: it stays, and nothing of
    // the copy was written into or over it.
    EXPECT_TRUE(fs::is_directory(out / "REC_B - corregido Brisvane.wav.parcial.wav"));
    EXPECT_TRUE(fs::is_empty(out / "REC_B - corregido Brisvane.wav.parcial.wav"));
    EXPECT_FALSE(job->tmp);

    // Cancelled while the first copy is being written.
    const fs::path out2 = drift_dir("cancelado");
    const fs::path partial = out2 / "REC_A - corregido Brisvane.wav.parcial.wav";
    std::thread watcher;
    std::atomic<bool> seen{false};
    std::string tmp_seen;
    auto job2 = new_job();
    SyncJob* j2 = job2.get();
    j2->progress_cb = [&](const std::string& stage, double, const std::string& msg) {
        if (stage == "drift" && tmp_seen.empty() && j2->tmp) tmp_seen = *j2->tmp;
        if (msg != "Creando copia corregida de REC_A.WAV…") return;
        watcher = std::thread([&] {
            for (int i = 0; i < 20000 && !seen; ++i) {
                std::error_code ec;
                if (fs::file_size(partial, ec) > 0 && !ec) seen = true;
                else std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            j2->cancel();
        });
    };
    EXPECT_THROW(job2->run(out2.string()), Cancelled);
    if (watcher.joinable()) watcher.join();
    EXPECT_TRUE(seen) << "the cancel came before the copy was being written";
    // No partial file, and no empty copies folder left behind.
    EXPECT_FALSE(fs::exists(out2));
    EXPECT_FALSE(job2->tmp);
    ASSERT_FALSE(tmp_seen.empty());
    EXPECT_FALSE(fs::exists(tmp_seen));
    EXPECT_TRUE(job2->drift_info.empty());
    for (const std::string& w : job2->warnings)
        EXPECT_EQ(w.find("No se pudo corregir el reloj"), std::string::npos) << w;

    // An empty folder means no clock correction at all.
    auto plain = new_job();
    plain->run("");
    EXPECT_TRUE(plain->drift_info.empty());
    for (const Clip& c : plain->clips) EXPECT_FALSE(c.corrected) << c.name;
    EXPECT_EQ(plain->warnings, std::vector<std::string>{});
}
