#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "engine/compare.h"
#include "engine/placement.h"
#include "sync_clips.h"
#include "sync_signals.h"

using namespace engine;
using synctest::make_clips;
using synctest::S;

namespace {

// The solver's collections for one placement call.
struct Placed {
    std::map<int, double> positions;
    std::set<int> synced, approx, refined;
    std::map<int, double> conf;
    Placement out() { return Placement{positions, synced, approx, refined, conf}; }
    void put(int id, double pos) {
        positions[id] = pos;
        synced.insert(id);
    }
};

Component solo(int id) { return Component{{id, 0.0}}; }

}  // namespace

TEST(SyncPlacement, EmptyRestChangesNothing) {
    const auto clips = make_clips({S().ts(1000.0)});
    Placed p;
    p.put(0, 0.0);
    EXPECT_TRUE(place_by_time(clips, {}, p.out()).empty());
    EXPECT_EQ(p.positions.size(), 1u);
    EXPECT_TRUE(p.approx.empty());
}

TEST(SyncPlacement, PredictionFromNearestAnchors) {
    // Anchors of lane "Cam" with clock offsets 100.0, 100.4 and 200.0 (an outlier).
    struct Case {
        double ts;
        std::optional<double> want;  // none: not placed
    } cases[] = {
        {1500.0, 1500.0 + 100.2},  // between the first two
        {2500.0, 2500.0 + 100.4},  // only earlier anchors kept: the latest
        {500.0, 500.0 + 100.0},    // only later anchors: the earliest
        {2000.0, 2000.0 + 100.4},  // equal time counts as before (outlier after is dropped)
    };
    for (const auto& c : cases) {
        const auto clips = make_clips({S().group("Cam").ts(1000.0).duration(0.5),
                                       S().group("Cam").ts(2000.0).duration(0.5),
                                       S().group("Cam").ts(3000.0).duration(0.5),
                                       S().group("Cam").ts(c.ts).duration(0.5).fp(false)});
        Placed p;
        p.put(0, 1100.0);
        p.put(1, 2100.4);
        p.put(2, 3200.0);
        const auto left = place_by_time(clips, {solo(3)}, p.out());
        ASSERT_TRUE(left.empty()) << c.ts;
        EXPECT_NEAR(p.positions.at(3), *c.want, 1e-9) << c.ts;
        EXPECT_EQ(p.approx, (std::set<int>{3}));
        EXPECT_TRUE(p.refined.empty());
        EXPECT_TRUE(p.conf.empty());
    }
}

TEST(SyncPlacement, TwoAnchorsTenSecondsApartBothFallAway) {
    const auto clips = make_clips({S().group("Cam").ts(1000.0).duration(0.5),
                                   S().group("Cam").ts(2000.0).duration(0.5),
                                   S().group("Cam").ts(1500.0).duration(0.5)});
    Placed p;
    p.put(0, 1100.0);
    p.put(1, 2110.0);
    const auto left = place_by_time(clips, {solo(2)}, p.out());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(p.positions.count(2));
}

TEST(SyncPlacement, ComponentsThatCannotBePlaced) {
    const auto clips = make_clips({S().group("Cam A").ts(1000.0),
                                   S().group("Cam A"),                 // no creation time
                                   S().group("Cam B").ts(1200.0)});    // no placed clip of its lane
    Placed p;
    p.put(0, 0.0);
    const std::vector<Component> rest = {solo(1), Component{{2, 0.0}, {1, 3.0}}};
    const auto left = place_by_time(clips, rest, p.out());
    EXPECT_EQ(left, rest);
    EXPECT_EQ(p.positions.size(), 1u);
}

