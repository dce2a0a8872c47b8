// Regression battery of the whole sync (match, solve, clock correction) over generated events of
// several kinds, each with several seeds, clock correction on and off. One scorer judges every
// row: a clip is placed within 50 ms of its truth (within the recorders' drift over the event
// without correction), or left out with a notice that is true; none is ever more than 1 s off.
// The largest events carry the label "long" (run with BRISVANE_PRUEBAS_LARGAS=1).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "engine/fixtures.h"
#include "engine/media.h"
#include "engine/sync_job.h"
#include "support/escenas.h"
#include "sync_memclips.h"
#include "sync_signals.h"

using namespace engine;

namespace {

constexpr double kEpoch = 1717243200.0;  // the cameras' clocks: event time 0

// Kinds of event.
enum class Kind {
    gaps,         // 20 min: three cameras with gaps of room tone, two recorders drifting apart, phones
    hall,         // 30 min of speeches, songs and applause over room tone, one recorder
    twice,        // the same recorded music played twice; the clip in doubt has talk around it
    twice_bare,   // the same, the clip in doubt holds the music alone
    far_windy,    // a far camera in a reverberant hall and a phone in the wind with its AGC pumping
};

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::gaps: return "huecos";
        case Kind::hall: return "salon";
        case Kind::twice: return "dos_veces";
        case Kind::twice_bare: return "dos_veces_sola";
        case Kind::far_windy: return "lejana_viento";
    }
    return "";
}

// How a device hears the event.
enum class Ear { plain, bright, dull, far, windy };

struct Shot {
    std::string name;
    std::optional<double> t0;  // start in the event (real seconds); none: unrelated sound
    double dur;                // real seconds
    std::string device;
    bool video;
    double ppm;                // the device's clock error (recorders)
    double gain, noise;
    Ear ear = Ear::plain;
    bool may_be_left_out = false;  // nothing but the repeated music: a notice naming both places will do
};

struct Scene {
    double seconds = 0.0;
    std::vector<float> sound;  // the event at SR
    std::vector<Shot> shots;
    bool repeated_music = false;
    std::vector<std::pair<double, double>> quiet;  // stretches of room tone only
};

// Adds `src` at `dbfs` RMS into dst from `at` seconds.
void lay(std::vector<float>& dst, const std::vector<float>& src, double at) {
    const size_t s = static_cast<size_t>(at * SR);
    for (size_t i = 0; i < src.size() && s + i < dst.size(); ++i) dst[s + i] += src[i];
}

std::vector<float> room(double secs, uint64_t seed) {
    return music_test::tono_sala(secs, SR, -55.0, static_cast<uint32_t>(seed));
}

// 20 minutes: the speech-and-music event with four stretches of nothing but room tone; three
// cameras of four clips each, with gaps, one clip of each starting inside such a stretch (and a
// fourth on the phone); two recorders drifting +400 and -200 ppm; an unrelated clip.
Scene gaps_scene(uint64_t seed) {
    Scene s;
    s.seconds = 1200.0;
    const synctest::Event ev(seed, s.seconds);
    s.sound = ev.render(0.0, s.seconds);
    synctest::Rng r(seed + 5);
    for (int q = 0; q < 4; ++q) {
        const double a = 150.0 + 260.0 * q + r.uniform(0.0, 60.0), len = r.uniform(20.0, 40.0);
        s.quiet.emplace_back(a, a + len);
        for (size_t i = static_cast<size_t>(a * SR); i < static_cast<size_t>((a + len) * SR); ++i) s.sound[i] = 0.0f;
    }
    lay(s.sound, room(s.seconds, seed), 0.0);
    s.shots.push_back({"ZOOM_A.WAV", 2.0, 1190.0, "ZOOM_A", false, 400.0, 0.8, 0.0004});
    s.shots.push_back({"ZOOM_B.WAV", 15.0, 1180.0, "ZOOM_B", false, -200.0, 0.6, 0.0006, Ear::dull});
    const char* cams[] = {"CAM_A", "CAM_B", "CAM_C"};
    const Ear ears[] = {Ear::plain, Ear::bright, Ear::dull};
    for (int c = 0; c < 3; ++c) {
        double t = r.uniform(5.0, 60.0);
        for (int k = 0; k < 4; ++k) {
            // Clip k = c + 1 starts a few seconds into a quiet stretch (camera c's clips before it
            // end before that stretch begins).
            const double quiet = s.quiet[static_cast<size_t>(c + 1)].first + r.uniform(3.0, 10.0);
            const double start = k == c + 1 ? std::max(t, quiet) : t;
            const double dur = r.uniform(40.0, 110.0);
            if (start + dur > s.seconds - 5.0) break;
            s.shots.push_back({base::format("%s_%04d.MP4", cams[c], k + 1), start, dur, cams[c], true, 0.0,
                               r.uniform(0.3, 0.9), 0.0012, ears[c]});
            t = start + dur + r.uniform(10.0, 60.0);
        }
    }
    s.shots.push_back({"PHONE_1.mp4", s.quiet[0].first + 5.0, 45.0, "PHONE", true, 0.0, 0.7, 0.003, Ear::bright});
    s.shots.push_back({"PHONE_2.mp4", 700.0 + r.uniform(0.0, 200.0), 70.0, "PHONE", true, 0.0, 0.7, 0.003, Ear::bright});
    s.shots.push_back({"ensayo.m4a", std::nullopt, 90.0, "OTRO", false, 0.0, 0.5, 0.003});
    return s;
}

