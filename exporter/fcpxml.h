// Final Cut Pro timeline (FCPXML 1.9): one gap as the primary storyline with every clip
// connected to it, camera lanes above (1, 2, …) and sound lanes below (-1, -2, …).
#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "engine/types.h"
#include "exporter/layout.h"
#include "exporter/markers.h"

namespace exporter {

// What write_fcpxml reports; layout holds the frames this file was written with.
struct FcpxmlInfo {
    double fps = 25.0;
    int lanes_video = 0;
    int lanes_audio = 0;
    Layout layout;
};

// Frame duration of a rate as (numerator, denominator) seconds: (1001, tb*1000) for a
// 1000/1001 rate, else (100, tb*100).
std::pair<int64_t, int64_t> fd(double fps);

// Rational time text of a whole number of frames (any sign): "0s", "4s", "1001/30000s".
std::string t(int64_t frames, std::pair<int64_t, int64_t> fd);

// Writes the timeline of job at out_path (replacing a file there) and returns its summary.
// Arguments and errors as write_premiere_xml; job is only read.
FcpxmlInfo write_fcpxml(const engine::SyncResult& job, const std::string& out_path,
                        const FpsChoice& fps_choice = {}, const std::string& seq_name = {},
                        const Markers& marcadores = {}, const ClipMarkers& marcadores_clip = {});

}  // namespace exporter
