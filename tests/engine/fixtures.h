// Test media made at run time with FFmpeg's lavfi sources (no committed media files): videos
// and audio files of a given length, rate and codec, inside a temporary folder.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fixtures {

namespace fs = std::filesystem;

// Absolute paths of the ffmpeg / ffprobe programs on PATH ("" when missing).
const std::string& ffmpeg();
const std::string& ffprobe();

// Runs ffmpeg with "-nostdin -v error -y" followed by args. Throws std::runtime_error carrying
// the program's error output when it fails or runs out of time.
void run_ffmpeg(const std::vector<std::string>& args, double timeout_s = 600.0);
// ffprobe's "-print_format json -show_streams -show_format" output for a file; throws on failure.
std::string ffprobe_json(const fs::path& file);

// The sound of a fixture. By default channel c carries 0.5·sin(2π(440 + 220c)t).
struct AudioSpec {
    int rate = 48000;
    int channels = 2;
    std::string codec = "aac";          // encoder name; "" leaves the container's default
    // One aevalsrc expression per channel (in t, seconds); overrides the default tones.
    std::vector<std::string> exprs;
    // A complete lavfi audio source (e.g. "anoisesrc=color=pink:seed=7:amplitude=0.3");
    // overrides exprs; its channel count and rate are then set with -ac and -ar.
    std::string lavfi;
    std::string filters;                // audio filter chain (-af), e.g. "adelay=1500:all=1"
    std::vector<std::string> extra;     // further output options for the audio ("-b:a", "96k")
};

struct VideoSpec {
    std::string codec = "libx264";      // encoder name
    std::string pix_fmt = "yuv420p";
    std::string source = "testsrc2";    // lavfi video source, given size, rate and duration
    std::vector<std::string> extra;     // further output options for the video
};

// A video of `seconds` at `fps` ("25", "30000/1001") and w×h with the given sound (none: no
// audio stream). `extra` are output options placed last (e.g. "-metadata", "creation_time=…").
void make_video(const fs::path& out, double seconds, const std::string& fps, int w, int h,
                const std::optional<AudioSpec>& audio = AudioSpec{},
                const std::vector<std::string>& extra = {}, const VideoSpec& video = {});
// An audio-only file of `seconds`; the container follows the extension of `out`.
void make_audio(const fs::path& out, double seconds, const AudioSpec& audio = {},
                const std::vector<std::string>& extra = {});
// A still picture (PNG or JPEG by extension) of w×h.
void make_picture(const fs::path& out, int w = 64, int h = 64);

// A raw little-endian float32 file read whole, and written.
std::vector<float> read_f32(const fs::path& file);
void write_f32(const fs::path& file, const std::vector<float>& samples);
// A 16-bit mono PCM WAV of the samples (clipped to -1..1) at `rate`.
void write_wav(const fs::path& file, const std::vector<float>& samples, int rate);

// A new folder under the system temporary folder, removed with its contents at destruction.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }
private:
    fs::path path_;
};

}  // namespace fixtures
