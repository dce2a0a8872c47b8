// Test helpers of the music analysis: synthetic music (click tracks, drums with bass and held
// chords), mir_eval's beat F-measure, temporary folders and the system Python with numpy.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "base/process.h"

namespace music_test {

namespace fs = std::filesystem;

// A fresh folder removed with its content at the end of the scope.
class Tmp {
public:
    Tmp() {
        std::random_device rd;
        for (int i = 0; i < 100; ++i) {
            fs::path p = fs::temp_directory_path() / ("bv_music_test_" + std::to_string(rd()));
            if (fs::create_directory(p)) {
                path_ = p;
                return;
            }
        }
        throw std::runtime_error("no temporary folder");
    }
    ~Tmp() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Tmp(const Tmp&) = delete;
    Tmp& operator=(const Tmp&) = delete;
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline constexpr double kPi = std::numbers::pi;

// Short decaying 1-kHz clicks every 60/bpm s from `first` seconds on.
inline std::vector<float> clicks(double bpm, double secs, double sr, double first = 0.5) {
    std::vector<float> x(static_cast<size_t>(secs * sr), 0.0f);
    const size_t len = static_cast<size_t>(0.03 * sr);
    for (double t = first; t < secs; t += 60.0 / bpm) {
        const size_t s = static_cast<size_t>(t * sr);
        for (size_t i = 0; i < len && s + i < x.size(); ++i) {
            const double u = static_cast<double>(i) / sr;
            x[s + i] += static_cast<float>(0.8 * std::exp(-u / 0.006) * std::sin(2 * kPi * 1000.0 * u));
        }
    }
    return x;
}

inline std::vector<double> beat_times(double bpm, double secs, double first = 0.5) {
    std::vector<double> t;
    for (double b = first; b < secs; b += 60.0 / bpm) t.push_back(b);
    return t;
}

// A small song: kick on every beat, snare (noise burst) on beats 2 and 4, hi-hat on the
// off-beats, a bass note on each beat and a held three-note chord changing every bar.
inline std::vector<float> song(double bpm, double secs, double sr, uint32_t seed = 7, double first = 0.5) {
    std::vector<double> y(static_cast<size_t>(secs * sr), 0.0);
    std::mt19937 g(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    const double period = 60.0 / bpm;
    auto add = [&](double t0, double dur, auto&& fn) {
        const size_t s = static_cast<size_t>(std::max(0.0, t0) * sr);
        const size_t len = static_cast<size_t>(dur * sr);
        for (size_t i = 0; i < len && s + i < y.size(); ++i) y[s + i] += fn(static_cast<double>(i) / sr);
    };
    const double chords[4][3] = {{220.0, 277.18, 329.63}, {196.0, 246.94, 293.66},
                                 {174.61, 220.0, 261.63}, {164.81, 207.65, 246.94}};
    const double bass[4] = {55.0, 49.0, 43.65, 41.2};
    int beat = 0;
    for (double t = first; t < secs; t += period, ++beat) {
        const int bar = beat / 4;
        add(t, 0.15, [&](double u) {
            const double f = 50.0 + 100.0 * std::exp(-u / 0.02);
            return 0.7 * std::exp(-u / 0.05) * std::sin(2 * kPi * f * u);
        });
        if (beat % 4 == 1 || beat % 4 == 3)
            add(t, 0.12, [&](double u) { return 0.35 * std::exp(-u / 0.03) * nd(g); });
        add(t + period / 2, 0.04, [&](double u) { return 0.12 * std::exp(-u / 0.008) * nd(g); });
        add(t, period * 0.9, [&](double u) {
            return 0.2 * std::min(1.0, u / 0.01) * std::exp(-u / 0.4) * std::sin(2 * kPi * bass[bar % 4] * 2 * u);
        });
        if (beat % 4 == 0)
            add(t, period * 4, [&](double u) {
                double s = 0.0;
                for (double f : chords[bar % 4]) s += std::sin(2 * kPi * f * u);
                return 0.06 * std::min(1.0, u / 0.05) * s;
            });
    }
    std::vector<float> x(y.size());
    for (size_t i = 0; i < y.size(); ++i) x[i] = static_cast<float>(y[i]);
    return x;
}

// mir_eval.beat.f_measure: both lists without beats before 5 s, then a greedy-free maximum
// matching within +-window seconds; 0 when either list is empty.
inline double f_measure(std::vector<double> ref, std::vector<double> est, double window = 0.07,
                        double trim = 5.0) {
    std::erase_if(ref, [&](double t) { return t < trim; });
    std::erase_if(est, [&](double t) { return t < trim; });
    if (ref.empty() || est.empty()) return 0.0;
    // Both sorted; with a window well below the beat spacing the maximum matching is the greedy
    // one in time order (mir_eval uses a bipartite matching, which agrees here).
    size_t i = 0, j = 0, hits = 0;
    while (i < ref.size() && j < est.size()) {
        if (std::abs(ref[i] - est[j]) <= window) {
            ++hits;
            ++i;
            ++j;
        } else if (est[j] < ref[i]) {
            ++j;
        } else {
            ++i;
        }
    }
    const double p = static_cast<double>(hits) / static_cast<double>(est.size());
    const double r = static_cast<double>(hits) / static_cast<double>(ref.size());
    return p + r == 0.0 ? 0.0 : 2.0 * p * r / (p + r);
}

// The system Python with numpy, or "" when missing.
inline std::string numpy_python() {
    const std::string py = "/usr/bin/python3";
    if (!fs::exists(py)) return "";
    base::RunOptions o;
    o.timeout_s = 60;
    auto r = base::run({py, "-c", "import numpy"}, o);
    return r.ok() ? py : "";
}

inline void write_f32(const std::string& path, const std::vector<float>& v) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

inline std::vector<double> read_f64(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    const auto n = static_cast<size_t>(f.tellg()) / sizeof(double);
    f.seekg(0);
    std::vector<double> v(n);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(double)));
    return v;
}

}  // namespace music_test
