// Analysis-audio extraction speed: a 30-minute stereo AAC recording extracted to 8000 Hz mono
// by the library route and by the ffmpeg program route, as × real time, and their ratio.
// Usage: bench_extract [minutes (default 30)] [work folder (default: a new temporary folder)]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/format.h"
#include "base/process.h"
#include "engine/extract.h"
#include "engine/media.h"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best wall time of `runs` extractions by one route.
double time_route(bool program, const std::string& ffmpeg, const fs::path& src, const fs::path& dst, int runs,
                  size_t& samples) {
    // The route is a setting inside the engine, not an argument of extract_audio, so it holds for
    // every run of the loop until it is put back below.
    engine::force_program_route(program);
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto raw = engine::extract_audio(ffmpeg, src.string(), dst.string());
        // Taken before the result is checked, so only the extraction is timed.
        const double dt = seconds_since(t0);
        if (!raw) {
            std::fprintf(stderr, "extraction failed (%s route)\n", program ? "program" : "library");
            std::exit(1);
        }
        // Each run writes to the same dst, and the count kept is the last run's. Printed for both
        // routes, it shows whether they produced the same amount of audio.
        samples = raw->n();
        best = std::min(best, dt);
    }
    engine::force_program_route(false);
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 30.0;
    const auto ffmpeg = engine::find_tool("ffmpeg");
    // Both routes must be available, the program and the libraries, since the result is a ratio
    // between them.
    if (!ffmpeg || !engine::have_av()) {
        std::fprintf(stderr, "needs ffmpeg and FFmpeg's libraries\n");
        return 1;
    }
    // The default folder has a fixed name, so a later run finds the clip an earlier one made
    // there.
    fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "bench_extract";
    fs::create_directories(work);
    const fs::path src = work / base::format("stereo_%dmin.m4a", static_cast<int>(minutes));
    const double secs = minutes * 60.0;
    // Encoding the source is slow and not part of the measurement, so it happens only when no file
    // has that name.
    if (!fs::exists(src)) {
        std::printf("making %s (%.0f s of stereo pink noise, AAC 192 kb/s)...\n", src.c_str(), secs);
        std::fflush(stdout);
        const std::string d = base::repr(secs);
        base::RunOptions opt;
        opt.timeout_s = 3600;
        // Different seeds make the two channels independent noises, so the mono result really
        // mixes two signals instead of two equal copies.
        const auto r = base::run({*ffmpeg, "-nostdin", "-v", "error", "-y", "-filter_complex",
                                  "anoisesrc=color=pink:seed=1:amplitude=0.3:sample_rate=48000:d=" + d +
                                      "[a];anoisesrc=color=pink:seed=2:amplitude=0.3:sample_rate=48000:d=" + d +
                                      "[b];[a][b]amerge=inputs=2[out]",
                                  "-map", "[out]", "-c:a", "aac", "-b:a", "192k", src.string()},
                                 opt);
        if (!r.ok()) {
            std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
            return 1;
        }
    }
    size_t n_av = 0, n_cli = 0;
    const int runs = 2;
    const double t_av = time_route(false, *ffmpeg, src, work / "av.f32", runs, n_av);
    const double t_cli = time_route(true, *ffmpeg, src, work / "cli.f32", runs, n_cli);
    // Speeds, not times: a 30-minute clip extracted in 4.5 s is 1800 / 4.5 = 400 x real time.
    // Dividing the two speeds below therefore gives t_cli / t_av, and a ratio above 1 means the
    // library route is faster.
    const double x_av = secs / t_av, x_cli = secs / t_cli;
    std::printf("source: %.1f min stereo AAC 48 kHz; best of %d runs per route\n", minutes, runs);
    std::printf("library route: %8.3f s  %7.1f x real time  (%zu samples)\n", t_av, x_av, n_av);
    std::printf("program route: %8.3f s  %7.1f x real time  (%zu samples)\n", t_cli, x_cli, n_cli);
    std::printf("ratio library/program: %.3f (goal >= 1.0)\n", x_av / x_cli);
    // Only the extracted audio is deleted; the source clip stays in the work folder for the next
    // run.
    fs::remove(work / "av.f32");
    fs::remove(work / "cli.f32");
    return 0;
}
