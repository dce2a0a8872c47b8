// Markers handed to the timeline writers: sequence markers count from the timeline's start,
// clip markers (by clip id) from the clip's start.
#pragma once
#include <map>
#include <vector>

#include "engine/types.h"

namespace exporter {

using Markers = std::vector<engine::Marker>;
using ClipMarkers = std::map<int, Markers>;

}  // namespace exporter
