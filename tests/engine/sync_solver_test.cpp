/*
 * Checks how solve_timeline turns pairwise sound matches into one timeline, using hand-made clips
 * and edges with no audio behind them. A test builds its clips with make_clips, where the list
 * position is the id, and its matches with edge(), then runs solve() or, when it has a Repeat to
 * pass, solve_timeline itself. The expected numbers share one arithmetic: the earliest placed clip
 * is shifted to 0, unplaced clips begin 10 s after the last placed end, and stacked components are
 * 2 s apart. Many notices are compared word for word, so rewording one in the solver breaks tests
 * here.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "engine/solver.h"
#include "sync_clips.h"

using namespace engine;
using synctest::S;
using synctest::make_clips;

namespace {

// off is the start of clip b measured from the start of clip a, in seconds: with a at 5 and off
// 30, b belongs at 35, and a negative value puts b before a. z is the score that ranks the match
// and ends up as a clip's confidence. The other fields keep their defaults, so a test that needs
// repeat or weak sets it afterwards.
Edge edge(int a, int b, double off, double z) {
    Edge e;
    e.a = a;
    e.b = b;
    e.r.off = off;
    e.r.z = z;
    return e;
}

// Placement that places nothing.
std::vector<Component> keep_rest(const std::vector<Component>& rest, Placement) { return rest; }

// The defaults describe a job with no duplicates, no dropped files and a placement step that finds
// nothing, so a test names just the inputs it is about. There is no parameter for repeats.
Solution solve(const std::vector<Clip>& clips, const std::vector<Edge>& edges, const PlaceFn& place = keep_rest,
               const std::vector<std::pair<std::string, std::string>>& dups = {},
               const std::vector<std::string>& dropped = {}) {
    return solve_timeline(clips, edges, dups, dropped, place);
}

}  // namespace

// The second match would start clip 2 at 5 + 30 = 35 s, while clip 0 of the same device runs until
// 40 s. That 5 s overlap gets the match discarded and leaves clip 2 unplaced.
TEST(SyncSolver, WorkedExample) {
    const auto clips = make_clips({S().duration(40.0).device("Cam"),
                                   S().duration(100.0),
                                   S().duration(40.0).device("Cam")});
    int place_calls = 0;
    std::vector<Component> handed;
    const Solution s = solve(clips, {edge(0, 1, 5.0, 20.0), edge(1, 2, 30.0, 15.0)},
                             [&](const std::vector<Component>& rest, Placement) {
                                 ++place_calls;
                                 handed = rest;
                                 return rest;
                             });
    // The placement step runs once, on what the matches left over. A component carries its own
    // time base, so clip 2 arrives at 0.0 and not at the refused 35.
    EXPECT_EQ(place_calls, 1);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], (Component{{2, 0.0}}));
    // Clip 1 is the last placed clip to end, at 5 + 100 = 105 s, and the 10 s gap gives 115 for
    // clip 2.
    EXPECT_EQ(s.positions, (std::map<int, double>{{0, 0.0}, {1, 5.0}, {2, 115.0}}));
    EXPECT_EQ(s.synced, (std::set<int>{0, 1}));
    EXPECT_TRUE(s.approx.empty());
    EXPECT_EQ(s.conf, (std::map<int, double>{{0, 20.0}, {1, 20.0}, {2, 0.0}}));
    ASSERT_TRUE(s.unsynced_start);
    EXPECT_EQ(*s.unsynced_start, 115.0);
    EXPECT_EQ(s.n_unsynced, 1);
    ASSERT_EQ(s.warnings.size(), 1u);
    EXPECT_EQ(s.warnings[0],
              "Se descartaron 1 coincidencia(s) dudosas porque hacían solapar clips de la misma cámara.");
}

// The durations differ so that both the order and the 2 s gap show in the positions: 0 + 30 + 2 =
// 32, then 32 + 20 + 2 = 54, then 54 + 5 + 2 = 61.
TEST(SyncSolver, NoEdgesStacksEverythingFromZero) {
    // Order: creation-time text ("~" when empty, after digits and letters), then rel.
    const auto clips = make_clips({S().duration(10.0).created("").rel("a.mp4"),
                                   S().duration(20.0).created("2024-05-01T10:00:00").rel("z.mp4"),
                                   S().duration(30.0).created("2024-05-01T09:00:00").rel("y.mp4"),
                                   S().duration(5.0).created("").rel("B.mp4")});
    int place_calls = 0;
    const Solution s = solve(clips, {}, [&](const std::vector<Component>& r, Placement) {
        ++place_calls;
        return r;
    });
    // Without a match there is no main component to place the others against, so the placement
    // step has to be skipped.
    EXPECT_EQ(place_calls, 0);
    // 2 (30 s) at 0, 1 (20 s) at 32, 3 ("B" < "a") at 54, 0 at 61.
    EXPECT_EQ(s.positions, (std::map<int, double>{{2, 0.0}, {1, 32.0}, {3, 54.0}, {0, 61.0}}));
    // An empty optional does not compare equal to 0.0, so this also checks that the value is set.
    // Zero means the unplaced clips start the timeline; empty, as in AllJoined, means there are
    // none.
    EXPECT_EQ(s.unsynced_start, 0.0);
    EXPECT_TRUE(s.synced.empty());
    EXPECT_EQ(s.n_unsynced, 4);
    // Unplaced clips still get a confidence entry, so a lookup by id works for them too.
    for (const auto& [id, c] : s.conf) EXPECT_EQ(c, 0.0) << id;
    EXPECT_EQ(s.conf.size(), 4u);
}

TEST(SyncSolver, AllJoined) {
    const auto clips = make_clips({S().duration(50.0), S().duration(20.0), S().duration(20.0)});
    // Clip 1 starts 3 s before clip 0, which would be a negative time. Adding 3 to all three gives
    // 3, 0 and 12.5 + 3 = 15.5, with the offsets between them unchanged.
    const Solution s = solve(clips, {edge(0, 1, -3.0, 30.0), edge(0, 2, 12.5, 25.0)});
    EXPECT_EQ(s.positions, (std::map<int, double>{{0, 3.0}, {1, 0.0}, {2, 15.5}}));
    EXPECT_FALSE(s.unsynced_start);
    EXPECT_EQ(s.n_unsynced, 0);
    EXPECT_TRUE(s.warnings.empty());
}

TEST(SyncSolver, InconsistentMatchesCountedBeyondTolerance) {
    struct Case {
        double off02;
        // The two stronger matches put clip 2 at 5 + 3 = 8 s, and the third is compared with that.
        // A difference of 0.11 s still counts as agreement, while 0.13 s and, on the other side,
        // 0.5 s are reported.
        size_t warnings;
    } cases[] = {{8.0, 0}, {8.11, 0}, {8.13, 1}, {7.5, 1}};
    for (const auto& c : cases) {
        const auto clips = make_clips({S().duration(50.0), S().duration(50.0), S().duration(50.0)});
        const Solution s = solve(clips, {edge(0, 1, 5.0, 30.0), edge(1, 2, 3.0, 20.0), edge(0, 2, c.off02, 10.0)});
        // The disagreeing match is only counted: it must not pull clip 2 towards its own offset,
        // not even by averaging.
        EXPECT_EQ(s.positions, (std::map<int, double>{{0, 0.0}, {1, 5.0}, {2, 8.0}})) << c.off02;
        EXPECT_EQ(s.conf.at(2), 20.0);
        ASSERT_EQ(s.warnings.size(), c.warnings) << c.off02;
        if (c.warnings) {
            EXPECT_EQ(s.warnings[0],
                      "Se ignoraron 1 coincidencia(s) que no encajaban con el resto (pasa si suena la misma "
                      "canción dos veces). Revisa a ojo los clips de música.");
        }
    }
}

// The limit itself is allowed: clip 0 ends at 40 s, so a start at 39 joins and one at 38.5 does
// not. The rows starting at 20 overlap by 20 s and still join, because an overlap matters only
// between clips that both name the same device. The name with a trailing space shows that names
// are compared without trimming.
TEST(SyncSolver, SameDeviceOverlapTolerance) {
    // Clip 1 (a recorder) joins clip 0; clip 2 then lands `gap` after the start of clip 0.
    struct Case {
        std::optional<std::string> dev0, dev2;
        double start2;
        bool joined;
    } cases[] = {
        {"Cam", "Cam", 39.0, true},    // overlap exactly 1.0 s
        {"Cam", "Cam", 38.5, false},   // 1.5 s
        {"Cam", "Cam ", 20.0, true},   // names differ
        {std::nullopt, std::nullopt, 20.0, true},  // no explicit device
        {"Cam", std::nullopt, 20.0, true},
    };
    for (const auto& c : cases) {
        const auto clips = make_clips({S().duration(40.0).device(c.dev0),
                                       S().duration(100.0),
                                       S().duration(40.0).device(c.dev2)});
        const Solution s = solve(clips, {edge(0, 1, 0.0, 20.0), edge(1, 2, c.start2, 15.0)});
        EXPECT_EQ(s.synced.count(2) == 1, c.joined) << c.start2;
        // A refused clip still has a position, but it comes from stacking after the placed clips
        // (100 + 10 = 110 here), so comparing it with start2 would be meaningless.
        if (c.joined) {
            EXPECT_EQ(s.positions.at(2), c.start2);
        }
    }
}

TEST(SyncSolver, ClashMovesTheSmallerSidesClipAlone) {
    // X = {0 Cam A, 1 recorder}, Y = {2 Cam A, 3 recorder}; the edge (1, 3) would put clip 2 over
    // clip 0. Equal sizes: Y is the small side and its clip 3 moves alone.
    const auto clips = make_clips({S().duration(40.0).device("Cam A"),
                                   S().duration(100.0),
                                   S().duration(40.0).device("Cam A"),
                                   S().duration(100.0).group("Audio WAV 2")});
    // The scores make both pairs form before the edge (1, 3) is tried. That edge would shift Y by
    // 20 s, and clip 2 at 20 s would overlap clip 0, which runs from 0 to 40, by 20 s.
    const Solution s = solve(clips, {edge(0, 1, 0.0, 30.0), edge(2, 3, 0.0, 29.0), edge(1, 3, 20.0, 20.0)});
    EXPECT_EQ(s.synced, (std::set<int>{0, 1, 3}));
    EXPECT_EQ(s.positions.at(3), 20.0);
    // Clip 3 keeps the 29 of its earlier match with clip 2, although the match that moved it
    // scored only 20.
    EXPECT_EQ(s.conf.at(3), 29.0);
    EXPECT_EQ(s.conf.at(1), 30.0);  // the edge's other clip keeps its confidence
    // Clip 2 ends up unplaced and yet has a confidence above zero. Use synced, not conf, to tell
    // whether a clip was placed.
    EXPECT_EQ(s.conf.at(2), 29.0);
    EXPECT_EQ(s.n_unsynced, 1);
    // The match was used to move clip 3, so it does not count as discarded.
    EXPECT_TRUE(s.warnings.empty());
}

TEST(SyncSolver, SingleClipThatClashesIsRefusedAtOnce) {
    // Y holds one clip: refused without trying to move the other side's clip.
    const auto clips = make_clips({S().duration(40.0).device("Cam"),
                                   S().duration(100.0),
                                   S().duration(40.0).device("Cam")});
    // Clip 2 would start at 10 s, 30 s before clip 0 of the same device ends. Clip 0 stays with
    // clip 1, and the refusal is reported in one notice.
    const Solution s = solve(clips, {edge(0, 1, 0.0, 30.0), edge(0, 2, 10.0, 20.0)});
    EXPECT_EQ(s.synced, (std::set<int>{0, 1}));
    ASSERT_EQ(s.warnings.size(), 1u);
}

TEST(SyncSolver, SurestMatchFirstAndEqualScoresInListOrder) {
    const auto clips = make_clips({S().duration(30.0), S().duration(30.0), S().duration(30.0)});
    // By score: (0,2) puts 2 at 7, (1,2) puts 1 at -2, (0,1) disagrees.
    Solution s = solve(clips, {edge(0, 1, 5.0, 10.0), edge(0, 2, 7.0, 20.0), edge(1, 2, 9.0, 15.0)});
    // With clip 0 at 0 the others would be at -2 and 7, so all three move by 2 s.
    EXPECT_EQ(s.positions, (std::map<int, double>{{0, 2.0}, {1, 0.0}, {2, 9.0}}));
    EXPECT_EQ(s.warnings.size(), 1u);
    // Equal scores keep the list order.
    s = solve(clips, {edge(0, 1, 5.0, 10.0), edge(0, 2, 7.0, 10.0), edge(1, 2, 9.0, 10.0)});
    // Now the first two matches place everything. The last one wants clip 2 to be 9 s after clip
    // 1, but it stands 7 - 5 = 2 s after it and stays there.
    EXPECT_EQ(s.positions, (std::map<int, double>{{0, 0.0}, {1, 5.0}, {2, 7.0}}));
}

TEST(SyncSolver, MainComponentChoice) {
    // A single 500-s clip never becomes the main one; of two pairs of equal total duration the
    // one whose first clip comes first in the list wins.
    const auto clips = make_clips({S().duration(500.0),
                                   S().duration(20.0),
                                   S().duration(30.0),
                                   S().duration(25.0),
                                   S().duration(25.0)});
    std::vector<Component> handed;
    // Both pairs total 50 s and both matches score 20. The edge of the later pair is listed first,
    // so a choice that followed the order of the edges would fail here.
    const Solution s = solve(clips, {edge(3, 4, 1.0, 20.0), edge(1, 2, 2.0, 20.0)},
                             [&](const std::vector<Component>& rest, Placement) {
                                 handed = rest;
                                 return rest;
                             });
    EXPECT_EQ(s.synced, (std::set<int>{1, 2}));
    ASSERT_EQ(handed.size(), 2u);
    // The pair is handed over before the single clip although the clip is longer and has a lower
    // id. Stacking below uses a different order, by path, so the two must not be confused.
    EXPECT_EQ(handed[0], (Component{{3, 0.0}, {4, 1.0}}));
    EXPECT_EQ(handed[1], (Component{{0, 0.0}}));
    // The unplaced pair keeps its internal offset when stacked; its clips count as unplaced.
    EXPECT_EQ(*s.unsynced_start, 42.0);
    EXPECT_EQ(s.positions.at(0), 42.0);   // "c0.mp4" < "c3.mp4"
    EXPECT_EQ(s.positions.at(3), 544.0);
    EXPECT_EQ(s.positions.at(4), 545.0);
    EXPECT_EQ(s.n_unsynced, 3);
}

TEST(SyncSolver, PlacementResultsAndNotices) {
    std::vector<S> specs = {S().duration(100.0), S().duration(100.0)};
    // Nine damaged clips, ids 2 to 10, are one more than the notice lists by name. Damage does not
    // keep a clip from being placed: the first three are.
    for (int i = 0; i < 9; ++i) specs.push_back(S().duration(5.0).danado(true).name("d" + std::to_string(i) + ".mov"));
    specs.push_back(S().duration(5.0).audio(false).name("mudo.mp4"));
    // This clip has sound but no fp, and it shares the notice of the clip that has no sound at
    // all.
    specs.push_back(S().duration(5.0).fp(false).name("corto.wav"));
    const auto clips = make_clips(specs);
    // Placement puts d0 by sound and d1, d2 by clock.
    const Solution s = solve(
        clips, {edge(0, 1, 10.0, 30.0)},
        [](const std::vector<Component>& rest, Placement out) {
            std::vector<Component> left;
            for (const Component& c : rest) {
                // The first clip stands for the whole component: the only match joined clips 0 and
                // 1, so what is left here are single clips.
                const int id = c[0].first;
                if (id == 2 || id == 3 || id == 4) {
                    out.positions[id] = 1.0 * id;
                    out.synced.insert(id);
                    if (id == 2) {
                        out.refined.insert(id);
                        out.conf[id] = 14.0;
                    } else {
                        out.approx.insert(id);
                    }
                } else {
                    left.push_back(c);
                }
            }
            // What the placement step returns is stacked as unplaced; a component it has placed
            // must not be in the list.
            return left;
        },
        {{"A.MP4", "B.MP4"}, {"A.MP4", "C.MP4"}}, {"roto.mp4", "notas.txt"});
    const std::vector<std::string> want = {
        "Archivo(s) que no se han podido leer como vídeo o audio y se han dejado fuera: roto.mp4, notas.txt.",
        "Archivo(s) con partes dañadas o cortadas (se ha aprovechado el audio que se podía leer): d0.mov, "
        "d1.mov, d2.mov, d3.mov, d4.mov, d5.mov, d6.mov, d7.mov…. Revísalos en el editor.",
        "«B.MP4» es una copia idéntica de «A.MP4»: sobra uno de los dos.",
        "«C.MP4» es una copia idéntica de «A.MP4»: sobra uno de los dos.",
        "Sin audio utilizable (van al final): mudo.mp4, corto.wav",
        "1 clip(s) se han encontrado buscando su audio cerca de la hora de la cámara.",
        "2 clip(s) no tienen sonido en común con nadie y se han colocado por la hora de la cámara (morados, "
        "precisión aprox. ±1 s): ajústalos a ojo si hace falta.",
    };
    // The order of the notices is part of the check, not only their text.
    EXPECT_EQ(s.warnings, want);
    EXPECT_EQ(s.approx, (std::set<int>{3, 4}));
    EXPECT_EQ(s.synced, (std::set<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(s.conf.at(2), 14.0);
    // Of 13 clips, two are placed by their match and three by the placement step.
    EXPECT_EQ(s.n_unsynced, 8);
}

// The upper edge of the list: eight names fit in full, and the ellipsis starts with the ninth, as
// in PlacementResultsAndNotices.
TEST(SyncSolver, EightDamagedNamesHaveNoEllipsis) {
    std::vector<S> specs;
    for (int i = 0; i < 8; ++i) specs.push_back(S().danado(true));
    const Solution s = solve(make_clips(specs), {});
    ASSERT_EQ(s.warnings.size(), 1u);
    EXPECT_EQ(s.warnings[0],
              "Archivo(s) con partes dañadas o cortadas (se ha aprovechado el audio que se podía leer): c0.mp4, "
              "c1.mp4, c2.mp4, c3.mp4, c4.mp4, c5.mp4, c6.mp4, c7.mp4. Revísalos en el editor.");
}

// A recorder (0), a camera (1) and a clip (2) whose sound the recorder hears twice, at 60 s and
// at 15 s; the camera holds only the first playing and matches the clip cleanly there (wrong).
TEST(SyncSolver, SoundHeardTwice) {
    const auto clips = make_clips({S().duration(100.0), S().duration(40.0), S().duration(20.0)});
    Repeat rp;
    rp.a = 0;
    rp.b = 2;
    rp.clip = 2;
    // Both offsets are in the time of clip 0, the recorder. The camera starts at 10 s and its
    // match adds 5, so that match points to the second of these places, 15 s.
    rp.off[0] = 60.0;
    rp.off[1] = 15.0;
    Edge chosen = edge(0, 2, 60.0, 15.0);
    chosen.r.repeat = true;
    const Edge rec_cam = edge(0, 1, 10.0, 30.0), cam_clip = edge(1, 2, 5.0, 40.0);
    const std::string two_places = ": su sonido se oye dos veces, como la misma música sonando dos veces, y no tiene "
                                   "otro sonido que lo decida. Se ha dejado sin colocar: colócalo a ojo.";
    {
        SCOPED_TRACE("decided: the chosen place wins over the higher-scored match, which is ignored");
        rp.chosen = 0;
        // The chosen match scores 15 against 40 for the camera's, so score order alone would put
        // the clip at 15 s. It has to be handled first for the clip to land at 60.
        const Solution s = solve_timeline(clips, {rec_cam, cam_clip, chosen}, {}, {}, keep_rest, {rp});
        EXPECT_EQ(s.positions, (std::map<int, double>{{0, 0.0}, {1, 10.0}, {2, 60.0}}));
        EXPECT_EQ(s.synced, (std::set<int>{0, 1, 2}));
        ASSERT_EQ(s.warnings.size(), 1u);
        EXPECT_EQ(s.warnings[0], "Se ignoraron 1 coincidencia(s) que no encajaban con el resto (pasa si suena la misma "
                                 "canción dos veces). Revisa a ojo los clips de música.");
    }
    {
        SCOPED_TRACE("undecided: joined by none of its matches, named with both places on the timeline");
        rp.chosen = -1;
        // The camera's match would still place the clip at 15 s, so an undecided repeat has to
        // block matches with other clips too. The single notice shows that the blocked match is
        // not counted as ignored.
        const Solution s = solve_timeline(clips, {rec_cam, cam_clip}, {}, {}, keep_rest, {rp});
        EXPECT_EQ(s.synced, (std::set<int>{0, 1}));
        ASSERT_EQ(s.warnings.size(), 1u);
        EXPECT_EQ(s.warnings[0], "«c2.mp4» podría ir en dos sitios (en la secuencia a 0:01:00 o a 0:00:15)" + two_places);
    }
    {
        SCOPED_TRACE("undecided with its partner unplaced: both places in the partner's own time");
        rp.chosen = -1;
        // 3725.4 s is 1 h, 2 min and 5.4 s, and the notice drops the fraction: 1:02:05. With no
        // edges the partner has no place on the timeline, so its name is given instead.
        rp.off[0] = 3725.4;
        const Solution s = solve_timeline(clips, {}, {}, {}, keep_rest, {rp});
        ASSERT_EQ(s.warnings.size(), 1u);
        EXPECT_EQ(s.warnings[0], "«c2.mp4» podría ir en dos sitios (en «c0.mp4» a 1:02:05 o a 0:00:15)" + two_places);
    }
}

// A match whose offset could not be refined names the clip it placed, not the group it joined.
TEST(SyncSolver, WeaklyRefinedMatchIsNamed) {
    const auto clips = make_clips({S().duration(100.0), S().duration(40.0), S().duration(40.0)});
    Edge weak = edge(0, 2, 50.0, 20.0);
    weak.r.weak = true;
    // The stronger match joins clips 0 and 1 first, so the weak one adds clip 2 to an existing
    // group. The notice must name clip 2 alone.
    const Solution s = solve(clips, {edge(0, 1, 10.0, 30.0), weak});
    EXPECT_EQ(s.synced, (std::set<int>{0, 1, 2}));
    ASSERT_EQ(s.warnings.size(), 1u);
    EXPECT_EQ(s.warnings[0], "Revisa a ojo la posición de c2.mp4: su sonido llega débil o con mucho eco y no se ha "
                             "podido afinar (puede estar desplazado unas centésimas de segundo).");
}

// Two recorders (0, 1) and a camera (2) agree; a clip (3) holding little but room tone peaks once,
// higher than each other match, at a place none of them agrees with (a chance peak): the two
// recorders' matches, which agree on its place, outweigh it. With only one of them, the higher
// score still wins.
TEST(SyncSolver, MatchesAgreeingOnAPlaceOutweighOneHigherChancePeak) {
    const auto clips = make_clips({S().duration(300.0), S().duration(300.0), S().duration(60.0), S().duration(40.0)});
    const std::vector<Edge> group = {edge(0, 1, 5.0, 90.0), edge(0, 2, 100.0, 60.0), edge(1, 2, 95.0, 58.0)};
    // With clip 2 at 100 s the chance peak puts clip 3 at 70. The recorders put it at 200 and at 5
    // + 195.2 = 200.2, near enough to support each other against the single score of 32.
    const Edge chance = edge(2, 3, -30.0, 32.0), rec0 = edge(0, 3, 200.0, 27.0), rec1 = edge(1, 3, 195.2, 26.0);
    struct Case {
        const char* what;
        std::vector<Edge> extra;
        double at;
        size_t ignored;
    };
    const Case cases[] = {
        {"two agreeing matches against one higher", {chance, rec0, rec1}, 200.0, 2},
        {"one lower match against one higher", {chance, rec0}, 70.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Edge> edges = group;
        edges.insert(edges.end(), c.extra.begin(), c.extra.end());
        const Solution s = solve(clips, edges);
        EXPECT_EQ(s.synced, (std::set<int>{0, 1, 2, 3}));
        EXPECT_NEAR(s.positions.at(3), c.at, 1e-9);
        ASSERT_FALSE(s.warnings.empty());
        EXPECT_EQ(s.warnings[0], base::format("Se ignoraron %d coincidencia(s) que no encajaban con el resto (pasa si "
                                              "suena la misma canción dos veces). Revisa a ojo los clips de música.",
                                              c.ignored));
    }
}
