// Recorded music played twice at one event: a clip that holds only the second playing and a few
// seconds of the room around it must be placed by those seconds, or left out with a notice
// naming both places, never silently at the first playing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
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
constexpr double MUSIC_S = 40.0;
constexpr double PLAY1 = 60.0, PLAY2 = 230.0;

// Applause: a few seconds of dense noise claps.
void add_applause(std::vector<float>& y, double t0, double secs, uint64_t seed) {
    synctest::Rng r(seed);
    for (double t = t0; t < t0 + secs; t += r.uniform(0.02, 0.06)) {
        const long i0 = static_cast<long>(t * SR);
        const long n = static_cast<long>(r.uniform(0.01, 0.03) * SR);
        const double a = r.uniform(0.1, 0.3);
        for (long i = 0; i < n && i0 + i < static_cast<long>(y.size()); ++i)
            y[static_cast<size_t>(i0 + i)] +=
                static_cast<float>(a * r.normal() * std::exp(-6.0 * static_cast<double>(i) / static_cast<double>(n)));
    }
}

// The event's sound at SR: talk all along, ducked under the music while it plays, the same
// recording of music at PLAY1 and PLAY2, and applause after each playing.
std::vector<float> event_sound(uint64_t seed) {
    std::vector<float> y = synctest::talk(seed, EVENT_S).render(0.0, EVENT_S);
    const std::vector<float> m = synctest::music(seed + 1000, MUSIC_S).render(0.0, MUSIC_S);
    for (double at : {PLAY1, PLAY2}) {
        const size_t i0 = static_cast<size_t>(at * SR);
        for (size_t i = 0; i < m.size(); ++i) y[i0 + i] = 0.08f * y[i0 + i] + m[i];
        add_applause(y, at + MUSIC_S, 3.0, seed + static_cast<uint64_t>(at));
    }
    return y;
}

using synctest::Take;

// The clip in doubt: the second playing with the talk before it and the applause after it, or
// the music alone (nothing heard only once, so nothing can tell the playings apart).
enum class Around { talk_and_applause, nothing };

Take doubtful_take(Around around) {
    return around == Around::talk_and_applause ? Take{"X.MP4", PLAY2 - 1.5, MUSIC_S + 3.0, true, 0.4, 0.02}
                                               : Take{"X.MP4", PLAY2 + 1.0, MUSIC_S - 2.0, true, 0.4, 0.02};
}

// A recorder over the whole event (its clock `ppm` fast), a camera over the first playing and
// the talk around it, one over a stretch between the playings, and the clip in doubt. The
// first camera matches the clip cleanly at the wrong playing: only the recorder holds both.
class RepeatedMusicE2E : public ::testing::TestWithParam<std::tuple<uint64_t, Around, bool>> {
protected:
    static constexpr double PPM = 250.0;  // 8000 Hz x 1.00025 is whole: the copy keeps no leftover

    fixtures::TempFolder dir;

    std::unique_ptr<SyncJob> make_job(uint64_t seed, Around around) {
        const std::vector<float> ev = event_sound(seed);
        const Take takes[] = {
            {"REC.WAV", 0.0, EVENT_S, false, 0.8, 0.003},
            {"CAM1.MP4", PLAY1 - 25.0, MUSIC_S + 45.0, true, 0.5, 0.02},
            {"CAM2.MP4", 150.0, 75.0, true, 0.6, 0.02},
            doubtful_take(around),
        };
        auto job = std::make_unique<SyncJob>(SyncJobOptions{.folder = dir.path().string(), .workers = 2});
        for (size_t i = 0; i < std::size(takes); ++i) {
            const Take& t = takes[i];
            // The recorder's samples run fast: each real second holds (1 + PPM/1e6) s of them.
            const double k = t.video ? 1.0 : 1.0 + PPM * 1e-6;
            const size_t n = static_cast<size_t>(t.dur * k * SR);
            std::vector<float> x(n);
            for (size_t j = 0; j < n; ++j) {
                const double at = (t.t0 + static_cast<double>(j) / (k * SR)) * SR;
                const size_t j0 = std::min(static_cast<size_t>(at), ev.size() - 2);
                const double f = at - static_cast<double>(j0);
                x[j] = static_cast<float>((1.0 - f) * ev[j0] + f * ev[j0 + 1]);
            }
            synctest::degrade(x, t.gain, t.noise, seed * 10 + i);
            Clip c = synctest::memory_clip(dir.path(), static_cast<int>(i), t, x);
            job->clips.push_back(std::move(c));
        }
        return job;
    }
};

}  // namespace

