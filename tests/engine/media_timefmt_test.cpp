// Frame-rate labels, creation times, rate parsing and snapping: pure conversions, by tables.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/media.h"
#include "engine/probe.h"

// Checks the conversions of frame rates and creation times by tables of input and exact result.
// For rates, parse_rate and av_rate turn a fraction into a number, snap_fps moves it to a usual
// rate or rounds it, and fps_label turns it into text. parse_ts turns date text into seconds since
// 1970 in UTC. Input that cannot be used gives an empty optional, or an empty label, and not an
// error.
TEST(FpsLabel, Table) {
    struct Case { double f; const char* label; };
    // Labels have up to three decimals with trailing zeros removed: 12.5 and not 12.500. A value
    // very near a whole number prints as that number: 23.9994 is 0.0006 away and gives "24",
    // though three decimals would give 23.999. At 23.999 the decimals stay.
    const Case cases[] = {
        {25.0, "25"},         {29.97, "29.97"},       {23.976, "23.976"},  {59.94, "59.94"},
        {119.88, "119.88"},   {12.5, "12.5"},         {24.0005, "24"},     {30000.0 / 1001, "29.97"},
        {0.0, "0"},           {1000.0, "1000"},       {8.3333, "8.333"},   {24.5, "24.5"},
        {0.5, "0.5"},         {23.9994, "24"},        {23.999, "23.999"},  {-29.97, "-29.97"},
        // "%.3f" rounds the exact binary value, halves to even.
        {12.0625, "12.062"},  {12.1875, "12.188"},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::fps_label(c.f), c.label) << c.f;
    EXPECT_EQ(engine::fps_label(std::optional<double>()), "");
}

TEST(ParseTs, Table) {
    // A time without an offset is taken as UTC. An offset is subtracted, so 11:08:35+02:00 is
    // 09:08:35 UTC, and 09:08:35-0130 lies 5400 seconds later. Digits past the microsecond are
    // cut, not rounded.
    struct Case { const char* text; std::optional<double> ts; };
    const std::optional<double> none;
    // Week dates follow ISO: day 6 of 2025-W40 is Saturday 4 October, and without a day the Monday
    // is meant, 432000 seconds earlier. 2021 has no week 53. A fraction always belongs to the
    // seconds, so T09.5 is half a second past nine. Years before 2005 are refused by the year as
    // written: 2005-01-01 at +01:00 passes although it is still 2004 in UTC.
    const Case cases[] = {
        {"2025-10-04T09:08:35.000000Z", 1759568915.0},
        {"2025-10-04 09:08:35", 1759568915.0},
        {"2025-10-04T11:08:35+02:00", 1759568915.0},
        {"20251004T090835Z", 1759568915.0},
        {"2025-10-04", 1759536000.0},
        {"20251004", 1759536000.0},
        // A zone word the ISO reading refuses: the plain pattern on 19 characters reads it.
        {"2025-10-04 09:08:35 UTC", 1759568915.0},
        // A space before the offset: fraction and offset are ignored by the second reading.
        {"2025-10-04 09:08:35.5 +0200", 1759568915.0},
        {"2025-10-04T09:08:35.123456789Z", 1759568915.123456},
        {"2025-10-04T09:08:35,5", 1759568915.5},
        {"2025-10-04T09:08:35.5Z", 1759568915.5},
        {"2025-10-04T09:08:35-0130", 1759574315.0},
        {"2025-10-04T09:08:35+01:30:15.5", 1759563499.5},
        {"2025-10-04T09", 1759568400.0},
        {"2025-10-04T0908", 1759568880.0},
        {"2025-10-04T09:08", 1759568880.0},
        {"2025-10-04T09.5", 1759568400.5},
        {"2025-10-04X09:08:35", 1759568915.0},
        {"  2025-10-04T09:08:35Z  ", 1759568915.0},
        {"2025-W40-6", 1759536000.0},
        {"2025W406", 1759536000.0},
        {"2025-W40", 1759104000.0},
        {"2025W40", 1759104000.0},
        {"2020-W53-1", 1609113600.0},
        {"2021-W53-1", none},
        {"2024-02-29T00:00:00", 1709164800.0},
        {"2025-02-29T00:00:00", none},
        {"2025-10-04T24:00:00", none},
        {"2025-13-01", none},
        {"2025-1-4 9:8:5", 1735981685.0},
        {"2025-10- 4 09:08:35", 1759568915.0},
        {"2025-10-04 09:08:60", none},
        {"2025-10-04T09:08:35.", none},
        {"2025-10-04T09:0835", none},
        {"2025:10:04 09:08:35", none},
        {"1970-01-01T00:00:00Z", none},
        // Already 2005 in UTC, but the year as written is 2004.
        {"2004-12-31T23:30:00-01:00", none},
        {"2005-01-01T00:00:00+01:00", 1104534000.0},
        {"", none},
        {"   ", none},
        {"garbage", none},
        {"2025-10-04T09:08:35+25:00", none},
    };
    for (const auto& c : cases) {
        const auto got = engine::parse_ts(c.text);
        EXPECT_EQ(got.has_value(), c.ts.has_value()) << "'" << c.text << "'";
        if (got && c.ts) {
            EXPECT_EQ(*got, *c.ts) << "'" << c.text << "'";
        }
    }
}

TEST(FrameRates, ParseRate) {
    struct Case { const char* text; std::optional<double> rate; };
    const std::optional<double> none;
    const Case cases[] = {
        {"30000/1001", 30000.0 / 1001.0}, {"25", 25.0},  {"25/1", 25.0}, {"0/1", 0.0},
        {"0/0", none}, {"", none},        {"25/0", none}, {"abc", none},  {"1/2/3", none},
        {"12.5", 12.5}, {"x/1", none},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::parse_rate(c.text), c.rate) << c.text;
    // av_rate refuses a zero numerator, while parse_rate reads "0/1" as 0.0.
    EXPECT_EQ(engine::av_rate(0, 1), none);
    EXPECT_EQ(engine::av_rate(25, 0), none);
    EXPECT_EQ(engine::av_rate(30000, 1001), 30000.0 / 1001.0);
}

TEST(FrameRates, SnapFps) {
    struct Case { double f; double snapped; };
    // Rates close to a usual one move to it: 24.2 to 24, 47.6 to 48, and 119.5 to 119.88, which is
    // nearer than 120. 23.5 and 24.5 are too far from any and stay. Other values are rounded to
    // three decimals, as 7.0015 to 7.002.
    const Case cases[] = {
        {30000.0 / 1001, 29.97}, {24000.0 / 1001, 23.976}, {60000.0 / 1001, 59.94},
        {24.2, 24.0},            {47.6, 48.0},             {119.5, 119.88},
        {90000.0 / 3001, 30.0},  {23.5, 23.5},             {12.5, 12.5},
        {8.333333, 8.333},       {1000.0, 1000.0},         {24.5, 24.5},
        {7.0005, 7.0},           {7.0015, 7.002},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::snap_fps(c.f), std::optional<double>(c.snapped)) << c.f;
    EXPECT_FALSE(engine::snap_fps(std::nullopt).has_value());
    EXPECT_FALSE(engine::snap_fps(0.0).has_value());
}
