// Sync benchmark: generates an event (3 cameras x 10 min, a 40-min recorder, 2 phone clips)
// from one master sound, runs the sync job on it and, in the same run, times the decode floor
// (the ffmpeg program decoding every file's audio to 8 kHz mono, as many at once as the job's
// workers). Prints the wall-time ratio sync/floor, the peak memory of the sync and the largest
// position error against the truth.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/threads.h"
#include "engine/media.h"
#include "engine/sync_job.h"
#include "tests/engine/sync_signals.h"

namespace fs = std::filesystem;

namespace {

constexpr int GEN_RATE = 24000;  // the master is rendered here; files are written at their own rate

struct Take {
    std::string name;
    double t0, dur, gain, noise;
    std::string eq;
    bool video;
    int rate;
};

std::string ffmpeg_path() {
    const auto p = engine::find_tool("ffmpeg");
    if (!p) throw std::runtime_error("ffmpeg not found");
    return *p;
}

void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ffmpeg_path(), "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::RunOptions opt;
    opt.timeout_s = 3600;
    const auto r = base::run(argv, opt);
    if (!r.ok()) throw std::runtime_error("ffmpeg failed: " + r.err);
}

// Renders a take of the master in 10-s pieces into a raw float file (memory stays small).
void render(const synctest::Event& ev, const Take& t, const fs::path& out, uint64_t seed) {
    std::ofstream f(out, std::ios::binary);
    const double piece = 10.0;
    synctest::Rng noise(seed);
    for (double s = 0.0; s < t.dur; s += piece) {
        std::vector<float> x = ev.render(t.t0 + s, std::min(piece, t.dur - s), GEN_RATE);
        for (float& v : x) v = static_cast<float>(t.gain * v + t.noise * noise.normal());
        f.write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * 4));
    }
}

