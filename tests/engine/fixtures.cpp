/*
 * Builds ffmpeg command lines that synthesize test media, and reads and writes raw samples
 * directly. The video, audio and picture makers assemble an argument list in the order ffmpeg
 * expects, inputs first, then output options, then the output path, and hand it to one runner that
 * throws on failure. Video and audio share the helpers that choose the sound source and its output
 * options. The program paths are looked up once per process and kept.
 */
#include "engine/fixtures.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/format.h"
#include "base/process.h"

namespace fixtures {

namespace {

// Takes the first executable regular file in PATH order. Empty and relative entries are skipped,
// so a non-empty result is an absolute path.
std::string on_path(const std::string& name) {
    const char* p = std::getenv("PATH");
    std::stringstream ss(p ? p : "/usr/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty() || dir[0] != '/') continue;
        const fs::path cand = fs::path(dir) / name;
        std::error_code ec;
        if (fs::is_regular_file(cand, ec) && ::access(cand.c_str(), X_OK) == 0) return cand.string();
    }
    return "";
}

std::string seconds_text(double s) { return base::repr(s); }

// A complete lavfi source is returned untouched, without the duration; callers then limit the
// output with -t.
std::string audio_source(const AudioSpec& a, double seconds) {
    if (!a.lavfi.empty()) return a.lavfi;
    std::vector<std::string> exprs = a.exprs;
    // Two channels give tones of 440 and 660 Hz. When expressions are supplied, their number sets
    // the channel count and `channels` is not consulted.
    if (exprs.empty())
        for (int c = 0; c < a.channels; ++c) exprs.push_back("0.5*sin(2*PI*" + std::to_string(440 + 220 * c) + "*t)");
    std::string joined;
    for (size_t i = 0; i < exprs.size(); ++i) joined += (i ? "|" : "") + exprs[i];
    return "aevalsrc=" + joined + ":s=" + std::to_string(a.rate) + ":d=" + seconds_text(seconds);
}

void audio_output_options(const AudioSpec& a, std::vector<std::string>& args) {
    // A generated aevalsrc already fixes its rate and channel count; only a caller's own source
    // needs converting to them.
    if (!a.lavfi.empty()) {
        args.insert(args.end(), {"-ac", std::to_string(a.channels), "-ar", std::to_string(a.rate)});
    }
    if (!a.filters.empty()) args.insert(args.end(), {"-af", a.filters});
    if (!a.codec.empty()) args.insert(args.end(), {"-c:a", a.codec});
    args.insert(args.end(), a.extra.begin(), a.extra.end());
}

}  // namespace

const std::string& ffmpeg() {
    // Initialized on the first call, so a later change to PATH has no effect.
    static const std::string p = on_path("ffmpeg");
    return p;
}

const std::string& ffprobe() {
    static const std::string p = on_path("ffprobe");
    return p;
}

void run_ffmpeg(const std::vector<std::string>& args, double timeout_s) {
    if (ffmpeg().empty()) throw std::runtime_error("ffmpeg is not installed");
    // -nostdin keeps ffmpeg from consuming the test runner's input, and -y replaces an existing
    // output without asking.
    std::vector<std::string> argv = {ffmpeg(), "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::RunOptions opt;
    opt.timeout_s = timeout_s;
    const base::RunResult r = base::run(argv, opt);
    if (!r.ok()) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        throw std::runtime_error("ffmpeg failed (" + std::to_string(r.code) + "): " + cmd + "\n" + r.err);
    }
}

std::string ffprobe_json(const fs::path& file) {
    if (ffprobe().empty()) throw std::runtime_error("ffprobe is not installed");
    base::RunOptions opt;
    opt.timeout_s = 120;
    const base::RunResult r = base::run(
        {ffprobe(), "-v", "error", "-print_format", "json", "-show_streams", "-show_format", file.string()}, opt);
    if (!r.ok()) throw std::runtime_error("ffprobe failed on " + file.string() + ": " + r.err);
    return r.out;
}

void make_video(const fs::path& out, double seconds, const std::string& fps, int w, int h,
                const std::optional<AudioSpec>& audio, const std::vector<std::string>& extra,
                const VideoSpec& video) {
    std::vector<std::string> args = {
        "-f", "lavfi", "-i",
        video.source + "=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=" + fps +
            ":duration=" + seconds_text(seconds)};
    // The sound must be the second input, because the mapping below refers to it as 1:a.
    if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", audio_source(*audio, seconds)});
    args.insert(args.end(), {"-map", "0:v"});
    if (audio) args.insert(args.end(), {"-map", "1:a"});
    args.insert(args.end(), {"-c:v", video.codec});
    // The preset is passed only to libx264, since other encoders may not accept that name.
    if (video.codec == "libx264") args.insert(args.end(), {"-preset", "ultrafast"});
    if (!video.pix_fmt.empty()) args.insert(args.end(), {"-pix_fmt", video.pix_fmt});
    args.insert(args.end(), video.extra.begin(), video.extra.end());
    if (audio) {
        audio_output_options(*audio, args);
        // Ends a source that may have no end of its own.
        if (!audio->lavfi.empty()) args.insert(args.end(), {"-t", seconds_text(seconds)});
    }
    // Placed after the options built above, so a repeated option takes the caller's value.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(out.string());
    run_ffmpeg(args);
}

void make_audio(const fs::path& out, double seconds, const AudioSpec& audio,
                const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", audio_source(audio, seconds)};
    audio_output_options(audio, args);
    if (!audio.lavfi.empty()) args.insert(args.end(), {"-t", seconds_text(seconds)});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(out.string());
    run_ffmpeg(args);
}

void make_picture(const fs::path& out, int w, int h) {
    // The source has no duration; the one-frame limit is what stops it.
    run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=1",
                "-frames:v", "1", out.string()});
}

std::vector<float> read_f32(const fs::path& file) {
    std::ifstream f(file, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + file.string());
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Whole values only: 10 bytes yield 2 floats and the last 2 bytes are dropped.
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

void write_f32(const fs::path& file, const std::vector<float>& samples) {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
    if (!f) throw std::runtime_error("cannot write " + file.string());
}

void write_wav(const fs::path& file, const std::vector<float>& samples, int rate) {
    std::string d;
    // Low byte first whatever the host's byte order, as WAV requires.
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) d.push_back(static_cast<char>((v >> (8 * i)) & 0xFF)); };
    auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) d.push_back(static_cast<char>((v >> (8 * i)) & 0xFF)); };
    const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
    d += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 100 samples make 200 data bytes and a size
    // of 236.
    u32(36 + data);
    d += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate * 2));
    u16(2);
    u16(16);
    d += "data";
    u32(data);
    // Scaling by 32767 keeps both ends within int16: 1.0 gives 32767, -1.0 gives -32767 and 0.5
    // rounds to 16384.
    for (float v : samples)
        u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f))));
    std::ofstream(file, std::ios::binary) << d;
}

TempFolder::TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "bvtest_XXXXXX").string();
    // mkdtemp replaces the X's in place, so the template must be a writable buffer and is stored
    // only afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempFolder::~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace fixtures
