// Frame grid of a timeline: the sequence rate and frame size chosen from the clips, and every
// clip placed on whole frames in lanes of its device group where no two clips overlap.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/types.h"

namespace exporter {

// A nominal rate as timebase, 1000/1001 flag and exact frames per second.
struct RateTriple {
    int tb = 25;
    bool ntsc = false;
    double real = 25.0;
};

// The frame-rate choice of the page or a caller: "auto", "" or 0 choose from the clips; any
// other text is read as a number ("29.97"); a number is taken as the rate.
struct FpsChoice {
    std::variant<std::string, double> value = std::string("auto");
    FpsChoice() = default;
    FpsChoice(std::string s) : value(std::move(s)) {}
    FpsChoice(const char* s) : value(std::string(s)) {}
    FpsChoice(double f) : value(f) {}
    FpsChoice(int f) : value(static_cast<double>(f)) {}
};

// Where one clip sits: first frame on the timeline and length in frames (at least 1).
struct ClipFrames {
    int64_t start_f = 0;
    int64_t dur_f = 1;
};

// Clips of one group that never overlap, in ascending start order.
struct Lane {
    std::string name;
    std::vector<size_t> clips;  // indices into the result's clips
};

// One writer's own layout of a result; the result's clip records are never changed.
struct Layout {
    std::vector<Lane> lanes;         // group by group, camera groups first
    int64_t total = 1;               // largest end frame, 1 without clips
    RateTriple rate;
    std::vector<ClipFrames> frames;  // parallel to the result's clips
    // Frames added to every position so that no clip starts before frame 0 (0 normally);
    // markers counted from the timeline's start take the same shift.
    int64_t shift_f = 0;

    // Frames of the clip with this id; throws std::out_of_range when no clip has it.
    const ClipFrames& of(const engine::SyncResult& job, int id) const;
    // Frame of a time in seconds from the timeline's start (rounded half to even, shifted).
    int64_t frame_of(double seconds) const;
};

// Rate triple of a nominal rate: timebase rounded half to even; 1000/1001 form when the rate
// lies more than 0.001 from it. 23.976 -> (24, true, 24000/1001).
RateTriple real_fps(double f);

// Sequence rate for a choice: a given rate as it is, else the video rate holding the most
// clip seconds (first met on ties), 25.0 without video. Throws std::invalid_argument for a
// choice that is not a number, or a rate whose timebase is below 1.
double choose_fps(const std::vector<engine::Clip>& clips, const FpsChoice& choice = {});

// Frame size holding the most clip seconds (first met on ties), 1920 x 1080 without video.
std::pair<int, int> choose_size(const std::vector<engine::Clip>& clips);

// Lays every clip of job out at rate fps (the value choose_fps gave). Throws std::out_of_range
// when a clip has no position.
Layout build_layout(const engine::SyncResult& job, double fps);

}  // namespace exporter