void make_file(const synctest::Event& ev, const Take& t, const fs::path& dir, uint64_t seed) {
    const fs::path raw = dir / (t.name + ".f32");
    render(ev, t, raw, seed);
    std::vector<std::string> args;
    if (t.video)
        args = {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=" + base::repr(t.dur)};
    args.insert(args.end(), {"-f", "f32le", "-ar", std::to_string(GEN_RATE), "-ac", "1", "-i", raw.string(), "-af",
                             t.eq, "-ar", std::to_string(t.rate)});
    if (t.video)
        args.insert(args.end(), {"-ac", "2", "-c:a", "aac", "-b:a", "128k", "-c:v", "libx264", "-preset",
                                 "ultrafast", "-pix_fmt", "yuv420p"});
    else
        args.insert(args.end(), {"-c:a", "pcm_s24le"});
    args.push_back((dir / t.name).string());
    ffmpeg(args);
    fs::remove(raw);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The decode floor: every file's audio to 8 kHz mono float, `workers` programs at a time.
double decode_floor(const std::vector<fs::path>& files, size_t workers, const fs::path& out_dir) {
    const std::string ff = ffmpeg_path();
    const auto t0 = std::chrono::steady_clock::now();
    base::parallel_for(files.size(), workers, [&](size_t i) {
        base::RunOptions opt;
        opt.timeout_s = 7200;
        const auto r = base::run({ff, "-nostdin", "-v", "error", "-y", "-i", files[i].string(), "-map", "0:a:0", "-vn",
                                  "-ac", "1", "-ar", "8000", "-f", "f32le",
                                  (out_dir / (std::to_string(i) + ".f32")).string()},
                                 opt);
        if (!r.ok()) throw std::runtime_error("decode failed: " + r.err);
    });
    return seconds_since(t0);
}

long peak_rss_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
    try {
        bool program_route = false, keep_memory = false;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--programas") program_route = true;
            // Keep freed memory in the process instead of handing it back to the system after
            // every large buffer (each fresh page costs a fault, dear on virtual machines).
            if (a == "--retener-memoria") keep_memory = true;
        }
        if (keep_memory) {
            mallopt(M_MMAP_THRESHOLD, 64 << 20);
            mallopt(M_TRIM_THRESHOLD, 1 << 30);
        }
        engine::force_program_route(program_route);
        base::TempDir dir("bench_sync_");
        const synctest::Event ev(7, 2520.0);
        const std::vector<Take> takes = {
            {"ZOOM0001.WAV", 60.0, 2400.0, 0.8, 0.003, "anull", false, 48000},
            {"CAM_A.MP4", 100.5, 600.0, 0.3, 0.02, "highpass=f=150,equalizer=f=2500:t=q:w=1:g=6", true, 48000},
            {"CAM_B.MP4", 800.25, 600.0, 1.2, 0.03, "lowpass=f=3000,equalizer=f=400:t=q:w=1:g=-8", true, 48000},
            {"CAM_C.MP4", 1500.125, 600.0, 0.6, 0.05, "equalizer=f=1000:t=q:w=2:g=-10", true, 48000},
            {"PHONE_1.MP4", 400.3, 120.0, 0.5, 0.04, "highpass=f=400,lowpass=f=3500", true, 44100},
            {"PHONE_2.MP4", 1900.7, 180.0, 0.5, 0.04, "highpass=f=400,lowpass=f=3500", true, 44100},
        };
        std::printf("generating %zu files...\n", takes.size());
        std::fflush(stdout);
        std::vector<fs::path> files;
        uint64_t seed = 1;
        for (const Take& t : takes) {
            make_file(ev, t, dir.path(), ++seed);
            files.push_back(dir.path() / t.name);
        }

        std::vector<std::string> paths;
        for (const auto& f : files) paths.push_back(f.string());
        // When each stage first and last reported, to see where the time goes.
        std::mutex stage_m;
        std::vector<std::pair<std::string, std::pair<double, double>>> stages;
        auto start = std::chrono::steady_clock::now();
        auto progress = [&](const std::string& stage, double, const std::string&) {
            std::lock_guard<std::mutex> g(stage_m);
            const double t = seconds_since(start);
            if (stages.empty() || stages.back().first != stage) stages.push_back({stage, {t, t}});
            stages.back().second.second = t;
        };
        engine::SyncJob job({.progress = progress, .sources = std::vector<engine::SourceGroup>{{std::nullopt, paths}}});
        const size_t workers = static_cast<size_t>(job.workers);

        const fs::path floor_dir = dir.path() / "floor";
        fs::create_directories(floor_dir);
        const double floor1 = decode_floor(files, workers, floor_dir);

        reset_peak_rss();
        const auto t0 = std::chrono::steady_clock::now();
        start = t0;
        job.run();
        const double sync_s = seconds_since(t0);
        const long rss = peak_rss_kb();

        const double floor2 = decode_floor(files, workers, floor_dir);
        const double floor_s = std::min(floor1, floor2);

        double origin = 1e18;
        for (const Take& t : takes) origin = std::min(origin, t.t0);
        double worst = 0.0;
        int missing = 0;
        for (size_t i = 0; i < takes.size(); ++i) {
            if (!job.synced.count(static_cast<int>(i)) || job.approx.count(static_cast<int>(i))) {
                ++missing;
                continue;
            }
            worst = std::max(worst, std::abs(job.positions.at(static_cast<int>(i)) - (takes[i].t0 - origin)));
        }
        std::printf("route: %s, workers: %zu%s\n", program_route ? "ffmpeg program" : "libraries", workers,
                    keep_memory ? ", freed memory kept" : "");
        std::printf("sync: %.2f s, decode floor: %.2f s (runs %.2f, %.2f)\n", sync_s, floor_s, floor1, floor2);
        std::printf("ratio sync/floor: %.2f (goal <= 1.5)\n", sync_s / floor_s);
        std::printf("peak RSS during sync: %.1f MB (goal <= 1024)\n", static_cast<double>(rss) / 1024.0);
        std::printf("largest position error: %.3f ms (goal <= 0.5)%s\n", worst * 1000.0,
                    missing ? base::format(", %d clip(s) not placed by sound", missing).c_str() : "");
        for (const auto& [stage, span] : stages)
            std::printf("stage %s: reports from %.2f s to %.2f s\n", stage.c_str(), span.first, span.second);
        for (const std::string& w : job.warnings) std::printf("notice: %s\n", w.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sync failed: %s\n", e.what());
        return 1;
    }
}