// 30 minutes of a hall: speeches (one voice), songs, applause after each, crowd chatter between,
// all over room tone; a recorder over all of it 400 ppm fast, two cameras with gaps, a phone.
Scene hall_scene(uint64_t seed) {
    Scene s;
    s.seconds = 1800.0;
    s.sound = room(s.seconds, seed);
    std::mt19937 g(static_cast<uint32_t>(seed));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    double t = 1.0;
    for (int block = 0; t < s.seconds - 20.0; ++block) {
        const double left = s.seconds - 10.0 - t;
        const uint32_t sd = static_cast<uint32_t>(seed * 100 + static_cast<uint64_t>(block));
        double len;
        if (block % 3 == 0) {
            len = std::min(left, 60.0 + 90.0 * u(g));
            lay(s.sound, music_test::charla(len, SR, -24.0, sd, 1), t);
        } else if (block % 3 == 1) {
            len = std::min(left, 90.0 + 90.0 * u(g));
            lay(s.sound, music_test::cancion(80.0 + 60.0 * u(g), len, SR, static_cast<int>(12 * u(g)), u(g) < 0.5, sd,
                                             -20.0),
                t);
        } else {
            len = std::min(left, 40.0 + 80.0 * u(g));
            lay(s.sound, music_test::charla(len, SR, -32.0, sd, 14), t);
        }
        t += len;
        if (block % 3 != 2 && t < s.seconds - 15.0) {
            const double ap = 5.0 + 6.0 * u(g);
            lay(s.sound, music_test::aplausos(ap, SR, -22.0, sd + 7), t);
            t += ap;
        }
    }
    s.shots.push_back({"ZOOM.WAV", 0.5, 1795.0, "ZOOM", false, 400.0, 0.8, 0.0004});
    synctest::Rng r(seed + 9);
    const char* cams[] = {"CAM_A", "CAM_B"};
    for (int c = 0; c < 2; ++c) {
        double at = r.uniform(5.0, 90.0);
        for (int k = 0; k < 5; ++k) {
            const double dur = r.uniform(90.0, 240.0);
            if (at + dur > s.seconds - 5.0) break;
            s.shots.push_back({base::format("%s_%04d.MP4", cams[c], k + 1), at, dur, cams[c], true, 0.0,
                               r.uniform(0.4, 0.9), 0.0012, c ? Ear::dull : Ear::bright});
            at += dur + r.uniform(30.0, 150.0);
        }
    }
    s.shots.push_back({"VID_PHONE.mp4", r.uniform(300.0, 1400.0), 80.0, "PHONE", true, 0.0, 0.7, 0.003, Ear::bright});
    return s;
}

