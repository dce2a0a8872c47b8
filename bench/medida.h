// What the benchmarks share: wall time between two instants, the process's CPU time, its peak
// resident memory and the machine's load.
#pragma once
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

// Seconds from a to b.
inline double segundos(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// CPU seconds used so far by every thread of this process (user + system).
inline double cpu_segundos() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Peak resident memory of this process so far (VmHWM), in KiB; -1 when it cannot be read.
inline long vmhwm_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The 1-minute load average, as /proc/loadavg gives it ("?" when it cannot be read).
inline std::string carga() {
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return "?";
    char b[32] = {0};
    const int ok = std::fscanf(f, "%31s", b);
    std::fclose(f);
    return ok == 1 ? std::string(b) : std::string("?");
}

}  // namespace bench
