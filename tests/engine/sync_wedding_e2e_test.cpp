/*
 * Runs whole sync jobs on a generated wedding and compares the result with the known start of each
 * recording. The media files are made once per suite and shared by the tests, while each test
 * creates its own SyncJob. check() holds the expectations on a finished job, so both ways of
 * reading media must meet the same ones; the remaining tests cover repeatability and what a
 * cancelled job leaves behind. Without ffmpeg the whole suite is skipped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "engine/fixtures.h"
#include "engine/media.h"
#include "engine/sync_job.h"
#include "sync_wedding.h"

using namespace engine;
namespace fs = std::filesystem;

namespace {

class SyncWeddingE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves wedding_ null, which is what SetUp looks at to skip each test.
        if (fixtures::ffmpeg().empty()) return;
        folder_ = new fixtures::TempFolder();
        wedding_ = new synctest::Wedding(synctest::make_wedding(folder_->path()));
    }
    static void TearDownTestSuite() {
        delete wedding_;
        delete folder_;
        wedding_ = nullptr;
        folder_ = nullptr;
    }
    void SetUp() override {
        if (!wedding_) GTEST_SKIP() << "ffmpeg is not installed";
    }
    // The route switch outlives the job, so it is put back after each test. Otherwise the tests
    // after ProgramRoute would run on the route it forced.
    void TearDown() override { force_program_route(false); }

    static std::unique_ptr<SyncJob> run_job(int workers = 0) {
        auto job = std::make_unique<SyncJob>(SyncJobOptions{.workers = workers, .sources = wedding_->sources()});
        job->run();
        return job;
    }

    // Returns -1 for files that did not become clips, such as the two unreadable ones. check()
    // asks for those too but never uses the result, because neither of their flags is set.
    static int id_of(const SyncJob& job, const std::string& name) {
        for (const Clip& c : job.clips)
            if (c.name == name) return c.id;
        return -1;
    }

    // Every expectation on a finished sync of the wedding.
    static void check(const SyncJob& job) {
        const synctest::Wedding& w = *wedding_;
        // The empty file and the text file are left out; the others are clips, in order.
        std::vector<std::string> names;
        for (const Clip& c : job.clips) names.push_back(c.name);
        const std::vector<std::string> want_names = {"ZOOM0001.WAV",     "C0001.MP4", "C0002.MP4", "C0003.MP4",
                                                     "C0002 copia.MP4", "VID_20240601.mp4", "C0004.MP4",
                                                     "ensayo.m4a"};
        // Stops here on a mismatch, since the lookups by id below would throw for a missing clip.
        ASSERT_EQ(names, want_names);

        std::set<int> want_synced, want_approx;
        // The timeline starts at the earliest clip placed by sound, not at the start of the
        // master. That is the recorder at 2.0 s, so C0001.MP4 is expected at 5.1234567 - 2 =
        // 3.1234567.
        double origin = 1e9;
        for (const auto& f : w.files)
            if (f.by_sound) origin = std::min(origin, *f.t0);
        for (const auto& f : w.files) {
            const int id = id_of(job, f.name);
            if (f.by_sound || f.by_clock) want_synced.insert(id);
            if (f.by_clock) want_approx.insert(id);
            if (f.by_sound) {
                EXPECT_NEAR(job.positions.at(id), *f.t0 - origin, 0.001) << f.name;
                EXPECT_GT(job.conf_of(id), Z_MIN_CLARO) << f.name;
            }
            if (f.by_clock) {
                // Camera clocks keep whole seconds: placed to about a second.
                EXPECT_NEAR(job.positions.at(id), *f.t0 - origin, 1.0) << f.name;
            }
        }
        EXPECT_EQ(job.synced, want_synced);
        EXPECT_EQ(job.approx, want_approx);
        EXPECT_EQ(job.n_unsynced, 1);
        const int unrelated = id_of(job, "ensayo.m4a");
        ASSERT_TRUE(job.unsynced_start);
        EXPECT_EQ(job.positions.at(unrelated), *job.unsynced_start);
        double end = 0.0;
        // Indexing clips by id relies on each id being the clip's position in the list.
        for (int id : job.synced) end = std::max(end, job.positions.at(id) + job.clips[id].duration());
        EXPECT_NEAR(*job.unsynced_start, end + 10.0, 1e-9);
        for (const auto& [id, p] : job.positions) EXPECT_GE(p, 0.0) << id;

        const std::vector<std::string> want_warnings = {
            "Archivo(s) que no se han podido leer como vídeo o audio y se han dejado fuera: notas.txt, vacio.mp4.",
            "«C0002 copia.MP4» es una copia idéntica de «C0002.MP4»: sobra uno de los dos.",
            "Sin audio utilizable (van al final): C0004.MP4",
            "1 clip(s) no tienen sonido en común con nadie y se han colocado por la hora de la cámara (morados, "
            "precisión aprox. ±1 s): ajústalos a ojo si hace falta.",
        };
        // The copy is reported but still placed by its sound, at the same time as its original.
        // The notice and the pair below both name the original first.
        EXPECT_EQ(job.warnings, want_warnings);
        EXPECT_EQ(job.duplicados, (std::vector<std::pair<std::string, std::string>>{{"C0002.MP4", "C0002 copia.MP4"}}));
        // Nothing of the analysis is left behind.
        EXPECT_FALSE(job.tmp);
        for (const Clip& c : job.clips) {
            EXPECT_FALSE(c.raw) << c.name;
            EXPECT_FALSE(c.fp) << c.name;
        }
    }

    static fixtures::TempFolder* folder_;
    static synctest::Wedding* wedding_;
};

fixtures::TempFolder* SyncWeddingE2E::folder_ = nullptr;
synctest::Wedding* SyncWeddingE2E::wedding_ = nullptr;

}  // namespace

TEST_F(SyncWeddingE2E, LibraryRoute) {
    // The program alone is enough to generate the wedding, so the libraries need a check of their
    // own.
    if (!have_av()) GTEST_SKIP() << "FFmpeg's libraries are not usable";
    force_program_route(false);
    check(*run_job());
}

TEST_F(SyncWeddingE2E, ProgramRoute) {
    force_program_route(true);
    check(*run_job());
}

TEST_F(SyncWeddingE2E, RepeatableWhateverTheWorkers) {
    const auto a = run_job(1);
    const auto b = run_job(6);
    // Exact equality is intended, also for the doubles: the number of workers must not change the
    // order in which results are combined. The edges are compared by index for the same reason.
    EXPECT_EQ(a->positions, b->positions);
    EXPECT_EQ(a->conf, b->conf);
    EXPECT_EQ(a->warnings, b->warnings);
    ASSERT_EQ(a->edges.size(), b->edges.size());
    for (size_t i = 0; i < a->edges.size(); ++i) {
        EXPECT_EQ(a->edges[i].a, b->edges[i].a);
        EXPECT_EQ(a->edges[i].b, b->edges[i].b);
        EXPECT_EQ(a->edges[i].r.off, b->edges[i].r.off);
    }
}

TEST_F(SyncWeddingE2E, CancelDuringAnalysisLeavesNothing) {
    std::string tmp_seen;
    std::atomic<int> audio_reports{0};
    SyncJob* self = nullptr;
    auto job = std::make_unique<SyncJob>(SyncJobOptions{
        .workers = 2,
        .progress =
            [&](const std::string& stage, double, const std::string&) {
                // The counter goes up only for audio reports, and only the first one gets in, so
                // tmp_seen is written once even if reports come from several threads.
                if (stage == "audio" && audio_reports++ == 0) {
                    tmp_seen = *self->tmp;
                    // Cancels from another thread and waits for it inside the callback. If the job
                    // held a lock here that cancel() also needs, the test would hang.
                    std::thread([self] { self->cancel(); }).join();
                }
            },
        .sources = wedding_->sources()});
    // The callback is built before the job exists, so it reaches the job through this pointer,
    // which must be set before run().
    self = job.get();
    EXPECT_THROW(job->run(), Cancelled);
    // Shows that the cancel really came during the analysis. With an empty path the check that the
    // folder is gone would prove nothing.
    ASSERT_FALSE(tmp_seen.empty());
    EXPECT_FALSE(fs::exists(tmp_seen));
    EXPECT_FALSE(job->tmp);
    for (const Clip& c : job->clips) {
        EXPECT_FALSE(c.raw);
        EXPECT_FALSE(c.fp);
    }
    EXPECT_TRUE(job->edges.empty());
    EXPECT_TRUE(job->positions.empty());
}

TEST_F(SyncWeddingE2E, CancelBeforeRunProbesNothing) {
    std::vector<std::string> messages;
    std::mutex m;
    SyncJob job({.progress =
                     [&](const std::string&, double, const std::string& msg) {
                         std::lock_guard<std::mutex> g(m);
                         messages.push_back(msg);
                     },
                 .sources = wedding_->sources()});
    // The request must survive until run(), which may not clear it when it starts.
    job.cancel();
    EXPECT_THROW(job.run(), Cancelled);
    // The wedding lists ten files and the message counts nine, so one is left out before this
    // report. No later message may follow.
    EXPECT_EQ(messages, (std::vector<std::string>{"Leyendo 9 archivos…"}));
    EXPECT_FALSE(job.scanned);
    EXPECT_FALSE(job.tmp);
}