// Talk all along, the same recording of music at 60 s and 230 s with applause after each, the
// talk ducked under it. A recorder over the whole event, a camera over the first playing, one
// between the playings, a phone with the speech before the first playing and most of it, and the
// clip in doubt over the second playing (with the talk and applause around it, or the music alone).
Scene twice_scene(uint64_t seed, bool bare) {
    constexpr double MUSIC_S = 40.0, PLAY1 = 60.0, PLAY2 = 230.0;
    Scene s;
    s.seconds = 330.0;
    s.repeated_music = true;
    s.sound = synctest::talk(seed, s.seconds).render(0.0, s.seconds);
    const std::vector<float> m = synctest::music(seed + 1000, MUSIC_S).render(0.0, MUSIC_S);
    for (double at : {PLAY1, PLAY2}) {
        const size_t i0 = static_cast<size_t>(at * SR);
        for (size_t i = 0; i < m.size(); ++i) s.sound[i0 + i] = 0.08f * s.sound[i0 + i] + m[i];
        lay(s.sound, music_test::aplausos(3.0, SR, -20.0, static_cast<uint32_t>(seed + static_cast<uint64_t>(at))),
            at + MUSIC_S);
    }
    lay(s.sound, room(s.seconds, seed), 0.0);
    s.shots.push_back({"REC.WAV", 0.0, s.seconds, "REC", false, 400.0, 0.8, 0.003});
    s.shots.push_back({"CAM1.MP4", PLAY1 - 25.0, MUSIC_S + 45.0, "CAM1", true, 0.0, 0.5, 0.02});
    s.shots.push_back({"CAM2.MP4", 150.0, 75.0, "CAM2", true, 0.0, 0.6, 0.02, Ear::dull});
    s.shots.push_back({"PHONE.mp4", PLAY1 - 12.0, MUSIC_S + 11.0, "PHONE", true, 0.0, 0.7, 0.01, Ear::bright});
    if (bare) s.shots.push_back({"X.MP4", PLAY2 + 1.0, MUSIC_S - 2.0, "CAMX", true, 0.0, 0.4, 0.02, Ear::plain, true});
    else s.shots.push_back({"X.MP4", PLAY2 - 1.5, MUSIC_S + 3.0, "CAMX", true, 0.0, 0.4, 0.02});
    return s;
}

// A far camera in a reverberant hall (the direct sound 34 dB down under a tail 18 dB stronger)
// and a phone in gusts of wind whose automatic gain pumps with them.
Scene far_windy_scene(uint64_t seed) {
    Scene s;
    s.seconds = 330.0;
    s.sound = synctest::Event(seed + 40, s.seconds).render(0.0, s.seconds);
    lay(s.sound, room(s.seconds, seed), 0.0);
    s.shots.push_back({"REC.WAV", 0.0, s.seconds - 5.0, "REC", false, -300.0, 0.8, 0.003});
    s.shots.push_back({"CAM1.MP4", 35.0, 85.0, "CAM1", true, 0.0, 0.5, 0.02});
    s.shots.push_back({"CAM2.MP4", 150.0, 75.0, "CAM2", true, 0.0, 0.6, 0.02, Ear::dull});
    s.shots.push_back({"FAR.MP4", 210.0, 100.0, "FAR", true, 0.0, 1.0, 0.0005, Ear::far});
    s.shots.push_back({"WIND.mp4", 100.0, 60.0, "PHONE", true, 0.0, 0.7, 0.005, Ear::windy});
    return s;
}

Scene make_scene(Kind k, uint64_t seed) {
    switch (k) {
        case Kind::gaps: return gaps_scene(seed);
        case Kind::hall: return hall_scene(seed);
        case Kind::twice: return twice_scene(seed, false);
        case Kind::twice_bare: return twice_scene(seed, true);
        case Kind::far_windy: return far_windy_scene(seed);
    }
    return {};
}

// Gusts of wind (low rumble swelling and dying over seconds) and a phone's automatic gain that
// follows the loudness with a fast attack and slow release.
void wind_and_agc(std::vector<float>& x, uint64_t seed) {
    synctest::Rng r(seed);
    double lp1 = 0.0, lp2 = 0.0;
    const double ph1 = r.uniform(0.0, 6.3), ph2 = r.uniform(0.0, 6.3);
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / SR;
        const double gust = std::max(0.0, std::sin(0.7 * t + ph1) + 0.6 * std::sin(1.9 * t + ph2));
        lp1 += 0.02 * (r.normal() - lp1);
        lp2 += 0.02 * (lp1 - lp2);
        x[i] += static_cast<float>(2.5 * gust * lp2);
    }
    double env = 0.0, gain = 1.0;
    for (float& v : x) {
        const double a = std::abs(v);
        env += (a > env ? 0.01 : 0.0002) * (a - env);
        const double want = std::min(4.0, 0.1 / std::max(env, 1e-4));
        gain += (want < gain ? 0.005 : 0.00005) * (want - gain);
        v = static_cast<float>(std::clamp(gain * v, -1.0, 1.0));
    }
}

