/*
 * Turns clip positions in seconds into whole frames on one sequence grid and sorts the clips of
 * each group into lanes without overlap. choose_fps picks the rate, build_layout lays the job out
 * at it, and the Layout then answers by clip index, by clip id or by time. Entry i of frames
 * belongs to clip i of the job, so the job's clip list must not be reordered while a Layout is in
 * use.
 */
#include "exporter/layout.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/format.h"
#include "base/numbers.h"
#include "base/text.h"

namespace exporter {

namespace {

int64_t nearest(double x) { return base::trunc_int(base::round_half_even(x)); }

// A rate that can carry a frame grid: finite and at least one whole frame per second.
bool usable_rate(double f) { return std::isfinite(f) && base::round_half_even(f) >= 1.0; }

// Running sums in order of first appearance; the largest sum wins, the first key on ties.
template <typename K>
struct FirstMaxSum {
    // A vector searched in order keeps the first-seen order that ties depend on. Keys must match
    // exactly, so 29.97 and 30000/1001 count as two rates.
    std::vector<std::pair<K, double>> sums;
    void add(const K& key, double v) {
        for (auto& [k, s] : sums) {
            if (k == key) {
                s += v;
                return;
            }
        }
        sums.emplace_back(key, v);
    }
    std::optional<K> best() const {
        if (sums.empty()) return std::nullopt;
        size_t bi = 0;
        for (size_t i = 1; i < sums.size(); ++i) {
            if (sums[i].second > sums[bi].second) bi = i;
        }
        return sums[bi].first;
    }
};

}  // namespace

// Looks the id up in the job, because it need not equal the clip's index; pass the same job the
// layout was built from.
const ClipFrames& Layout::of(const engine::SyncResult& job, int id) const {
    for (size_t i = 0; i < job.clips.size() && i < frames.size(); ++i) {
        if (job.clips[i].id == id) return frames[i];
    }
    throw std::out_of_range(base::format("clip %d sin colocar", id));
}

// The shift is added after rounding, as in build_layout, so a time equal to a clip's position
// gives that clip's first frame.
int64_t Layout::frame_of(double seconds) const { return nearest(seconds * rate.real) + shift_f; }

RateTriple real_fps(double f) {
    RateTriple r;
    double tb = base::round_half_even(f);
    r.tb = static_cast<int>(base::trunc_int(tb));
    // 29.97 lies 0.03 from 30, so it becomes 30000/1001; 25.0005 stays a plain 25.
    r.ntsc = std::fabs(f - tb) > 0.001;
    r.real = r.ntsc ? static_cast<double>(r.tb) * 1000.0 / 1001.0 : static_cast<double>(r.tb);
    return r;
}

double choose_fps(const std::vector<engine::Clip>& clips, const FpsChoice& choice) {
    std::optional<double> given;
    if (const auto* s = std::get_if<std::string>(&choice.value)) {
        if (!s->empty() && *s != "auto") {
            double v = 0.0;
            if (!base::parse_double(*s, v)) {
                throw std::invalid_argument("frecuencia de imagen no válida: " + *s);
            }
            if (v != 0.0) given = v;
        }
    } else {
        double v = std::get<double>(choice.value);
        if (v != 0.0) given = v;
    }
    if (given) {
        // A timebase of 0 would divide by zero further on (frame durations, times).
        if (!usable_rate(*given)) {
            throw std::invalid_argument("frecuencia de imagen no válida: " + base::repr(*given));
        }
        return *given;
    }
    // Clips vote with their seconds, not their number: two 25 fps clips of 50 s lose to one 50 fps
    // clip of 300 s.
    FirstMaxSum<double> sums;
    for (const auto& c : clips) {
        if (!c.info.video) continue;
        double f = c.info.video->fps;
        // A stream rate below one frame per second cannot carry the sequence grid.
        if (f == 0.0 || !usable_rate(f)) continue;
        sums.add(f, c.duration());
    }
    return sums.best().value_or(25.0);
}

std::pair<int, int> choose_size(const std::vector<engine::Clip>& clips) {
    FirstMaxSum<std::pair<int, int>> sums;
    for (const auto& c : clips) {
        if (!c.info.video || c.info.video->width == 0 || c.info.video->height == 0) continue;
        sums.add({c.info.video->width, c.info.video->height}, c.duration());
    }
    return sums.best().value_or(std::pair<int, int>{1920, 1080});
}

Layout build_layout(const engine::SyncResult& job, double fps) {
    Layout out;
    out.rate = real_fps(fps);
    const double real = out.rate.real;
    const auto& clips = job.clips;

    struct Group {
        std::string name;
        std::string lower;
        bool camera = false;
        std::vector<size_t> members;
    };
    std::vector<Group> groups;
    auto group_of = [&](const std::string& name) -> Group& {
        for (auto& g : groups) {
            if (g.name == name) return g;
        }
        groups.push_back(Group{name, base::lower(name), false, {}});
        return groups.back();
    };

    out.frames.resize(clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        const auto& c = clips[i];
        auto pos = job.positions.find(c.id);
        if (pos == job.positions.end()) {
            throw std::out_of_range(base::format("clip %d sin posición en la línea de tiempo", c.id));
        }
        out.frames[i].start_f = nearest(pos->second * real);
        // Start and length round separately. In frames, a start of 10.6 and a length of 5.6 end at
        // 17, while a next clip at 16.2 starts at 16, so two touching clips of a group can go to
        // different lanes.
        out.frames[i].dur_f = std::max<int64_t>(1, nearest(c.duration() * real));
        Group& g = group_of(c.group);
        // One clip with video makes the whole group a camera group, its sound-only clips included.
        g.camera = g.camera || c.has_video();
        g.members.push_back(i);
    }

    // A timeline never starts a clip before its frame 0: when a position lies before the
    // origin, the whole timeline moves right so that every clip keeps its place to the others.
    int64_t first = 0;
    for (const auto& f : out.frames) first = std::min(first, f.start_f);
    // first is never above 0, so a timeline that starts later keeps its leading gap. With an
    // earliest start of -30, the shift is 30 and a clip at 100 moves to 130.
    out.shift_f = -first;
    for (auto& f : out.frames) f.start_f += out.shift_f;

    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        if (a.camera != b.camera) return a.camera;
        return a.lower < b.lower;
    });

    for (auto& g : groups) {
        // The lane search below compares with the last clip of a lane alone, which is enough
        // because members come in start order.
        std::stable_sort(g.members.begin(), g.members.end(), [&](size_t a, size_t b) {
            const auto fa = out.frames[a].start_f, fb = out.frames[b].start_f;
            if (fa != fb) return fa < fb;
            return clips[a].rel < clips[b].rel;
        });
        std::vector<Lane> lanes;
        for (size_t i : g.members) {
            Lane* home = nullptr;
            // The first free lane takes the clip. Clips at 0-100, 50-150 and 100-200 go to lanes
            // 1, 2 and 1; a start equal to the previous end fits, as ends are exclusive.
            for (auto& lane : lanes) {
                const auto& last = out.frames[lane.clips.back()];
                if (out.frames[i].start_f >= last.start_f + last.dur_f) {
                    home = &lane;
                    break;
                }
            }
            if (home) {
                home->clips.push_back(i);
            } else {
                lanes.push_back(Lane{"", {i}});
            }
        }
        for (size_t k = 0; k < lanes.size(); ++k) {
            lanes[k].name = lanes.size() == 1 ? g.name : base::format("%s (%d)", g.name, k + 1);
            out.lanes.push_back(std::move(lanes[k]));
        }
    }

    if (!clips.empty()) {
        out.total = 0;
        for (const auto& f : out.frames) out.total = std::max(out.total, f.start_f + f.dur_f);
    }
    return out;
}

}  // namespace exporter
