// Premiere Pro timeline ("xmeml" version 4): one sequence with a video track per lane holding
// video and one (mono) or two (stereo) audio tracks per lane holding sound, linked clip items.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/types.h"
#include "exporter/layout.h"
#include "exporter/markers.h"

namespace exporter {

// What write_premiere_xml reports; layout holds the frames this file was written with, so the
// caller turns start_f / dur_f back into seconds with layout.rate.real.
struct PremiereInfo {
    double fps = 25.0;
    std::string fps_label;
    int width = 1920;
    int height = 1080;
    int64_t frames = 1;
    int video_tracks = 0;
    int audio_tracks = 0;
    std::vector<std::pair<std::string, std::vector<int>>> lanes;  // lane name, clip ids
    Layout layout;
};

// Writes the timeline of job at out_path (replacing a file there) and returns its summary.
// seq_name "" names the sequence after job.folder's last component plus " (Brisvane)". job is
// only read, so several writers may work on one result at once. Throws std::invalid_argument
// for a bad fps_choice, std::out_of_range for a clip without position, std::runtime_error with
// the user's sentence when the file cannot be written (written to a partial name and renamed, so
// an earlier file stays whole and no cut file is left).
PremiereInfo write_premiere_xml(const engine::SyncResult& job, const std::string& out_path,
                                const FpsChoice& fps_choice = {}, const std::string& seq_name = {},
                                const Markers& marcadores = {},
                                const ClipMarkers& marcadores_clip = {});

}  // namespace exporter