// One-pole colouring of a device's microphone and preamp.
void colour(std::vector<float>& x, Ear ear) {
    if (ear == Ear::bright) {
        double prev = 0.0;
        for (float& v : x) {
            const double in = v;
            v = static_cast<float>(in - 0.85 * prev);
            prev = in;
        }
    } else if (ear == Ear::dull) {
        double y = 0.0;
        for (float& v : x) {
            y += 0.35 * (v - y);
            v = static_cast<float>(y);
        }
    }
}

// The samples a device wrote: the event read on its own clock, heard through its ear.
std::vector<float> record(const Scene& s, const Shot& sh, uint64_t seed) {
    const double k = 1.0 + sh.ppm * 1e-6;
    const size_t n = static_cast<size_t>(sh.dur * k * SR);
    std::vector<float> x(n);
    if (!sh.t0) {
        const std::vector<float> other = synctest::Event(seed + 777, sh.dur + 1.0).render(0.0, sh.dur + 1.0);
        const std::vector<float> tone = room(sh.dur + 1.0, seed + 778);
        for (size_t j = 0; j < n; ++j) x[j] = other[j] + tone[j];
    } else {
        for (size_t j = 0; j < n; ++j) {
            const double at = (*sh.t0 + static_cast<double>(j) / (k * SR)) * SR;
            const size_t j0 = std::min(static_cast<size_t>(at), s.sound.size() - 2);
            const double f = at - static_cast<double>(j0);
            x[j] = static_cast<float>((1.0 - f) * s.sound[j0] + f * s.sound[j0 + 1]);
        }
    }
    if (sh.ear == Ear::far) x = synctest::reverberant(x, -34.0, 18.0, 1.8, seed);
    colour(x, sh.ear);
    if (sh.ear == Ear::windy) wind_and_agc(x, seed);
    synctest::degrade(x, sh.gain, sh.noise, seed + 1);
    return x;
}

struct Row {
    Kind kind;
    uint64_t seed;
    bool drift;
    bool large;  // label "long"
};

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    return base::format("%s_%d_%s%s", kind_name(info.param.kind), static_cast<int>(info.param.seed),
                        info.param.drift ? "deriva" : "sin_deriva", info.param.large ? "_larga" : "");
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// h:mm:ss as the notices write a place.
std::string clock_text(double t) {
    const long sec = static_cast<long>(std::nearbyint(std::max(0.0, t)));
    return base::format("%d:%02d:%02d", sec / 3600, (sec / 60) % 60, sec % 60);
}

// The scorer. `origin` is the timeline time of event time 0 (the median over the cameras placed
// by sound, whose clocks keep true time).
void score(const Scene& s, const SyncJob& job, bool drift) {
    double max_ppm = 0.0;
    for (const Shot& sh : s.shots) max_ppm = std::max(max_ppm, std::abs(sh.ppm));
    const double tol = drift ? 0.05 : 0.05 + max_ppm * 1e-6 * s.seconds;
    std::vector<double> offs;
    for (size_t i = 0; i < s.shots.size(); ++i) {
        const int id = static_cast<int>(i);
        if (s.shots[i].video && s.shots[i].t0 && job.synced.count(id) && !job.approx.count(id))
            offs.push_back(job.positions.at(id) - *s.shots[i].t0);
    }
    ASSERT_FALSE(offs.empty()) << "no camera placed by sound";
    std::sort(offs.begin(), offs.end());
    const double origin = offs.size() % 2 ? offs[offs.size() / 2]
                                          : (offs[offs.size() / 2 - 1] + offs[offs.size() / 2]) / 2.0;
    std::vector<std::string> two_places;
    for (const std::string& w : job.warnings)
        if (contains(w, "podría ir en dos sitios")) two_places.push_back(w);
    if (!s.repeated_music) {
        EXPECT_TRUE(two_places.empty()) << "a \"dos sitios\" notice without repeated music";
    }
    for (size_t i = 0; i < s.shots.size(); ++i) {
        const Shot& sh = s.shots[i];
        const int id = static_cast<int>(i);
        SCOPED_TRACE(sh.name);
        const bool placed = job.synced.count(id) > 0;
        const bool by_clock = job.approx.count(id) > 0;
        const std::string* notice = nullptr;
        for (const std::string& w : two_places)
            if (contains(w, "«" + sh.name + "»")) notice = &w;
        if (!sh.t0) {
            EXPECT_FALSE(placed) << "unrelated sound placed";
            EXPECT_EQ(notice, nullptr) << "unrelated sound named as going in two places";
            continue;
        }
        const double truth = origin + *sh.t0;
        if (placed) {
            const double err = job.positions.at(id) - truth;
            EXPECT_LE(std::abs(err), 1.0) << "placed " << err << " s from its truth";
            if (!by_clock) {
                EXPECT_LE(std::abs(err), tol) << "placed " << err << " s from its truth";
            }
            EXPECT_EQ(notice, nullptr) << "placed, yet named as going in two places";
            continue;
        }
        // Left out: only the clip holding nothing but repeated music may be, and its notice names
        // its true place on the timeline and the other playing.
        EXPECT_TRUE(sh.may_be_left_out) << "left out";
        ASSERT_NE(notice, nullptr) << "left out without a notice";
        EXPECT_TRUE(contains(*notice, "en la secuencia a " + clock_text(truth) + " o a") ||
                    contains(*notice, " o a " + clock_text(truth) + ")"))
            << *notice << " does not name " << clock_text(truth);
    }
    // A clip named as only roughly placed is off by hundredths at most.
    const std::string rough = "Revisa a ojo la posición de ";
    for (const std::string& w : job.warnings) {
        if (!contains(w, rough)) continue;
        for (size_t i = 0; i < s.shots.size(); ++i) {
            const int id = static_cast<int>(i);
            if (!contains(w, s.shots[i].name) || !s.shots[i].t0 || !job.synced.count(id)) continue;
            EXPECT_LE(std::abs(job.positions.at(id) - origin - *s.shots[i].t0), 0.1) << s.shots[i].name;
        }
    }
}