TEST(SyncPlacement, NextClipTriedWhenOneFails) {
    // The component's first clip by rel ("a") would start before 0; the second ("b", another
    // lane) places the whole component.
    const auto clips = make_clips({S().group("Cam A").ts(1000.0).duration(0.5),
                                   S().group("Cam B").ts(5000.0).duration(0.5),
                                   S().group("Cam A").ts(999.5).duration(5.0).rel("a.mp4"),
                                   S().group("Cam B").ts(5010.0).duration(5.0).rel("b.mp4")});
    Placed p;
    p.put(0, 0.0);
    p.put(1, 20.0);
    // In the component, b starts 4 s after a.
    const auto left = place_by_time(clips, {Component{{3, 4.0}, {2, 0.0}}}, p.out());
    ASSERT_TRUE(left.empty());
    EXPECT_NEAR(p.positions.at(3), 30.0, 1e-9);
    EXPECT_NEAR(p.positions.at(2), 26.0, 1e-9);
}

TEST(SyncPlacement, NoClipOfAComponentBeforeZero) {
    // Clip 2 lands exactly at 0 (allowed); its partner, 3 s earlier in the component, would
    // start at -3, so the component stays unplaced rather than get a negative position.
    const auto clips = make_clips({S().group("Cam").ts(1000.0).duration(0.5),
                                   S().group("Cam").ts(1000.0).duration(0.5),
                                   S().group("Rec").duration(20.0)});
    {
        Placed p;
        p.put(0, 0.0);
        const auto left = place_by_time(clips, {solo(1)}, p.out());
        EXPECT_TRUE(left.empty());
        EXPECT_EQ(p.positions.at(1), 0.0);
    }
    {
        Placed p;
        p.put(0, 0.0);
        const std::vector<Component> rest = {Component{{1, 3.0}, {2, 0.0}}};
        const auto left = place_by_time(clips, rest, p.out());
        EXPECT_EQ(left, rest);
        EXPECT_FALSE(p.positions.count(1));
        EXPECT_FALSE(p.positions.count(2));
    }
}

TEST(SyncPlacement, SameLaneOverlapTolerance) {
    struct Case {
        double ts;
        bool placed;
    } cases[] = {{1008.8, false}, {1009.0, true}, {990.0, true}, {991.2, false}};
    for (const auto& c : cases) {
        const auto clips = make_clips({S().group("Cam").ts(1000.0).duration(10.0),
                                       S().group("Cam").ts(c.ts).duration(10.0).fp(false)});
        Placed p;
        p.put(0, 50.0);
        const auto left = place_by_time(clips, {solo(1)}, p.out());
        EXPECT_EQ(left.empty(), c.placed) << c.ts;
    }
}

TEST(SyncPlacement, PlacedComponentAnchorsTheNextOne) {
    // Cam B has nothing on the timeline until the first component (a Cam A and a Cam B clip
    // joined by sound) is placed through its Cam A clip; then clip 3 finds a Cam B anchor.
    const auto clips = make_clips({S().group("Cam A").ts(1000.0).duration(5.0),
                                   S().group("Cam A").ts(1100.0).duration(5.0).rel("a.mp4"),
                                   S().group("Cam B").ts(7000.0).duration(5.0).rel("b.mp4"),
                                   S().group("Cam B").ts(7100.0).duration(5.0)});
    Placed p;
    p.put(0, 10.0);
    const auto left = place_by_time(clips, {Component{{1, 0.0}, {2, 2.0}}, solo(3)}, p.out());
    EXPECT_TRUE(left.empty());
    EXPECT_NEAR(p.positions.at(1), 110.0, 1e-9);
    EXPECT_NEAR(p.positions.at(2), 112.0, 1e-9);
    EXPECT_NEAR(p.positions.at(3), 212.0, 1e-9);  // 100 s after clip 2 on the Cam B clock
    EXPECT_EQ(p.approx, (std::set<int>{1, 2, 3}));
}

