/*
 * Checks how an event's clips are turned into whole frames and lanes. The first tests cover the
 * inputs to that step: the timebase behind a nominal rate, and the rate and picture size chosen
 * from the clips. The rest pass hand-placed jobs to build_layout and look at start frames,
 * lengths, lane order and the shift that keeps the timeline from starting below frame 0. Clip
 * times are picked so that the expected frames can be worked out by hand, often right on a
 * rounding or overlap boundary.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "exporter/layout.h"
#include "helpers.h"

using bvtest::audio;
using bvtest::clip;
using bvtest::place;
using bvtest::video;
using exporter::build_layout;
using exporter::choose_fps;
using exporter::choose_size;
using exporter::real_fps;

namespace {

std::vector<std::string> lane_names(const exporter::Layout& l) {
    std::vector<std::string> out;
    for (const auto& lane : l.lanes) out.push_back(lane.name);
    return out;
}

// A lane stores indexes into job.clips, not ids; this translates them so that expectations can be
// written with the ids given to clip().
std::vector<int> lane_ids(const engine::SyncResult& job, const exporter::Lane& lane) {
    std::vector<int> out;
    for (size_t i : lane.clips) out.push_back(job.clips[i].id);
    return out;
}

}  // namespace

TEST(RealFps, NominalRatesGiveTimebaseFlagAndExactRate) {
    struct Row {
        double f;
        int tb;
        bool ntsc;
        double real;
    };
    // A rate very close to a whole number snaps to it, as 24.0005 does to 24. Others are taken as
    // NTSC: the nearest whole timebase times 1000/1001. So 12.5 gets timebase 12, its half going
    // to even, and a real rate of 11.988.
    const Row rows[] = {
        {23.976, 24, true, 23.976023976023978}, {29.97, 30, true, 29.97002997002997},
        {59.94, 60, true, 59.94005994005994},   {119.88, 120, true, 119.88011988011988},
        {25.0, 25, false, 25.0},                {24.0005, 24, false, 24.0},
        {12.5, 12, true, 11.988011988011989},   {47.952, 48, true, 47.952047952047955},
        {50.0, 50, false, 50.0},                {30.0009, 30, false, 30.0},
    };
    for (const auto& r : rows) {
        auto got = real_fps(r.f);
        EXPECT_EQ(got.tb, r.tb) << r.f;
        EXPECT_EQ(got.ntsc, r.ntsc) << r.f;
        // Compared exactly, not within a tolerance, so the order of the arithmetic behind the real
        // rate matters.
        EXPECT_EQ(got.real, r.real) << r.f;
    }
}

TEST(ChooseFps, ChoiceAndClipSeconds) {
    std::vector<engine::Clip> clips = {
        clip(0, "a.mp4", "A", 100, video(1920, 1080, 25.0), audio(2)),
        clip(1, "b.mp4", "B", 100, video(3840, 2160, 50.0), audio(2)),
        clip(2, "z.wav", "Z", 900, std::nullopt, audio(1)),
    };
    // Equal seconds: the rate met first wins.
    EXPECT_EQ(choose_fps(clips), 25.0);
    // An empty text, zero and "auto" all leave the choice to the clips. The 900 s recording has no
    // picture and does not count.
    EXPECT_EQ(choose_fps(clips, ""), 25.0);
    EXPECT_EQ(choose_fps(clips, 0.0), 25.0);
    // Now 50 fps has 100.5 s against 100 s for 25 fps.
    clips[1].info.duration = 100.5;
    EXPECT_EQ(choose_fps(clips, "auto"), 50.0);
    EXPECT_EQ(choose_fps(clips, "29.97"), 29.97);
    EXPECT_EQ(choose_fps(clips, 23.976), 23.976);
    EXPECT_THROW(choose_fps(clips, "rápido"), std::invalid_argument);
    // No timebase below one frame per second: it would divide by zero further on.
    EXPECT_THROW(choose_fps(clips, "0.2"), std::invalid_argument);
    // Zero means automatic, but a negative rate is an error.
    EXPECT_THROW(choose_fps(clips, -25.0), std::invalid_argument);

    std::vector<engine::Clip> sound = {clip(0, "z.wav", "Z", 10, std::nullopt, audio(2))};
    // With no picture to go by, the rate is 25.
    EXPECT_EQ(choose_fps(sound), 25.0);
    EXPECT_EQ(choose_fps({}), 25.0);

    // A zero-length clip still opens its rate first; a stream below 1 fps carries no grid.
    std::vector<engine::Clip> ties = {
        clip(0, "s.mp4", "S", 0, video(640, 480, 0.5), std::nullopt),
        clip(1, "a.mp4", "A", 0, video(640, 480, 30.0), std::nullopt),
        clip(2, "b.mp4", "B", 0, video(640, 480, 24.0), std::nullopt),
    };
    // 30 and 24 tie at zero seconds, and 30 was met first. The 0.5 fps stream came earlier still
    // but is not a candidate.
    EXPECT_EQ(choose_fps(ties), 30.0);
}

TEST(ChooseSize, MostSecondsFirstOnTiesFallback) {
    std::vector<engine::Clip> clips = {
        clip(0, "a.mp4", "A", 60, video(1280, 720, 25.0), std::nullopt),
        clip(1, "b.mp4", "B", 40, video(3840, 2160, 25.0), std::nullopt),
        clip(2, "c.mp4", "B", 30, video(3840, 2160, 25.0), std::nullopt),
        clip(3, "d.mp4", "C", 500, video(0, 1080, 25.0), std::nullopt),
    };
    // Seconds add up per size: 40 + 30 = 70 s of 3840x2160 beat 60 s of 1280x720. The 500 s clip
    // is ignored because its width is 0. With clip 2 cut to 20 s both sizes reach 60 s, and the
    // one met first wins.
    EXPECT_EQ(choose_size(clips), std::make_pair(3840, 2160));
    clips[2].info.duration = 20;
    EXPECT_EQ(choose_size(clips), std::make_pair(1280, 720));
    EXPECT_EQ(choose_size({clip(0, "z.wav", "Z", 9, std::nullopt, audio(1))}),
              std::make_pair(1920, 1080));
}

// Two overlapping camera clips and one recorder at known places, over the standard rates.
TEST(BuildLayout, FramePlacementOverStandardRates) {
    struct Row {
        double fps;
        int64_t s10, d60;     // camera 1 at 10.0 s, 60.0 s long
        int64_t s3_3, d7_25;  // camera 2 at 3.3 s, 7.25 s long
        int64_t s600, d0_5;   // recorder at 600.0 s, 0.5 s long
    };
    // Start and length are each rounded on their own, using the real rate. At 25 fps, 3.3 s is
    // 82.5 frames, rounded to the even 82, and 7.25 s is 181.25, rounded to 181. At 29.97, 600 s
    // gives 17982 frames and not 18000.
    const Row rows[] = {
        {23.976, 240, 1439, 79, 174, 14386, 12}, {24, 240, 1440, 79, 174, 14400, 12},
        {25, 250, 1500, 82, 181, 15000, 12},     {29.97, 300, 1798, 99, 217, 17982, 15},
        {30, 300, 1800, 99, 218, 18000, 15},     {48, 480, 2880, 158, 348, 28800, 24},
        {50, 500, 3000, 165, 362, 30000, 25},    {59.94, 599, 3596, 198, 435, 35964, 30},
        {60, 600, 3600, 198, 435, 36000, 30},    {100, 1000, 6000, 330, 725, 60000, 50},
        {119.88, 1199, 7193, 396, 869, 71928, 60}, {120, 1200, 7200, 396, 870, 72000, 60},
    };
    for (const auto& r : rows) {
        engine::SyncResult job;
        place(job, clip(0, "C0001.MP4", "Cam", 60.0, video(1920, 1080, r.fps), audio(2)), 10.0);
        place(job, clip(1, "C0002.MP4", "Cam", 7.25, video(1920, 1080, r.fps), audio(2)), 3.3);
        place(job, clip(2, "ZOOM0001.WAV", "Zoom", 0.5, std::nullopt, audio(1)), 600.0);
        double fps = choose_fps(job.clips);
        // Fatal, because the frame numbers below only hold at the row's rate.
        ASSERT_EQ(fps, r.fps);
        auto l = build_layout(job, fps);
        SCOPED_TRACE(r.fps);
        EXPECT_EQ(l.rate.tb, real_fps(r.fps).tb);
        EXPECT_EQ(l.frames[0].start_f, r.s10);
        EXPECT_EQ(l.frames[0].dur_f, r.d60);
        EXPECT_EQ(l.frames[1].start_f, r.s3_3);
        EXPECT_EQ(l.frames[1].dur_f, r.d7_25);
        EXPECT_EQ(l.frames[2].start_f, r.s600);
        EXPECT_EQ(l.frames[2].dur_f, r.d0_5);
        EXPECT_EQ(l.of(job, 2).start_f, r.s600);
        // The total is the exclusive end of the last clip, for example 15000 + 12 = 15012 at 25
        // fps.
        EXPECT_EQ(l.total, r.s600 + r.d0_5);
        EXPECT_EQ(l.shift_f, 0);
        EXPECT_EQ(lane_names(l), (std::vector<std::string>{"Cam (1)", "Cam (2)", "Zoom"}));
        // Lanes are filled in order of start, not of id. Clip 1 begins at 3.3 s and takes the
        // first lane; it runs to 10.55 s, past the start of clip 0 at 10.0 s, which therefore
        // needs a second one.
        EXPECT_EQ(lane_ids(job, l.lanes[0]), std::vector<int>{1});
        EXPECT_EQ(lane_ids(job, l.lanes[1]), std::vector<int>{0});
        EXPECT_EQ(lane_ids(job, l.lanes[2]), std::vector<int>{2});
    }
}

TEST(BuildLayout, HalvesGoToEvenAndShortClipsLastOneFrame) {
    engine::SyncResult job;
    place(job, clip(0, "a.wav", "A", 0.0, std::nullopt, audio(1)), 0.1);
    place(job, clip(1, "b.wav", "B", 0.019, std::nullopt, audio(1)), 0.3);
    auto l = build_layout(job, 25.0);
    EXPECT_EQ(l.frames[0].start_f, 2);  // 2.5
    EXPECT_EQ(l.frames[1].start_f, 8);  // 7.5
    // Lengths of 0 and 0.475 frames would both round to 0; the minimum of one frame keeps a clip
    // from vanishing.
    EXPECT_EQ(l.frames[0].dur_f, 1);
    EXPECT_EQ(l.frames[1].dur_f, 1);
}

TEST(BuildLayout, LanesWithinAGroup) {
    // Touching clips share the single lane, which carries the plain group name.
    {
        engine::SyncResult job;
        place(job, clip(0, "a.wav", "Audio WAV", 4.0, std::nullopt, audio(1)), 0.0);
        // The first clip covers frames 0 to 99 and this one starts at 100. Ends are exclusive, so
        // that is no overlap.
        place(job, clip(1, "b.wav", "Audio WAV", 4.0, std::nullopt, audio(1)), 4.0);
        auto l = build_layout(job, 25.0);
        EXPECT_EQ(lane_names(l), std::vector<std::string>{"Audio WAV"});
        EXPECT_EQ(lane_ids(job, l.lanes[0]), (std::vector<int>{0, 1}));
    }
    // Three mutually overlapping clips: three numbered lanes; a later clip goes to the first
    // lane it fits in, even when another lane ended earlier.
    {
        engine::SyncResult job;
        place(job, clip(0, "a.wav", "Audio WAV", 10.0, std::nullopt, audio(1)), 0.0);
        place(job, clip(1, "b.wav", "Audio WAV", 3.0, std::nullopt, audio(1)), 1.0);
        place(job, clip(2, "c.wav", "Audio WAV", 1.0, std::nullopt, audio(1)), 2.0);
        // It starts at frame 275, when all three lanes are free: they ended at 250, 100 and 75.
        place(job, clip(3, "d.wav", "Audio WAV", 1.0, std::nullopt, audio(1)), 11.0);
        auto l = build_layout(job, 25.0);
        EXPECT_EQ(lane_names(l), (std::vector<std::string>{"Audio WAV (1)", "Audio WAV (2)",
                                                           "Audio WAV (3)"}));
        EXPECT_EQ(lane_ids(job, l.lanes[0]), (std::vector<int>{0, 3}));
        EXPECT_EQ(lane_ids(job, l.lanes[1]), std::vector<int>{1});
        EXPECT_EQ(lane_ids(job, l.lanes[2]), std::vector<int>{2});
    }
    // Same start frame: ordered by relative path.
    {
        engine::SyncResult job;
        place(job, clip(0, "b.wav", "R", 1.0, std::nullopt, audio(1)), 5.0);
        // 5.001 s is 125.025 frames and lands on frame 125 like the other clip. Ordering by
        // seconds would put b.wav first, so this shows that frames are compared before the path.
        place(job, clip(1, "a.wav", "R", 1.0, std::nullopt, audio(1)), 5.001);
        auto l = build_layout(job, 25.0);
        EXPECT_EQ(lane_ids(job, l.lanes[0]), std::vector<int>{1});
        EXPECT_EQ(lane_ids(job, l.lanes[1]), std::vector<int>{0});
    }
}

TEST(BuildLayout, CameraGroupsFirstThenLowerCaseNames) {
    engine::SyncResult job;
    place(job, clip(0, "z.wav", "Zoom", 1.0, std::nullopt, audio(1)), 0.0);
    place(job, clip(1, "b.wav", "audio b", 1.0, std::nullopt, audio(1)), 0.0);
    place(job, clip(2, "n.mp4", "Novia", 1.0, video(1920, 1080, 25.0), audio(2)), 0.0);
    // A device group with a camera file and a recorder is a camera group sharing its lanes.
    place(job, clip(3, "v.wav", "Novia", 1.0, std::nullopt, audio(1)), 2.0);
    auto l = build_layout(job, 25.0);
    // Plain byte order would put "Zoom" before "audio b", as capitals sort below small letters.
    // "Novia" leads because it holds a camera file.
    EXPECT_EQ(lane_names(l), (std::vector<std::string>{"Novia", "audio b", "Zoom"}));
    EXPECT_EQ(lane_ids(job, l.lanes[0]), (std::vector<int>{2, 3}));
}

TEST(BuildLayout, EmptyAndMissingPosition) {
    engine::SyncResult empty;
    auto l = build_layout(empty, 25.0);
    EXPECT_TRUE(l.lanes.empty());
    // The total is at least one frame, so an empty event still makes a timeline of non-zero
    // length.
    EXPECT_EQ(l.total, 1);

    engine::SyncResult job;
    // Pushed without place(), so id 4 has no entry in positions, and the layout throws instead of
    // assuming a place for it.
    job.clips.push_back(clip(4, "a.wav", "A", 1.0, std::nullopt, audio(1)));
    EXPECT_THROW(build_layout(job, 25.0), std::out_of_range);
}

TEST(BuildLayout, NoClipStartsBeforeFrameZero) {
    engine::SyncResult job;
    place(job, clip(0, "a.mp4", "A", 10.0, video(1920, 1080, 25.0), audio(2)), 0.0);
    // -2.0 s is frame -50, so the whole timeline moves by 50 frames. The clip at 0.0 s then runs
    // from 50 to 300, which sets the total.
    place(job, clip(1, "b.mp4", "B", 10.0, video(1920, 1080, 25.0), audio(2)), -2.0);
    auto l = build_layout(job, 25.0);
    EXPECT_EQ(l.shift_f, 50);
    EXPECT_EQ(l.frames[0].start_f, 50);
    EXPECT_EQ(l.frames[1].start_f, 0);
    EXPECT_EQ(l.total, 300);
    // Times from the timeline's start move with the clips.
    EXPECT_EQ(l.frame_of(0.0), 50);
    EXPECT_EQ(l.frame_of(-2.0), 0);
}
