// Test helpers of the music analysis: synthetic music (click tracks, drums with bass and held
// chords), noise and speech over room tone, mir_eval's beat F-measure, temporary folders and the
// system Python with numpy.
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
#include "support/audio_helpers.h"
#include "support/escenas.h"

namespace music_test {

namespace fs = std::filesystem;

using audio_test::Tmp;

inline constexpr double kPi = std::numbers::pi;

// 1-kHz clicks (2-ms rise, 20-ms decay) every 60/bpm s from `first` seconds on.
inline std::vector<float> clicks(double bpm, double secs, double sr, double first = 0.5) {
    std::vector<float> x(static_cast<size_t>(secs * sr), 0.0f);
    const size_t len = static_cast<size_t>(0.122 * sr);
    for (double t = first; t < secs; t += 60.0 / bpm) {
        const size_t s = static_cast<size_t>(t * sr);
        for (size_t i = 0; i < len && s + i < x.size(); ++i) {
            const double u = static_cast<double>(i) / sr;
            const double e = u < 0.002 ? u / 0.002 : std::exp(-(u - 0.002) / 0.02);
            x[s + i] += static_cast<float>(0.5 * e * std::sin(2 * kPi * 1000.0 * u));
        }
    }
    return x;
}

inline std::vector<double> beat_times(double bpm, double secs, double first = 0.5) {
    std::vector<double> t;
    for (double b = first; b < secs; b += 60.0 / bpm) t.push_back(b);
    return t;
}

// A small song: kick and closed hi-hat on every beat, a softer snare on beats 2 and 4, a bass
// note on each beat and a held three-note chord changing every bar, over a faint noise floor.
inline std::vector<float> song(double bpm, double secs, double sr, uint32_t seed = 7, double first = 0.5) {
    std::vector<double> y(static_cast<size_t>(secs * sr), 0.0);
    std::mt19937 g(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    for (double& v : y) v = 0.002 * nd(g);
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
        add(t, 0.05, [&](double u) { return 0.1 * std::exp(-u / 0.01) * nd(g); });
        if (beat % 4 == 1 || beat % 4 == 3)
            add(t, 0.12, [&](double u) { return 0.15 * std::exp(-u / 0.03) * nd(g); });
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

// Noise bursts of random length and level (50-400 ms) with room tone between (50-400 ms at
// -55 dBFS): sound without pulse or held notes. (Steady white noise is no good as a negative for
// the steadiness measure alone: its consecutive spectra are as alike as held notes.)
inline std::vector<float> rafagas(double secs, double sr, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> nd(0, 1);
    std::vector<float> v = tono_sala(secs, sr, -55.0, seed + 1000);
    size_t i = 0;
    while (i < v.size()) {
        const size_t on = static_cast<size_t>((0.05 + 0.35 * u(g)) * sr);
        const size_t off = static_cast<size_t>((0.05 + 0.35 * u(g)) * sr);
        const double a = 0.02 + 0.1 * u(g);
        for (size_t k = 0; k < on && i < v.size(); ++k, ++i) v[i] += static_cast<float>(a * nd(g));
        i += off;
    }
    return v;
}

// Speech-like sound: voiced syllables of 80-250 ms (a gliding pitch of 100-220 Hz with two
// formant peaks) separated by short pauses and, now and then, a longer one, over room tone at
// -55 dBFS.
inline std::vector<float> habla(double secs, double sr, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> nd(0, 1);
    std::vector<float> v = tono_sala(secs, sr, -55.0, seed + 1000);
    size_t i = 0;
    double ph = 0;
    while (i < v.size()) {
        const size_t on = static_cast<size_t>((0.08 + 0.17 * u(g)) * sr);
        const size_t off = static_cast<size_t>((u(g) < 0.15 ? 0.4 + 0.5 * u(g) : 0.03 + 0.2 * u(g)) * sr);
        const double f0 = 100 + 120 * u(g), f1 = f0 * (0.8 + 0.4 * u(g));
        const double fm = 300 + 600 * u(g), fm2 = 900 + 1500 * u(g);
        for (size_t k = 0; k < on && i < v.size(); ++k, ++i) {
            const double t = static_cast<double>(k) / static_cast<double>(on);
            const double f = f0 + (f1 - f0) * t;
            ph += 2 * kPi * f / sr;
            double s = 0;
            for (int h = 1; h * f < 4000; ++h) {
                const double hf = h * f;
                const double w = std::exp(-std::pow((hf - fm) / 150, 2)) +
                                 0.5 * std::exp(-std::pow((hf - fm2) / 200, 2)) + 0.05;
                s += w * std::sin(h * ph);
            }
            v[i] += static_cast<float>(0.05 * std::sin(kPi * t) * s + 0.002 * nd(g));
        }
        i += off;
    }
    return v;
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

// 16-bit PCM WAV of interleaved samples (clipped to -1 ... 1).
inline void write_wav16(const std::string& path, const std::vector<float>& x, int sr, int ch = 1) {
    std::string d;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) d.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    auto u16 = [&](uint16_t v) {
        d.push_back(static_cast<char>(v & 0xff));
        d.push_back(static_cast<char>(v >> 8));
    };
    const uint32_t bytes = static_cast<uint32_t>(x.size() * 2);
    d += "RIFF";
    u32(36 + bytes);
    d += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(static_cast<uint16_t>(ch));
    u32(static_cast<uint32_t>(sr));
    u32(static_cast<uint32_t>(sr * ch * 2));
    u16(static_cast<uint16_t>(ch * 2));
    u16(16);
    d += "data";
    u32(bytes);
    for (float v : x) {
        const double c = std::clamp(static_cast<double>(v), -1.0, 1.0);
        u16(static_cast<uint16_t>(static_cast<int16_t>(std::nearbyint(c * 32767.0))));
    }
    std::ofstream f(path, std::ios::binary);
    f.write(d.data(), static_cast<std::streamsize>(d.size()));
}

// Runs the ffmpeg program on the arguments given after "-y -v error"; false when it fails.
inline bool ffmpeg(std::vector<std::string> args) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::RunOptions o;
    o.timeout_s = 300;
    return base::run(argv, o).ok();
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
