// Probing helpers: frame-rate parsing and snapping, the cover-picture rule, and the reading of
// ffprobe's JSON into a ProbeInfo (the program route), kept apart so they can be tested alone.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "engine/types.h"

namespace engine {

// The standard frame rates a measured rate snaps to (within 1 %).
constexpr std::array<double, 12> STD_FPS = {23.976, 24.0, 25.0, 29.97, 30.0, 48.0,
                                            50.0, 59.94, 60.0, 100.0, 119.88, 120.0};
// Extensions of audio-only files: every video stream in them is a cover picture.
const std::set<std::string>& ext_audio();
// Still-image codec names: such a stream with at most one frame is a cover picture.
const std::set<std::string>& cod_imagen();

// "30000/1001" or "25" to a real; none for empty text, "0/0", a zero denominator or
// unreadable text. "0/1" gives 0.0.
std::optional<double> parse_rate(const std::string& text);
// A rational rate to a real; none when either part is 0.
std::optional<double> av_rate(int num, int den);
// The nearest of STD_FPS (earlier wins a tie) when within 1 % of it, else f rounded to 3
// decimals; none for none or 0.
std::optional<double> snap_fps(std::optional<double> f);

// The cover-picture rule on a video stream's facts: attached-picture disposition, a file with
// an audio extension, or a still-image codec with at most one frame.
bool is_cover(bool attached_pic, const std::string& path, const std::string& codec,
              bool at_most_one_frame);

// A container's length in seconds held to what a file of file_bytes can carry: a header that
// claims more (a hostile RF64 with 2^62 samples, a cut recording) gives the capacity instead.
// pcm_bytes_per_second > 0 (uncompressed audio, no pictures) gives the exact capacity; else no
// real medium averages under one byte a second. A negative or non-finite length gives 0.
double held_to_size(double duration, uint64_t file_bytes, double pcm_bytes_per_second);

// ffprobe's "-print_format json -show_streams -show_format" output (empty counts as "{}") read
// into a ProbeInfo; none when it is not JSON or holds a field of an unexpected type.
std::optional<ProbeInfo> probe_from_ffprobe_json(const std::string& json_text,
                                                 const std::string& path);

// The two routes behind probe(), for tests and callers that must choose.
std::optional<ProbeInfo> probe_cli(const std::optional<std::string>& ffprobe,
                                   const std::string& path);
std::optional<ProbeInfo> probe_av(const std::string& path);

}  // namespace engine
