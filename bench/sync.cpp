// Sync benchmark: generates an event (3 cameras x 10 min, a 40-min recorder, 2 phone clips)
// from one master sound, runs the sync job on it and, in the same run, times the decode floor
// (the ffmpeg program decoding every file's audio to 8 kHz mono, as many at once as the job's
// workers). Prints the wall-time ratio sync/floor, the peak memory of the sync and the largest
// position error against the truth.
// Then a second event with a 60-min recorder whose clock runs 400 ppm fast: the sync runs with
// clock correction, and the drift stage's wall time and peak memory are printed beside the time
// of decoding that recorder's analysis audio once more.
// "--minutos N" instead: an event of N minutes (a recorder over all of it running 400 ppm fast,
// three cameras and two phones spread over it) synced with clock correction, its wall time
// against the decode floor of its files, and where the time went by stage; repeat the option
// for several sizes.
// Each sync's stages are printed with their wall time, the process's CPU time over them and the
// threads busy on average, and each ratio with the machine's load (others' work slows both sides).
// "--resultado FILE" appends every decision of each sync (positions, matches, notices, copies)
// to FILE in full precision, so that two builds can be shown to decide the same.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/threads.h"
#include "engine/extract.h"
#include "engine/media.h"
#include "engine/sync_job.h"
#include "support/sync_signals.h"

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

