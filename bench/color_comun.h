// Shared by the colour benchmarks: elapsed seconds and the ffmpeg program run or the bench ends.
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"

namespace bench_color {

using Clock = std::chrono::steady_clock;

inline double segundos(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// Runs ffmpeg (quiet, overwriting) with args; a failure ends the program with its message.
inline void ffmpeg_o_salir(const std::vector<std::string>& args, double limite_s = 0) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::RunOptions o;
    o.timeout_s = limite_s;
    const auto r = base::run(argv, o);
    if (!r.ok()) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
        std::exit(1);
    }
}

}  // namespace bench_color
