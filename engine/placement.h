// Placement of clip groups that share no sound with the main timeline by their camera's
// recording clock, confirmed near the predicted spot by sound, and the same-lane clash test.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "engine/types.h"

namespace engine {

constexpr double SAME_DEVICE_TOL = 1.0;

// A group of clips joined by sound: (clip id, start in the group's own frame), members in the
// order they joined. Only ever moved as a whole.
using Component = std::vector<std::pair<int, double>>;

// What placement by camera clock updates in place.
struct Placement {
    std::map<int, double>& positions;
    std::set<int>& synced;
    std::set<int>& approx;
    std::set<int>& refined;
    std::map<int, double>& conf;
};

// Places each component of `rest` (clips indexed by id) that it can by camera time, confirmed by
// sound when possible; returns the components left unplaced, in order. A component is never
// placed with any clip starting before the timeline's 0.
std::vector<Component> place_by_time(const std::vector<Clip>& clips, const std::vector<Component>& rest,
                                     Placement out);

// One comparison near a predicted start: where it puts the searched clip on the timeline, its
// score and ratio, and the placed clip it was measured against.
struct Hit {
    double start = 0.0;
    double z = 0.0;
    double ratio = 0.0;
    int partner = 0;
};
// The hits that confirm a position, best first: the best hit alone when z >= 9 and ratio >= 1.4,
// else the largest set within 0.06 s of one another with z >= 4 whose partners span at least two
// lanes; empty when none.
std::vector<Hit> agreeing_hits(std::vector<Hit> hits, const std::vector<Clip>& clips);

// Sound-confirmed timeline start of clip c near `pred` (+- win s) and the best agreeing score,
// from placed clips of other lanes; none when sound does not confirm a position.
std::optional<std::pair<double, double>> refine_near(const std::vector<Clip>& clips, const Clip& c,
                                                     double pred, const std::map<int, double>& positions,
                                                     const std::set<int>& synced, double win = 2.0);

// True when a clip of newpos would overlap an already placed clip of the same `group` (not
// itself in newpos) by more than SAME_DEVICE_TOL seconds.
bool clashes(const Component& newpos, const std::map<int, double>& positions, const std::vector<Clip>& clips);

}  // namespace engine