TEST_P(RepeatedMusicE2E, PlacedAtTheRightPlayingOrLeftOutWithBothPlaces) {
    const auto [seed, around, drift] = GetParam();
    if (drift && !tools_ok(find_tool("ffmpeg"), find_tool("ffprobe"))) GTEST_SKIP() << "no way to write media";
    auto job = make_job(seed, around);
    job->match();
    job->solve();
    if (drift) job->correct_drift((dir.path() / "corregido").string());
    const Take x = doubtful_take(around);
    const int X = 3;
    std::string all;
    for (const std::string& w : job->warnings) all += w + "\n";
    SCOPED_TRACE(all);
    if (drift) {
        ASSERT_FALSE(job->drift_info.empty());
        EXPECT_TRUE(job->clips[0].corrected);
    }
    // The recorder's clock, unless its copy replaced it.
    const double k = job->clips[0].corrected ? 1.0 : 1.0 + PPM * 1e-6;
    const bool placed = job->synced.count(X) && !job->approx.count(X);
    if (placed) {
        EXPECT_NEAR(job->positions.at(X) - job->positions.at(0), x.t0 * k, drift ? 0.002 : 0.01);
        // The camera holding the first playing matched the clip there: ignored, and said so.
        EXPECT_NE(all.find("Se ignoraron 1 coincidencia(s) que no encajaban con el resto (pasa si suena la misma "
                           "canción dos veces)."),
                  std::string::npos);
    } else {
        EXPECT_FALSE(job->synced.count(X));
        // Both places on the timeline (the recorder starts it), to the second.
        auto clock = [](double t) {
            const int sec = static_cast<int>(std::nearbyint(t));
            return base::format("%d:%02d:%02d", sec / 3600, (sec / 60) % 60, sec % 60);
        };
        const double rec = job->positions.at(0);
        const std::string places[2] = {clock(rec + x.t0 * k), clock(rec + (x.t0 - (PLAY2 - PLAY1)) * k)};
        EXPECT_TRUE(all.find(base::format("«X.MP4» podría ir en dos sitios (en la secuencia a %s o a %s)", places[0],
                                          places[1])) != std::string::npos ||
                    all.find(base::format("«X.MP4» podría ir en dos sitios (en la secuencia a %s o a %s)", places[1],
                                          places[0])) != std::string::npos);
        EXPECT_NE(all.find(": su sonido se oye dos veces, como la misma música sonando dos veces, y no tiene otro "
                           "sonido que lo decida. Se ha dejado sin colocar: colócalo a ojo."),
                  std::string::npos);
    }
    // With the talk and the applause around it the clip can be told; with the music alone never.
    EXPECT_EQ(placed, around == Around::talk_and_applause);
    // The other cameras stay where the event put them.
    EXPECT_NEAR(job->positions.at(1) - job->positions.at(0), (PLAY1 - 25.0) * k, drift ? 0.002 : 0.01);
    EXPECT_NEAR(job->positions.at(2) - job->positions.at(0), 150.0 * k, drift ? 0.002 : 0.01);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RepeatedMusicE2E,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u), ::testing::Values(Around::talk_and_applause,
                                                                                           Around::nothing),
                                            ::testing::Bool()));
