// Recordings of a generated event for the suites that sync or enhance a wedding through the real
// program: takes of the event's sound as raw float32, the sound recorder's file and camera clips.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "engine/fixtures.h"
#include "engine/sync_signals.h"

namespace testsupport {

constexpr int EVENT_RATE = 16000;  // the takes' sample rate

// One recording of the event's sound from t0 for dur seconds as raw float32 at EVENT_RATE; a clock
// `ppm` fast puts (1 + ppm/1e6) seconds of samples in each second of the event.
inline std::filesystem::path take(const std::filesystem::path& dir, const synctest::Event& ev, const std::string& stem,
                                  double t0, double dur, double gain, double noise, uint64_t seed, double ppm = 0.0) {
    std::vector<float> x = ev.render(t0, dur, EVENT_RATE * (1.0 + ppm * 1e-6));
    synctest::degrade(x, gain, noise, seed);
    const std::filesystem::path p = dir / (stem + ".f32");
    fixtures::write_f32(p, x);
    return p;
}

// FFmpeg's input arguments for a take.
inline std::vector<std::string> raw_input(const std::filesystem::path& f32) {
    return {"-f", "f32le", "-ar", std::to_string(EVENT_RATE), "-ac", "1", "-i", f32.string()};
}

// The sound recorder's file: the take as 16-bit PCM at 48 kHz.
inline void recorder_file(const std::filesystem::path& f32, const std::filesystem::path& out) {
    auto args = raw_input(f32);
    args.insert(args.end(), {"-ar", "48000", "-c:a", "pcm_s16le", out.string()});
    fixtures::run_ffmpeg(args);
}

// A camera clip of dur seconds: a small test picture and the take's sound through the camera's
// high-pass, as stereo AAC at 48 kHz.
inline void camera_clip(const std::filesystem::path& f32, double dur, const std::filesystem::path& out) {
    std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=" + base::repr(dur)};
    const auto in = raw_input(f32);
    a.insert(a.end(), in.begin(), in.end());
    a.insert(a.end(), {"-af", "highpass=f=150", "-ar", "48000", "-ac", "2", "-c:a", "aac", "-b:a", "128k", "-c:v",
                       "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()});
    fixtures::run_ffmpeg(a);
}

}  // namespace testsupport