// `clock` is an audio filter chain that stretches the take as a recorder's clock error would.
void make_file(const synctest::Event& ev, const Take& t, const fs::path& dir, uint64_t seed,
               const std::string& clock = "") {
    const fs::path raw = dir / (t.name + ".f32");
    render(ev, t, raw, seed);
    std::vector<std::string> args;
    if (t.video)
        args = {"-f", "lavfi", "-i", "testsrc2=s=160x120:r=25:d=" + base::repr(t.dur)};
    args.insert(args.end(), {"-f", "f32le", "-ar", std::to_string(GEN_RATE), "-ac", "1", "-i", raw.string(), "-af",
                             clock.empty() ? t.eq : clock + "," + t.eq, "-ar", std::to_string(t.rate)});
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

// The machine's load over the last minute, printed beside each ratio (others' work slows both sides).
double load_1min() {
    double l[1] = {0.0};
    return getloadavg(l, 1) == 1 ? l[0] : -1.0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Everything the sync decided, numbers in hexadecimal floating point, appended to `path`: two
// runs that write the same text decided the same timeline to the last bit.
void write_result(const engine::SyncJob& job, const std::string& label, const std::string& path) {
    if (path.empty()) return;
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fprintf(f, "[%s]\n", label.c_str());
    for (const auto& [id, pos] : job.positions)
        std::fprintf(f, "position %d %a synced %d approx %d\n", id, pos, static_cast<int>(job.synced.count(id)),
                     static_cast<int>(job.approx.count(id)));
    for (const auto& [id, c] : job.conf) std::fprintf(f, "conf %d %a\n", id, c);
    for (const engine::Edge& e : job.edges)
        std::fprintf(f, "edge %d %d off %a z %a weak %d repeat %d\n", e.a, e.b, e.r.off, e.r.z,
                     static_cast<int>(e.r.weak), static_cast<int>(e.r.repeat));
    for (const engine::Clip& c : job.clips)
        std::fprintf(f, "clip %d %s k %a\n", c.id, c.path.c_str(), c.k.value_or(1.0));
    for (const engine::DriftRecord& d : job.drift_info)
        std::fprintf(f, "drift %s %a %d %s\n", d.name.c_str(), d.ppm, static_cast<int>(d.corrected),
                     d.file ? d.file->c_str() : "");
    for (const std::string& w : job.warnings) std::fprintf(f, "notice %s\n", w.c_str());
    std::fclose(f);
}

// One timed sync of `files` beside the decode floor (timed before and after, the faster kept),
// with when each stage first and last reported, to see where the time goes.
struct TimedSync {
    std::unique_ptr<engine::SyncJob> job;
    double sync_s = 0.0, floor_s = 0.0, floor1 = 0.0, floor2 = 0.0;
    long rss_kb = 0;
    std::vector<std::pair<std::string, std::pair<double, double>>> stages;
    // The process's CPU seconds (every thread) when each stage first reported, and at the end.
    std::vector<double> stage_cpu;
    double cpu_start = 0.0, cpu_end = 0.0;
};

double process_cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

TimedSync timed_sync(const std::vector<fs::path>& files, const fs::path& dir, const std::optional<std::string>& drift_dir) {
    TimedSync out;
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.string());
    std::mutex stage_m;
    auto start = std::chrono::steady_clock::now();
    auto progress = [&](const std::string& stage, double, const std::string& msg) {
        std::lock_guard<std::mutex> g(stage_m);
        const double t = seconds_since(start);
        // The drift stage's steps (measuring, copying, matching again) apart.
        const std::string step = stage == "drift" ? stage + " " + msg.substr(0, msg.find(' ')) : stage;
        if (out.stages.empty() || out.stages.back().first != step) {
            out.stages.push_back({step, {t, t}});
            out.stage_cpu.push_back(process_cpu_s());
        }
        out.stages.back().second.second = t;
    };
    out.job = std::make_unique<engine::SyncJob>(engine::SyncJobOptions{
        .progress = progress, .sources = std::vector<engine::SourceGroup>{{std::nullopt, paths}}});
    const size_t workers = static_cast<size_t>(out.job->workers);
    const fs::path floor_dir = dir / "floor";
    fs::create_directories(floor_dir);
    out.floor1 = decode_floor(files, workers, floor_dir);
    reset_peak_rss();
    start = std::chrono::steady_clock::now();
    out.cpu_start = process_cpu_s();
    out.job->run(drift_dir);
    out.sync_s = seconds_since(start);
    out.cpu_end = process_cpu_s();
    out.rss_kb = peak_rss_kb();
    out.job->progress_cb = {};
    out.floor2 = decode_floor(files, workers, floor_dir);
    out.floor_s = std::min(out.floor1, out.floor2);
    return out;
}

// From one stage's first report to the next one's (the last one to the end): wall time, the
// process's CPU time over it and the threads that were busy on average.
void print_stages(const TimedSync& ts, const std::string& prefix) {
    const auto& stages = ts.stages;
    std::printf("%sCPU %.2f s over %.2f s, %.1f threads busy on average\n", prefix.c_str(), ts.cpu_end - ts.cpu_start,
                ts.sync_s, (ts.cpu_end - ts.cpu_start) / ts.sync_s);
    for (size_t i = 0; i < stages.size(); ++i) {
        const double next_t = i + 1 < stages.size() ? stages[i + 1].second.first : ts.sync_s;
        const double next_cpu = i + 1 < stages.size() ? ts.stage_cpu[i + 1] : ts.cpu_end;
        const double wall = next_t - stages[i].second.first, cpu = next_cpu - ts.stage_cpu[i];
        std::printf("%sstage %s from %.2f s to %.2f s; until the next %.2f s wall, %.2f s CPU, %.1f threads\n",
                    prefix.c_str(), stages[i].first.c_str(), stages[i].second.first, stages[i].second.second, wall, cpu,
                    wall > 0.0 ? cpu / wall : 0.0);
    }
}

// A 60-min recorder running 400 ppm fast and three 10-min cameras spread over it: the drift
// stage's wall time and peak memory against one more decode of the recorder's analysis audio.
void drift_scenario(const std::string& keep_dir, const std::string& result_path) {
    // With a folder named, the generated files are kept there and reused by the next run.
    std::optional<base::TempDir> tmp;
    if (keep_dir.empty()) tmp.emplace("bench_drift_");
    struct {
        fs::path p;
        const fs::path& path() const { return p; }
    } dir{keep_dir.empty() ? tmp->path() : fs::path(keep_dir)};
    fs::create_directories(dir.path());
    fs::remove_all(dir.path() / "corregido");
    const synctest::Event ev(9, 3800.0);
    const std::vector<Take> takes = {
        {"ZOOM0002.WAV", 60.0, 3600.0, 0.8, 0.003, "anull", false, 48000},
        {"CAM_A.MP4", 100.5, 600.0, 0.3, 0.02, "highpass=f=150,equalizer=f=2500:t=q:w=1:g=6", true, 48000},
        {"CAM_B.MP4", 1500.25, 600.0, 1.2, 0.03, "lowpass=f=3000,equalizer=f=400:t=q:w=1:g=-8", true, 48000},
        {"CAM_C.MP4", 2900.125, 600.0, 0.6, 0.05, "equalizer=f=1000:t=q:w=2:g=-10", true, 48000},
    };
    // 1.0004 = 2501/2500 exactly: the 24-kHz take relabelled 25000 Hz, resampled to 50020 Hz and
    // relabelled 48000 Hz lasts 1.0004 times as long (asetrate alone takes whole hertz only).
    const std::string fast = "asetrate=25000,aresample=50020,asetrate=48000";
    std::printf("\ndrift: generating a 60-min recorder at +400 ppm and 3 cameras...\n");
    std::fflush(stdout);
    std::vector<std::string> paths;
    uint64_t seed = 100;
    for (const Take& t : takes) {
        ++seed;
        if (keep_dir.empty() || !fs::exists(dir.path() / t.name)) make_file(ev, t, dir.path(), seed, t.video ? "" : fast);
        paths.push_back((dir.path() / t.name).string());
    }

    std::chrono::steady_clock::time_point t0{}, drift_start{};
    bool in_drift = false;
    // When each step of the drift stage began (measuring, copying, matching again), and the
    // process's CPU seconds then.
    std::vector<std::pair<std::string, double>> steps;
    std::vector<double> step_cpu;
    auto progress = [&](const std::string& stage, double, const std::string& msg) {
        if (stage != "drift") return;
        if (!in_drift) {
            in_drift = true;
            drift_start = std::chrono::steady_clock::now();
            reset_peak_rss();
        }
        const std::string step = msg.substr(0, msg.find(' '));
        if (steps.empty() || steps.back().first != step) {
            steps.emplace_back(step, seconds_since(drift_start));
            step_cpu.push_back(process_cpu_s());
        }
    };
    engine::SyncJob job({.progress = progress, .sources = std::vector<engine::SourceGroup>{{std::nullopt, paths}}});
    reset_peak_rss();
    t0 = std::chrono::steady_clock::now();
    job.run((dir.path() / "corregido").string());
    const double total_s = seconds_since(t0);
    const double drift_s = in_drift ? seconds_since(drift_start) : 0.0;
    const double cpu_end = process_cpu_s();
    const long rss = peak_rss_kb();

    // The same analysis audio the job extracted, decoded once more by the same route.
    const auto d0 = std::chrono::steady_clock::now();
    const auto raw = engine::extract_audio(engine::find_tool("ffmpeg"), paths[0], (dir.path() / "again.f32").string());
    fs::remove(dir.path() / "again.f32");
    const double decode_s = seconds_since(d0);
    if (!raw) throw std::runtime_error("the recorder could not be decoded again");

    std::printf("drift: sync with correction %.2f s, of which the drift stage %.2f s\n", total_s, drift_s);
    std::printf("drift: decoding the recorder once more: %.2f s; drift stage / decode: %.2f (goal <= 1), load %.1f\n",
                decode_s, drift_s / decode_s, load_1min());
    std::printf("drift: peak RSS during the drift stage: %.1f MB (goal < 1024)\n", static_cast<double>(rss) / 1024.0);
    for (size_t i = 0; i < steps.size(); ++i) {
        const double to = i + 1 < steps.size() ? steps[i + 1].second : drift_s;
        const double cpu = (i + 1 < steps.size() ? step_cpu[i + 1] : cpu_end) - step_cpu[i];
        std::printf("drift: step \"%s\" from %.2f s to %.2f s, %.2f s CPU, %.1f threads busy\n", steps[i].first.c_str(),
                    steps[i].second, to, cpu, to > steps[i].second ? cpu / (to - steps[i].second) : 0.0);
    }
    for (const engine::DriftRecord& d : job.drift_info)
        std::printf("drift: %s %+.3f ppm, %s%s\n", d.name.c_str(), d.ppm, d.corrected ? "corrected: " : "not corrected",
                    d.file ? d.file->c_str() : "");
    // The copy is made at a whole-hertz rate, so it keeps a small leftover of the true drift
    // (4.17 ppm here); the cameras are placed against the copy's sound, leftover included.
    double applied = 1.0;
    for (const engine::DriftRecord& d : job.drift_info)
        if (d.corrected) applied = 1.0 + d.ppm / 1000000.0;
    const double leftover = 1.0004 / applied - 1.0;
    double worst = 0.0, worst_copy = 0.0;
    for (size_t i = 1; i < takes.size(); ++i) {
        const int id = static_cast<int>(i);
        const double err = job.positions.at(id) - job.positions.at(1) - (takes[i].t0 - takes[1].t0);
        worst = std::max(worst, std::abs(err));
        worst_copy = std::max(worst_copy, std::abs(err - (takes[i].t0 - takes[1].t0) * leftover));
    }
    std::printf("drift: largest camera position error after correction: %.3f ms against the true clock, "
                "%.3f ms against the copy's clock (leftover %.2f ppm)\n",
                worst * 1000.0, worst_copy * 1000.0, leftover * 1000000.0);
    for (const std::string& w : job.warnings) std::printf("drift notice: %s\n", w.c_str());
    write_result(job, "drift", result_path);
}

// An event of `minutes` with a recorder 400 ppm fast, synced with clock correction, against the
// decode floor of its files.
void sized_event(double minutes, const std::string& keep_dir, const std::string& result_path) {
    // With a folder named, the generated files are kept there and reused by the next run.
    std::optional<base::TempDir> tmp;
    if (keep_dir.empty()) tmp.emplace("bench_sync_");
    struct {
        fs::path p;
        const fs::path& path() const { return p; }
    } dir{keep_dir.empty() ? tmp->path() : fs::path(keep_dir) / base::format("evento_%d_min", static_cast<int>(minutes))};
    fs::create_directories(dir.path());
    fs::remove_all(dir.path() / "corregido");
    const double rec_s = minutes * 60.0;
    const double cam_s = std::min(600.0, rec_s / 4.0);
    const synctest::Event ev(11, rec_s + 120.0);
    const std::vector<Take> takes = {
        {"ZOOM0003.WAV", 60.0, rec_s, 0.8, 0.003, "anull", false, 48000},
        {"CAM_A.MP4", 60.0 + rec_s * 0.05 + 0.5, cam_s, 0.3, 0.02, "highpass=f=150,equalizer=f=2500:t=q:w=1:g=6", true,
         48000},
        {"CAM_B.MP4", 60.0 + rec_s * 0.40 + 0.25, cam_s, 1.2, 0.03, "lowpass=f=3000,equalizer=f=400:t=q:w=1:g=-8", true,
         48000},
        {"CAM_C.MP4", 60.0 + rec_s * 0.70 + 0.125, cam_s, 0.6, 0.05, "equalizer=f=1000:t=q:w=2:g=-10", true, 48000},
        {"PHONE_1.MP4", 60.0 + rec_s * 0.25 + 0.3, std::min(120.0, cam_s), 0.5, 0.04, "highpass=f=400,lowpass=f=3500",
         true, 44100},
        {"PHONE_2.MP4", 60.0 + rec_s * 0.85 + 0.7, std::min(180.0, cam_s), 0.5, 0.04, "highpass=f=400,lowpass=f=3500",
         true, 44100},
    };
    const std::string fast = "asetrate=25000,aresample=50020,asetrate=48000";
    std::printf("\nevent of %.0f min: generating %zu files...\n", minutes, takes.size());
    std::fflush(stdout);
    std::vector<fs::path> files;
    uint64_t seed = 200;
    for (const Take& t : takes) {
        if (keep_dir.empty() || !fs::exists(dir.path() / t.name)) make_file(ev, t, dir.path(), ++seed, t.video ? "" : fast);
        else ++seed;
        files.push_back(dir.path() / t.name);
    }
    const TimedSync ts = timed_sync(files, dir.path(), (dir.path() / "corregido").string());
    const engine::SyncJob& job = *ts.job;
    const double sync_s = ts.sync_s, floor_s = ts.floor_s, floor1 = ts.floor1, floor2 = ts.floor2;
    const long rss = ts.rss_kb;
    int placed = 0;
    for (size_t i = 0; i < takes.size(); ++i)
        if (job.synced.count(static_cast<int>(i)) && !job.approx.count(static_cast<int>(i))) ++placed;
    std::printf("event of %.0f min with clock correction: sync %.2f s, decode floor %.2f s (runs %.2f, %.2f)\n", minutes,
                sync_s, floor_s, floor1, floor2);
    std::printf("event of %.0f min: ratio sync/floor %.2f (goal <= 2.0), load %.1f, peak RSS %.1f MB, %d of %zu "
                "placed by sound\n",
                minutes, sync_s / floor_s, load_1min(), static_cast<double>(rss) / 1024.0, placed, takes.size());
    print_stages(ts, base::format("event of %.0f min: ", minutes));
    for (const engine::DriftRecord& d : job.drift_info)
        std::printf("event of %.0f min: %s %+.3f ppm%s\n", minutes, d.name.c_str(), d.ppm,
                    d.corrected ? " corrected" : "");
    write_result(job, base::format("event of %d min", static_cast<int>(minutes)), result_path);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        bool program_route = false, keep_memory = false, only_drift = false;
        std::string keep_dir, result_path;
        std::vector<double> sizes;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            // --carpeta DIR: keep the generated events' files in DIR and reuse them.
            if (a == "--carpeta" && i + 1 < argc) keep_dir = argv[++i];
            // --resultado FILE: append every decision of each sync to FILE, to compare runs.
            if (a == "--resultado" && i + 1 < argc) result_path = argv[++i];
            if (a == "--programas") program_route = true;
            if (a == "--solo-deriva") only_drift = true;
            if (a == "--minutos" && i + 1 < argc) sizes.push_back(std::atof(argv[++i]));
            // Keep freed memory in the process instead of handing it back to the system after
            // every large buffer (each fresh page costs a fault, dear on virtual machines).
            if (a == "--retener-memoria") keep_memory = true;
        }
        if (keep_memory) {
            mallopt(M_MMAP_THRESHOLD, 64 << 20);
            mallopt(M_TRIM_THRESHOLD, 1 << 30);
        }
        engine::force_program_route(program_route);
        if (only_drift) {
            drift_scenario(keep_dir, result_path);
            return 0;
        }
        if (!sizes.empty()) {
            for (double m : sizes) sized_event(m, keep_dir, result_path);
            return 0;
        }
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

        const TimedSync ts = timed_sync(files, dir.path(), std::nullopt);
        const engine::SyncJob& job = *ts.job;
        const size_t workers = static_cast<size_t>(job.workers);
        const double sync_s = ts.sync_s, floor_s = ts.floor_s, floor1 = ts.floor1, floor2 = ts.floor2;
        const long rss = ts.rss_kb;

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
        std::printf("ratio sync/floor: %.2f (goal <= 1.2), load %.1f\n", sync_s / floor_s, load_1min());
        std::printf("peak RSS during sync: %.1f MB (goal <= 1024)\n", static_cast<double>(rss) / 1024.0);
        std::printf("largest position error: %.3f ms (goal <= 0.5)%s\n", worst * 1000.0,
                    missing ? base::format(", %d clip(s) not placed by sound", missing).c_str() : "");
        print_stages(ts, "");
        for (const std::string& w : job.warnings) std::printf("notice: %s\n", w.c_str());
        write_result(job, "event", result_path);
        drift_scenario(keep_dir, result_path);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sync failed: %s\n", e.what());
        return 1;
    }
}
