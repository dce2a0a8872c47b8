// The listening plan and the rescue pass.
#include <gtest/gtest.h>

#include "songs/plan.h"
#include "songs/rescate.h"

using songs::FuenteCancion;
using songs::json;

namespace {

// Builds a source from its length and optional wall-clock start alone. The path names no real
// file, as the plan is worked out from these fields.
FuenteCancion fuente(double d, std::optional<double> ini = std::nullopt, std::string n = "a") {
    FuenteCancion f;
    f.path = "/x/" + n;
    f.duracion = d;
    f.nombre = n;
    f.inicio = ini;
    return f;
}

// Start times in plan order, for one source index or, with a negative index, for all of them.
std::vector<double> starts(const std::vector<json>& p, int64_t fuente = -1) {
    std::vector<double> v;
    for (const auto& e : p)
        if (fuente < 0 || e["fuente"].get<int64_t>() == fuente) v.push_back(e["ss"].get<double>());
    return v;
}

}  // namespace

TEST(PlanTest, OffsetsAndDurations) {
    struct C { double d; std::vector<double> ss; double dur; };
    // Under 6 s nothing is planned, and up to 10 s the whole file is one snippet. 16 s gets one
    // centred snippet, (16 - 12) / 2 = 2. From 16.5 s the last snippet may be moved back to end
    // with the file: 16.5 - 12 = 4.5 and 25.5 - 12 = 13.5. At 25 s the final second is left
    // unheard.
    const C cases[] = {
        {5.9, {}, 0}, {6, {0.0}, 6.0}, {10, {0.0}, 10.0}, {16, {2.0}, 12.0}, {16.5, {0.0, 4.5}, 12.0},
        {25, {0.0, 12.0}, 12.0}, {25.5, {0.0, 12.0, 13.5}, 12.0}, {30, {0.0, 12.0, 18.0}, 12.0},
    };
    for (const auto& c : cases) {
        auto p = songs::planificar({fuente(c.d)});
        EXPECT_EQ(starts(p), c.ss) << c.d;
        for (const auto& e : p) {
            EXPECT_EQ(e["dur"].get<double>(), c.dur);
            EXPECT_TRUE(e["reloj"].is_null());
            // The key order is part of the result, so the JSON type must keep insertion order; a
            // sorting one would put "dur" first.
            EXPECT_EQ(std::vector<std::string>({"fuente", "ss", "dur", "reloj"}),
                      std::vector<std::string>({e.begin().key(), std::next(e.begin()).key(),
                                                std::next(e.begin(), 2).key(), std::next(e.begin(), 3).key()}));
        }
    }
    auto p600 = songs::planificar({fuente(600)});
    // Up to 600 s the snippets lie end to end: 600 / 12 = 50.
    ASSERT_EQ(p600.size(), 50u);
    EXPECT_EQ(p600.back()["ss"].get<double>(), 588.0);
    auto p601 = starts(songs::planificar({fuente(601)}));
    // Past 600 s they start every 30 s: 0 to 570 makes 20, plus a last one at 601 - 12 = 589.
    ASSERT_EQ(p601.size(), 21u);
    EXPECT_EQ(p601[19], 570.0);
    EXPECT_EQ(p601[20], 589.0);
    auto p3600 = starts(songs::planificar({fuente(3600)}));
    ASSERT_EQ(p3600.size(), 121u);
    EXPECT_EQ(p3600[119], 3570.0);
    EXPECT_EQ(p3600[120], 3588.0);
    EXPECT_TRUE(songs::planificar({}).empty());
}

TEST(PlanTest, CameraClipsCoverTheRecorder) {
    const double T = 1.7e9;
    // The clip spans 1000 to 1300 s of the recorder. A recorder snippet is dropped only when all
    // its 12 s lie inside, so 1020 to 1260 go (nine starts), while 990 begins too early and 1290
    // would end at 1302.
    auto p = songs::planificar({fuente(3600, T, "rec"), fuente(300, T + 1000, "cam")});
    auto rec = starts(p, 0);
    for (double o = 1020; o <= 1260; o += 30) EXPECT_EQ(std::count(rec.begin(), rec.end(), o), 0) << o;
    EXPECT_EQ(std::count(rec.begin(), rec.end(), 990.0), 1);
    EXPECT_EQ(std::count(rec.begin(), rec.end(), 1290.0), 1);
    EXPECT_EQ(rec.size(), 121u - 9u);
    EXPECT_EQ(p[0]["reloj"].get<double>(), T);
    // Exact edges count as covered: a clip starting at T+30 and one ending at T+60+12.
    auto q = songs::planificar({fuente(3600, T), fuente(20, T + 30), fuente(20, T + 52)});
    auto r = starts(q, 0);
    EXPECT_EQ(std::count(r.begin(), r.end(), 30.0), 0);
    EXPECT_EQ(std::count(r.begin(), r.end(), 60.0), 0);
    // Only the four latest-starting spans are examined; a zero start time covers nothing.
    std::vector<FuenteCancion> f = {fuente(3600, T), fuente(500, T + 100)};
    // The long clip alone would cover 120 to 132 s, but these four short ones start later and take
    // up the four places examined, so the recorder's snippet at 120 stays.
    for (int k = 1; k <= 4; ++k) f.push_back(fuente(6, T + 100 + k));
    auto s = starts(songs::planificar(f), 0);
    EXPECT_EQ(std::count(s.begin(), s.end(), 120.0), 1);
    auto z = songs::planificar({fuente(3600, T), fuente(500, 0.0)});
    EXPECT_EQ(starts(z, 0).size(), 121u);
    // Short recordings are never left out, and two recorders at once are both planned.
    auto two = songs::planificar({fuente(700, T), fuente(700, T), fuente(300, T), fuente(300, T)});
    // 300 / 12 = 25: neither short recording loses a snippet, although other sources cover the
    // same time.
    EXPECT_EQ(starts(two, 2).size(), 25u);
    EXPECT_EQ(starts(two, 3).size(), 25u);
    EXPECT_EQ(starts(two, 0).size(), starts(two, 1).size());
}