TEST(SyncPlacement, AgreeingHits) {
    const auto clips = make_clips({S().group("Rec"), S().group("Cam B"), S().group("Rec"), S().group("Cam C")});
    struct Case {
        std::vector<Hit> hits;
        std::vector<int> agree;  // partners of the agreeing hits, best first
    } cases[] = {
        {{}, {}},
        {{{10.0, 9.5, 1.5, 0}}, {0}},                       // clear alone
        {{{10.0, 9.0, 1.4, 0}}, {0}},                       // both bounds included
        {{{10.0, 20.0, 1.3, 0}}, {}},                       // high z, weak ratio, alone
        {{{10.0, 20.0, 1.3, 0}, {10.05, 4.0, 1.0, 1}}, {0, 1}},  // a second lane agrees
        {{{10.0, 20.0, 1.3, 0}, {10.05, 3.9, 1.0, 1}}, {}},      // its score too low
        {{{10.0, 20.0, 1.3, 0}, {10.07, 8.0, 1.0, 1}}, {}},      // too far apart
        {{{10.0, 5.0, 1.0, 0}, {10.05, 4.5, 1.0, 1}}, {0, 1}},
        {{{10.0, 5.0, 1.0, 0}, {10.05, 4.5, 1.0, 2}}, {}},       // same lane twice
        // The larger agreeing set wins: three hits near 20.0 over two near 10.0.
        {{{10.0, 8.0, 1.0, 0}, {10.01, 7.0, 1.0, 1}, {20.0, 6.0, 1.0, 0}, {20.02, 5.0, 1.0, 1},
          {20.04, 4.5, 1.0, 3}},
         {0, 1, 3}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto agree = agreeing_hits(cases[i].hits, clips);
        std::vector<int> got;
        for (const Hit& h : agree) got.push_back(h.partner);
        EXPECT_EQ(got, cases[i].agree) << "case " << i;
    }
}

namespace {

// Analysis audio written to files, as the analysis stage leaves it.
class AudioDir {
public:
    AudioDir() : dir_(std::filesystem::temp_directory_path() / ("sync_place_" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir_);
    }
    ~AudioDir() { std::filesystem::remove_all(dir_); }
    std::shared_ptr<RawAudio> write(const std::string& name, const std::vector<float>& x) {
        const auto p = dir_ / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(x.data()),
                                                 static_cast<std::streamsize>(x.size() * 4));
        return std::make_shared<RawAudio>(p.string(), false);
    }
private:
    std::filesystem::path dir_;
};

}  // namespace

TEST(SyncPlacement, ClockGuessConfirmedBySound) {
    // A recorder on the timeline at 0; a camera clip whose clock puts it 1.3 s late. The sound
    // search finds it within a millisecond; the refined clip gets the score as confidence.
    const synctest::Event ev(41, 120.0);
    std::vector<float> rec = ev.render(0.0, 120.0);
    std::vector<float> cam = ev.render(47.2503, 30.0);
    synctest::degrade(rec, 1.0, 0.01, 1);
    synctest::degrade(cam, 0.4, 0.02, 2);
    AudioDir dir;
    auto clips = make_clips({S().group("Audio WAV").duration(120.0),
                             S().group("Cam").ts(1000.0).duration(30.0),
                             S().group("Cam").ts(2000.0).duration(5.0)});
    clips[0].raw = dir.write("0.f32", rec);
    clips[0].fp = synctest::fp_of(rec);
    clips[1].raw = dir.write("1.f32", cam);
    clips[1].fp = synctest::fp_of(cam);
    clips[2].fp.reset();
    Placed p;
    p.put(0, 0.0);
    // Clip 2's clock offset is 1048.5503 - 2000: it predicts clip 1 at 48.5503, 1.3 s late.
    p.put(2, 1048.5503);
    const auto left = place_by_time(clips, {solo(1)}, p.out());
    ASSERT_TRUE(left.empty());
    EXPECT_NEAR(p.positions.at(1), 47.2503, 0.001);
    EXPECT_EQ(p.refined, (std::set<int>{1}));
    EXPECT_TRUE(p.approx.empty());
    EXPECT_GE(p.conf.at(1), 9.0);
    // The same search from a lane-mate finds nothing: partners come from other lanes.
    clips[0].group = "Cam";
    EXPECT_FALSE(refine_near(clips, clips[1], 48.55, p.positions, {0}));
}