class SyncBatteryE2E : public ::testing::TestWithParam<Row> {};

TEST_P(SyncBatteryE2E, EveryClipPlacedNearItsTruthOrLeftOutWithATrueNotice) {
    const Row row = GetParam();
    if (row.large && !std::getenv("BRISVANE_PRUEBAS_LARGAS")) GTEST_SKIP() << "long row: BRISVANE_PRUEBAS_LARGAS=1";
    if (!tools_ok(find_tool("ffmpeg"), find_tool("ffprobe"))) GTEST_SKIP() << "no way to write media";
    const Scene s = make_scene(row.kind, row.seed);
    fixtures::TempFolder dir;
    SyncJob job(SyncJobOptions{.folder = dir.path().string(), .workers = 2});
    for (size_t i = 0; i < s.shots.size(); ++i) {
        const Shot& sh = s.shots[i];
        const synctest::Take take{sh.name.c_str(), sh.t0.value_or(0.0), sh.dur, sh.video, sh.gain, sh.noise};
        Clip c = synctest::memory_clip(dir.path(), static_cast<int>(i), take,
                                       record(s, sh, row.seed * 100 + static_cast<uint64_t>(i)));
        c.device = sh.device;
        c.explicit_device = true;
        c.group = sh.device;
        // Camera clocks write whole seconds.
        if (sh.video && sh.t0) c.ts = kEpoch + std::floor(*sh.t0);
        job.clips.push_back(std::move(c));
    }
    job.match();
    job.solve();
    if (row.drift) job.correct_drift((dir.path() / "corregido").string());
    std::string all;
    for (const std::string& w : job.warnings) all += w + "\n";
    SCOPED_TRACE(all);
    // Where each clip went, for comparing builds.
    for (size_t i = 0; i < s.shots.size(); ++i) {
        const int id = static_cast<int>(i);
        std::printf("  %-16s truth %9.3f  at %10.4f  %s conf %.1f\n", s.shots[i].name.c_str(),
                    s.shots[i].t0.value_or(-1.0), job.positions.at(id),
                    job.synced.count(id) ? (job.approx.count(id) ? "reloj" : "sonido") : "fuera", job.conf_of(id));
    }
    score(s, job, row.drift);
}

std::vector<Row> rows() {
    std::vector<Row> out;
    for (bool drift : {true, false}) {
        for (uint64_t seed : {1u, 2u, 3u}) {
            out.push_back({Kind::twice, seed, drift, false});
            out.push_back({Kind::twice_bare, seed, drift, false});
            out.push_back({Kind::far_windy, seed, drift, false});
            // One 20-minute and one 30-minute event in the default run; the other seeds are long.
            out.push_back({Kind::gaps, seed, drift, !(seed == 1 && drift)});
            out.push_back({Kind::hall, seed, drift, !(seed == 1 && drift)});
        }
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Events, SyncBatteryE2E, ::testing::ValuesIn(rows()), row_name);

}  // namespace
