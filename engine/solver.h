// Timeline solver: joins clips into groups from the surest sound matches down, refuses matches
// that overlap one named device's clips, places the rest by camera clock or after the end,
// and gathers the user's notices.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/compare.h"
#include "engine/placement.h"
#include "engine/types.h"

namespace engine {

// One accepted pair: clip a (the smaller id), clip b, and where b starts on a's clock.
struct Edge {
    int a = 0;
    int b = 0;
    Match r;
};

// A pair whose comparison peaked at two places with close scores, as when the same recorded
// music plays twice and one of the clips holds it once: where b starts on a's clock at each
// place, and the place chosen by the sound heard only once (-1 when that could not decide).
// `clip` is the shorter clip of the pair, the one whose place is in doubt.
struct Repeat {
    int a = 0;
    int b = 0;
    int clip = 0;
    double off[2] = {0.0, 0.0};
    int chosen = -1;
};

struct Solution {
    std::map<int, double> positions;
    std::set<int> synced;
    std::set<int> approx;
    std::map<int, double> conf;
    std::optional<double> unsynced_start;
    int n_unsynced = 0;
    std::vector<std::string> warnings;
};

// Places the unplaced components it can (updating the collections) and returns the rest.
using PlaceFn = std::function<std::vector<Component>(const std::vector<Component>& rest, Placement out)>;

// Solves the timeline of `clips` (clip id = index) from `edges`. `duplicados` holds (first
// file's name, copy's name) pairs, `descartados` the names of files left out before analysis.
// `place` is called once when there is a main component. A clip of `repeats` is joined first by
// its chosen places only, its other matches afterwards (those that disagree are ignored and
// counted); one whose place could not be chosen is joined by none of its matches and named
// with both places in a notice when it stays unplaced.
Solution solve_timeline(const std::vector<Clip>& clips, const std::vector<Edge>& edges,
                        const std::vector<std::pair<std::string, std::string>>& duplicados,
                        const std::vector<std::string>& descartados, const PlaceFn& place,
                        const std::vector<Repeat>& repeats = {});

// "a, b, c" of the first 8 names, then "…" when there are more.
std::string name_list(const std::vector<std::string>& names);

}  // namespace engine
