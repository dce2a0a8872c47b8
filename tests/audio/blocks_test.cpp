// Block walks: index ranges of the file-level walk and the in-memory per-channel form.
#include <gtest/gtest.h>

#include "audio/blocks.h"
#include "base/errors.h"

using namespace audio;

// Each expected Bloque is a core s to e and its window a to b, ends excluded. In the first case
// 3.0 s at 10 Hz gives cores of 30 frames and 0.5 s a margin of 5, so core 30 to 60 has window 25
// to 65, and the last window stops at 100.
TEST(Bloques, WalksMatchTheirDefinition) {
    struct Case {
        size_t n;
        double sr, bloque_s, margen_s;
        std::vector<Bloque> want;
    } cases[] = {
        {100, 10, 3.0, 0.5, {{0, 30, 0, 35}, {30, 60, 25, 65}, {60, 90, 55, 95}, {90, 100, 85, 100}}},
        // 0.5 s at 7.5 Hz is 3.75 frames, truncated to 3.
        {40, 7.5, 2.0, 0.5, {{0, 15, 0, 18}, {15, 30, 12, 33}, {30, 40, 27, 40}}},
        {0, 48000, BLOQUE_S, MARGEN_S, {}},
        {2880000, 48000, BLOQUE_S, MARGEN_S, {{0, 1440000, 0, 1536000}, {1440000, 2880000, 1344000, 2880000}}},
        {1440001, 48000, BLOQUE_S, MARGEN_S, {{0, 1440000, 0, 1440001}, {1440000, 1440001, 1344000, 1440001}}},
        // A margin of 0 makes every window its block.
        {70, 10, 3.0, 0.0, {{0, 30, 0, 30}, {30, 60, 30, 60}, {60, 70, 60, 70}}},
    };
    for (const auto& c : cases) EXPECT_EQ(bloques(c.n, c.sr, c.bloque_s, c.margen_s), c.want) << c.n << " @ " << c.sr;
    EXPECT_EQ(bloques(2880000, 48000), cases[3].want);
}

TEST(Bloques, CoresCoverEverythingOnce) {
    // The lengths fall around the 30-frame block: 29 gives one short block, 30 a full one, and 31
    // adds a second block of one frame.
    for (size_t n : {1ul, 29ul, 30ul, 31ul, 1000ul}) {
        size_t next = 0;
        for (const Bloque& b : bloques(n, 10, 3.0, 0.7)) {
            EXPECT_EQ(b.s, next);
            EXPECT_LE(b.a, b.s);
            EXPECT_LT(b.s, b.e);
            EXPECT_LE(b.e, b.b);
            EXPECT_LE(b.b, n);
            EXPECT_LE(b.b - b.a, 30u + 2 * 7u);
            next = b.e;
        }
        EXPECT_EQ(next, n);
    }
}

TEST(Bloques, BlockShorterThanOneFrameIsInvalid) {
    EXPECT_THROW(bloques(10, 1.0, 0.5), base::InvalidInput);
    // The block length is checked even when there are no frames to walk.
    EXPECT_THROW(bloques(0, 1.0, 0.5), base::InvalidInput);
    auto id = [](const std::vector<float>& v) { return v; };
    EXPECT_THROW(por_bloques(std::vector<float>(5, 1.0f), id, 1.0, 0.5), base::InvalidInput);
    // The in-memory form differs: an empty signal returns before the block length matters.
    EXPECT_TRUE(por_bloques({}, id, 1.0, 0.5).empty());
}

TEST(PorBloques, SplitsOnlyPastOneAndAHalfBlocks) {
    std::vector<std::pair<size_t, size_t>> windows;
    // The ramp's values equal their index, so front() is the window's start. A float holds whole
    // numbers exactly up to 16777216, well above the lengths used.
    auto rec = [&](const std::vector<float>& v) {
        windows.emplace_back(static_cast<size_t>(v.front()), v.size());
        return v;
    };
    auto ramp = [](size_t n) {
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
        return v;
    };
    // At 48 kHz this is 90 s, one and a half default blocks of 60 s, and still a single window.
    std::vector<float> x = ramp(4320000);
    EXPECT_EQ(por_bloques(x, rec, 48000), x);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0], (std::pair<size_t, size_t>{0, 4320000}));

    windows.clear();
    x = ramp(4320001);
    EXPECT_EQ(por_bloques(x, rec, 48000), x);
    ASSERT_EQ(windows.size(), 2u);
    // The block's 2880000 samples plus a 2 s margin of 96000; the second window starts 96000
    // before the boundary.
    EXPECT_EQ(windows[0], (std::pair<size_t, size_t>{0, 2976000}));
    EXPECT_EQ(windows[1], (std::pair<size_t, size_t>{2784000, 4320001 - 2784000}));
}

TEST(PorBloques, CoresComeFromTheirOwnWindows) {
    // fn marks every sample with its window's start: the result shows which window each core
    // came from, and that cores follow the blocks.
    auto mark = [](const std::vector<float>& v) { return std::vector<float>(v.size(), v.front()); };
    std::vector<float> x(400);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
    std::vector<float> y = por_bloques(x, mark, 1.0, 100.0);  // B = 100, margin 2
    // Sample 250 belongs to core 200 to 300, whose window starts at 198. The first window cannot
    // start below 0.
    for (size_t i = 0; i < 400; ++i) EXPECT_EQ(y[i], i < 100 ? 0.0f : static_cast<float>(i / 100 * 100 - 2)) << i;

    auto shorter = [](const std::vector<float>& v) { return std::vector<float>(v.size() - 1); };
    EXPECT_THROW(por_bloques(x, shorter, 1.0, 100.0), base::InvalidInput);
}
