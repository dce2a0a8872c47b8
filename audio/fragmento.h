// Snippets of media files as mono float32 samples at a chosen rate (decoding only the stretch and
// about a second before it), and the wall-clock start of a recording from its tags.
#pragma once
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/types.h"

namespace audio {

// Start of a recording in epoch seconds, or none: a recorder's time of day in `created` (at most
// 8 characters, two ":") with its date in `fecha`, read in the local time zone; otherwise
// parse_ts(created). Never throws.
std::optional<double> hora_inicio(const std::string& created, const std::string& fecha);
std::optional<double> hora_inicio(const engine::ProbeInfo& info);

// Samples of [ss, ss + dur) of path's first audio stream, mixed to mono at sr Hz, and sr.
// ss counts from the audio stream's own start. At most int(dur * sr) samples, never padded
// (short or empty near the end). Library route when engine::have_av(), else the ffmpeg program.
// Throws engine::AvError (cannot open), std::runtime_error (no audio stream; the program
// missing, failing or timing out).
std::pair<std::vector<float>, int> fragmento(const std::string& path, double ss, double dur, int sr = 22050);
std::pair<std::vector<float>, int> fragmento_av(const std::string& path, double ss, double dur, int sr = 22050);
std::pair<std::vector<float>, int> fragmento_cli(const std::string& path, double ss, double dur, int sr = 22050);

// The library route as a stream: each piece of samples (in order, the first int(dur * sr) in
// total at most) goes to sink as it is decoded, so a whole recording never sits in memory.
// Same errors as fragmento_av.
void leer_audio_av(const std::string& path, double ss, double dur, int sr,
                   const std::function<void(std::span<const float>)>& sink);

}  // namespace audio
