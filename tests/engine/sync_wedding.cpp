#include "sync_wedding.h"

#include <fstream>
#include <stdexcept>

#include "base/format.h"
#include "engine/fixtures.h"
#include "sync_signals.h"

namespace synctest {

namespace fs = std::filesystem;

namespace {

constexpr int GEN_RATE = 16000;  // the sound is rendered here and resampled into each file
constexpr double CLOCK0 = 1717236000.0;  // camera clocks: 2024-06-01T10:00:00Z at master 0 ...
constexpr double CLOCK_ERR = 3.0;        // ... plus 3 s of clock error

std::string iso(double epoch) {
    const long s = static_cast<long>(epoch);
    const std::time_t t = s;
    std::tm tm{};
    gmtime_r(&t, &tm);
    return base::format("%04d-%02d-%02dT%02d:%02d:%02d.000000Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void write_f32(const fs::path& p, const std::vector<float>& x) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
}

// One recording of the master: its sound from t0 for dur seconds at `rate`, with gain and noise.
fs::path take(const fs::path& dir, const Event& ev, const std::string& stem, double t0, double dur, double gain,
              double noise, uint64_t seed) {
    std::vector<float> x = ev.render(t0, dur, GEN_RATE);
    degrade(x, gain, noise, seed);
    const fs::path p = dir / (stem + ".f32");
    write_f32(p, x);
    return p;
}

std::vector<std::string> raw_input(const fs::path& f32) {
    return {"-f", "f32le", "-ar", std::to_string(GEN_RATE), "-ac", "1", "-i", f32.string()};
}

void camera(const fs::path& out, const fs::path& sound, double dur, const std::string& eq,
            std::optional<double> clock, const std::string& size = "160x120", const std::string& fps = "25",
            int rate = 48000) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=" + fps + ":d=" + base::repr(dur)};
    if (!sound.empty()) {
        const auto in = raw_input(sound);
        args.insert(args.end(), in.begin(), in.end());
        args.insert(args.end(), {"-af", eq, "-ar", std::to_string(rate), "-ac", "2", "-c:a", "aac", "-b:a", "128k"});
    }
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    if (clock) args.insert(args.end(), {"-metadata", "creation_time=" + iso(*clock)});
    args.push_back(out.string());
    fixtures::run_ffmpeg(args);
}

}  // namespace

std::vector<engine::SourceGroup> Wedding::sources() const {
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back((dir / f.name).string());
    return {{std::nullopt, paths}};
}

const WeddingFile& Wedding::file(const std::string& name) const {
    for (const auto& f : files)
        if (f.name == name) return f;
    throw std::out_of_range(name);
}

Wedding make_wedding(const fs::path& dir) {
    const Event ev(101, 100.0);
    const Event other(202, 25.0);
    const fs::path work = dir / "work";
    fs::create_directories(work);
    const fs::path out = dir / "boda";
    fs::create_directories(out);
    Wedding w;
    w.dir = out;

    // Recorder: 24-bit WAV, close to the voices, little noise.
    const fs::path rec = take(work, ev, "rec", 2.0, 95.0, 0.8, 0.003, 1);
    fixtures::run_ffmpeg({"-f", "f32le", "-ar", std::to_string(GEN_RATE), "-ac", "1", "-i", rec.string(), "-ar",
                          "48000", "-c:a", "pcm_s24le", (out / "ZOOM0001.WAV").string()});
    w.files.push_back({"ZOOM0001.WAV", 2.0, true, false});

    // Three cameras: on-board microphones, different gains, colouring and room noise.
    struct Cam {
        std::string name;
        double t0, dur, gain, noise;
        std::string eq;
    } cams[] = {
        {"C0001.MP4", 5.1234567, 30.0, 0.3, 0.02, "highpass=f=150,equalizer=f=2500:t=q:w=1:g=6"},
        {"C0002.MP4", 33.3333333, 30.0, 1.2, 0.03, "lowpass=f=3000,equalizer=f=400:t=q:w=1:g=-8"},
        {"C0003.MP4", 64.0987654, 25.0, 0.6, 0.05, "equalizer=f=1000:t=q:w=2:g=-10"},
    };
    uint64_t seed = 10;
    for (const Cam& c : cams) {
        const fs::path s = take(work, ev, c.name, c.t0, c.dur, c.gain, c.noise, ++seed);
        camera(out / c.name, s, c.dur, c.eq, CLOCK0 + CLOCK_ERR + c.t0);
        w.files.push_back({c.name, c.t0, true, false});
    }
    // A byte-identical copy of the second camera's clip.
    fs::copy_file(out / "C0002.MP4", out / "C0002 copia.MP4");
    w.files.push_back({"C0002 copia.MP4", 33.3333333, true, false});

    // A phone: portrait video, 44.1 kHz sound, thin and noisy.
    const fs::path ph = take(work, ev, "phone", 47.777, 15.0, 0.5, 0.04, 20);
    camera(out / "VID_20240601.mp4", ph, 15.0, "highpass=f=400,lowpass=f=3500", CLOCK0 + 7000.0, "120x160", "30",
           44100);
    w.files.push_back({"VID_20240601.mp4", 47.777, true, false});

    // A camera clip without sound, shot after the last sound-bearing clip of that camera.
    camera(out / "C0004.MP4", fs::path(), 8.0, "", CLOCK0 + CLOCK_ERR + 90.5);
    w.files.push_back({"C0004.MP4", 90.5, false, true});

    // Sound of something else entirely, with no recording time.
    const fs::path ot = take(work, other, "otra", 0.0, 20.0, 0.7, 0.01, 30);
    fixtures::run_ffmpeg({"-f", "f32le", "-ar", std::to_string(GEN_RATE), "-ac", "1", "-i", ot.string(), "-ar",
                          "48000", "-c:a", "aac", "-b:a", "96k", (out / "ensayo.m4a").string()});
    w.files.push_back({"ensayo.m4a", std::nullopt, false, false});

    // What cannot be read: an empty media file and a text file.
    std::ofstream(out / "vacio.mp4").close();
    std::ofstream(out / "notas.txt") << "lista de planos\n";
    w.files.push_back({"vacio.mp4", std::nullopt, false, false});
    w.files.push_back({"notas.txt", std::nullopt, false, false});

    fs::remove_all(work);
    return w;
}

}  // namespace synctest
