/*
 * Checks how a SyncJob is built, reports progress, fails and stops, without a complete
 * synchronisation. Missing or empty options are refused by the constructor, while unusable files
 * and a missing folder show up as errors from run(). Progress and cancellation are driven directly
 * through _p and _check.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "base/files.h"
#include "base/threads.h"
#include "engine/sync_job.h"

using namespace engine;

namespace {

using Report = std::tuple<std::string, double, std::string>;

// The callback captures this, so a Recorder has to outlive the job that holds it; the test
// declares it first for that reason. The mutex lets reports arrive from several threads.
struct Recorder {
    std::mutex m;
    std::vector<Report> reports;
    ProgressFn fn() {
        return [this](const std::string& s, double f, const std::string& msg) {
            std::lock_guard<std::mutex> g(m);
            reports.emplace_back(s, f, msg);
        };
    }
};

}  // namespace

TEST(SyncJob, ProgressIsRemappedAndClamped) {
    Recorder rec;
    SyncJob job({.folder = "/tmp", .progress = rec.fn()});
    job._p("scan", 1.3, "a");
    job._p("scan", -0.2, "b");
    job._p("match", 0.5, "c");
    // The remap changes the fraction as well as the stage name: 0.5 of match arrives as 0.925 of
    // drift. Stages not in the map, like audio, pass through, and clearing the map restores match.
    job._remap = {{"match", "drift"}};
    job._p("match", 0.5, "d");
    job._p("audio", 0.5, "e");
    job._remap.clear();
    job._p("match", 0.5, "f");
    const std::vector<Report> want = {{"scan", 1.0, "a"},    {"scan", 0.0, "b"},  {"match", 0.5, "c"},
                                      {"drift", 0.925, "d"}, {"audio", 0.5, "e"}, {"match", 0.5, "f"}};
    ASSERT_EQ(rec.reports.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(std::get<0>(rec.reports[i]), std::get<0>(want[i]));
        EXPECT_NEAR(std::get<1>(rec.reports[i]), std::get<1>(want[i]), 1e-12);
        EXPECT_EQ(std::get<2>(rec.reports[i]), std::get<2>(want[i]));
    }
    SyncJob quiet({.folder = "/tmp"});
    quiet._p("scan", 0.5, "no callback");
}

TEST(SyncJob, Construction) {
    EXPECT_THROW(SyncJob({}), std::invalid_argument);
    EXPECT_THROW(SyncJob({.sources = std::vector<SourceGroup>{}}), std::invalid_argument);
    SyncJob a({.folder = "/tmp/boda/../boda2"});
    EXPECT_EQ(a.folder, "/tmp/boda2");
    EXPECT_EQ(a.fps_choice, "auto");
    const int cpus = static_cast<int>(base::cpu_count());
    // The default follows the CPU count, held between 2 and 6: one CPU gives 2, four give 4,
    // sixteen give 6.
    EXPECT_EQ(a.workers, std::max(2, std::min(6, cpus)));
    EXPECT_FALSE(a.sources);
    EXPECT_FALSE(a.tmp);
    SyncJob b({.folder = "/tmp", .fps_choice = "25", .workers = 3});
    EXPECT_EQ(b.workers, 3);
    EXPECT_EQ(b.fps_choice, "25");
}

TEST(SyncJob, EveryHandPickedFileRejected) {
    base::TempDir dir("sync_job_");
    std::ofstream(dir.path() / "notas.txt") << "x";
    SyncJob job({.sources = std::vector<SourceGroup>{
                     {"Cam", {(dir.path() / "notas.txt").string(), (dir.path() / "falta.mp4").string()}}}});
    // The list is set but empty after filtering, which the constructor accepts, unlike a list that
    // was given empty.
    ASSERT_TRUE(job.sources);
    EXPECT_TRUE(job.sources->empty());
    EXPECT_EQ(job.descartados, (std::vector<std::string>{"notas.txt", "falta.mp4"}));
    try {
        job.run();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No hay vídeos ni audios que pueda leer.");
    }
    EXPECT_FALSE(job.scanned);
    EXPECT_FALSE(job.tmp);
}

TEST(SyncJob, MissingFolderFailsTheScan) {
    SyncJob job({.folder = "/nonexistent/boda"});
    EXPECT_THROW(job.run(), std::filesystem::filesystem_error);
}

TEST(SyncJob, CancelIsIdempotentAndFromAnyThread) {
    SyncJob job({.folder = "/tmp"});
    EXPECT_NO_THROW(job._check());
    // Joining before the check guarantees that the other thread's cancel has already happened.
    std::thread t([&] { job.cancel(); });
    t.join();
    job.cancel();
    EXPECT_THROW(job._check(), Cancelled);
    EXPECT_STREQ(Cancelled().what(), "");
}
