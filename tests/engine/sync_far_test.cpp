// A camera far from the sound in a reverberant hall: its direct sound arrives 34 dB under the
// room's reverberation (RT60 1.5-2 s). After the recorder's clock is corrected, it is placed to a
// couple of milliseconds or flagged as weakly refined.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "engine/fixtures.h"
#include "engine/media.h"
#include "engine/sync_job.h"
#include "sync_memclips.h"
#include "sync_signals.h"

using namespace engine;
namespace fs = std::filesystem;

namespace {

constexpr double EVENT_S = 330.0;

using synctest::Take;

}  // namespace

// A recorder over the whole event whose clock runs 250 ppm fast, two near cameras and the far
// one, which the recorder hears best; the drift stage corrects the recorder and matches again.
// The direct sound under a tail 18 dB stronger is found by the second search; under one 26 dB
// stronger it is not, and the clip must then be flagged.
class FarCameraE2E : public ::testing::TestWithParam<std::tuple<uint64_t, double>> {};

TEST_P(FarCameraE2E, WithinTwoMillisecondsAfterCorrectionOrFlagged) {
    if (!tools_ok(find_tool("ffmpeg"), find_tool("ffprobe"))) GTEST_SKIP() << "no way to write media";
    const auto [seed, drr_db] = GetParam();
    const synctest::Event ev(seed + 40, EVENT_S + 5.0);
    constexpr double PPM = 250.0;
    constexpr size_t FAR = 3;
    const Take takes[] = {
        {"REC.WAV", 0.0, EVENT_S, false, 0.8, 0.003},
        {"CAM1.MP4", 35.0, 85.0, true, 0.5, 0.02},
        {"CAM2.MP4", 150.0, 75.0, true, 0.6, 0.02},
        {"FAR.MP4", 210.0, 100.0, true, 1.0, 0.0005},
    };
    fixtures::TempFolder dir;
    SyncJob job(SyncJobOptions{.folder = dir.path().string(), .workers = 2});
    for (size_t i = 0; i < std::size(takes); ++i) {
        const Take& t = takes[i];
        const double k = t.video ? 1.0 : 1.0 + PPM * 1e-6;
        std::vector<float> x = ev.render(t.t0, t.dur, SR * k);
        // The far camera: the direct sound 34 dB down, under a stronger tail, RT60 1.8 s.
        if (i == FAR) x = synctest::reverberant(x, -34.0, drr_db, 1.8, seed);
        synctest::degrade(x, t.gain, t.noise, seed * 10 + i);
        job.clips.push_back(synctest::memory_clip(dir.path(), static_cast<int>(i), t, x));
    }
    job.match();
    job.solve();
    job.correct_drift((dir.path() / "corregido").string());
    ASSERT_TRUE(job.clips[0].corrected);
    std::string all;
    for (const std::string& w : job.warnings) all += w + "\n";
    SCOPED_TRACE(all);
    const bool flagged = all.find("Revisa a ojo la posición de FAR.MP4: su sonido llega débil o con mucho eco y no se "
                                  "ha podido afinar (puede estar desplazado unas centésimas de segundo).") !=
                         std::string::npos;
    for (size_t i = 1; i < std::size(takes); ++i) {
        SCOPED_TRACE(takes[i].name);
        ASSERT_TRUE(job.synced.count(static_cast<int>(i)));
        const double err = job.positions.at(static_cast<int>(i)) - job.positions.at(0) - takes[i].t0;
        if (!(i == FAR && flagged)) {
            EXPECT_LT(std::abs(err), 0.002);
        }
    }
    if (drr_db < 20.0) {
        EXPECT_FALSE(flagged);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, FarCameraE2E,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u), ::testing::Values(18.0, 26.0)));