namespace {

// One query already made. Without a title it counts as a miss, and without a clock "reloj" is
// null.
json hecho(int64_t f, double ss, const char* titulo = nullptr, std::optional<double> reloj = std::nullopt) {
    json h = {{"fuente", f}, {"ss", ss}, {"dur", 12.0}, {"reloj", reloj ? json(*reloj) : json()}};
    if (titulo) h["titulo"] = titulo;
    return h;
}

}  // namespace

TEST(RescateTest, Table) {
    // No rescue for a recording of just 600 s, for one with no queries, or for one whose only
    // query found a song.
    EXPECT_TRUE(songs::rescate({fuente(600)}, {hecho(0, 100)}).empty());
    EXPECT_TRUE(songs::rescate({fuente(1200)}, {}).empty());
    EXPECT_TRUE(songs::rescate({fuente(1200)}, {hecho(0, 100, "S")}).empty());
    auto r = songs::rescate({fuente(1200)}, {hecho(0, 124), hecho(0, 100)});
    // Each miss proposes the starts 12 s before and after it. 112 comes from both misses but
    // appears once, and the result is sorted though the misses were not.
    EXPECT_EQ(starts(r), (std::vector<double>{88, 112, 136}));
    EXPECT_EQ(r[0].dump(), R"({"fuente":0,"ss":88.0,"dur":12.0,"reloj":null,"rescate":true})");
    // A neighbour that does not fit in the file is dropped: 5 - 12 is negative, and below, 1192 +
    // 12 runs past 1200.
    EXPECT_EQ(starts(songs::rescate({fuente(1200)}, {hecho(0, 5)})), (std::vector<double>{17}));
    EXPECT_EQ(starts(songs::rescate({fuente(1200)}, {hecho(0, 1180)})), (std::vector<double>{1168}));
    // Rounded starts: 12.5 -> 12 (heard), 13.5 -> 14.
    EXPECT_EQ(starts(songs::rescate({fuente(1200)}, {hecho(0, 24.5), hecho(0, 12.0)})), (std::vector<double>{0, 36.5}));
    EXPECT_EQ(starts(songs::rescate({fuente(1200)}, {hecho(0, 1.5)})), (std::vector<double>{13.5}));
    // A song anywhere within 30 s of wall clock blocks; exactly 30 s does not.
    const double T = 1.7e9;
    std::vector<FuenteCancion> fs = {fuente(1200, T), fuente(100, T)};
    auto a = songs::rescate(fs, {hecho(0, 100, nullptr, T + 100), hecho(1, 0, "S", T + 58)});
    // The song is in the other file, so only the clock links them. 88 - 58 is exactly 30 and
    // passes; with the song at 58.1 the gap is 29.9 and 88 is blocked.
    EXPECT_EQ(starts(a), (std::vector<double>{88, 112}));
    auto b = songs::rescate(fs, {hecho(0, 100, nullptr, T + 100), hecho(1, 0, "S", T + 58.1)});
    EXPECT_EQ(starts(b), (std::vector<double>{112}));
    auto c = songs::rescate(fs, {hecho(0, 100, nullptr, T + 100), hecho(1, 0, "S", T + 118)});
    // Here the song comes after: 118 - 88 = 30 passes, while 112 is only 6 s away.
    EXPECT_EQ(starts(c), (std::vector<double>{88}));
    EXPECT_EQ(c[0]["reloj"].get<double>(), T + 88);
    // Caps: 601 s keeps 8, 3600 s keeps 30, or max_por_archivo when larger.
    auto muchos = [](double d) {
        // Misses 40 s apart, so their neighbours 12 s either side never coincide. 601 s yields 14
        // misses and 28 candidates, 3600 s yields 88 and 176, well above the caps under test.
        std::vector<json> h;
        for (double s = 50; s + 30 < d; s += 40) h.push_back(hecho(0, s));
        return h;
    };
    EXPECT_EQ(songs::rescate({fuente(601)}, muchos(601)).size(), 8u);
    EXPECT_EQ(songs::rescate({fuente(3600)}, muchos(3600)).size(), 30u);
    EXPECT_EQ(songs::rescate({fuente(3600)}, muchos(3600), 40).size(), 40u);
}
