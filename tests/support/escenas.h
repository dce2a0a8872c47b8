// Test sound of a wedding hall: room tone, crowd chatter, applause and small songs in a given
// key and tempo, each scaled to an RMS level in dBFS, and a mixer that lays them on a timeline.
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace music_test {

namespace escena_detalle {

inline constexpr double kPi2 = 2.0 * std::numbers::pi;

// Scales x to an RMS level of `dbfs` (nothing happens to an all-zero signal).
inline std::vector<float> a_nivel(const std::vector<double>& y, double dbfs) {
    double e = 0.0;
    for (double v : y) e += v * v;
    const double rms = y.empty() ? 0.0 : std::sqrt(e / static_cast<double>(y.size()));
    const double g = rms > 0.0 ? std::pow(10.0, dbfs / 20.0) / rms : 0.0;
    std::vector<float> x(y.size());
    for (size_t i = 0; i < y.size(); ++i) x[i] = static_cast<float>(g * y[i]);
    return x;
}

// Two-pole resonator at f Hz with bandwidth bw Hz, unity gain near its peak.
struct Resonador {
    double a1 = 0, a2 = 0, g = 0, y1 = 0, y2 = 0;
    void ajustar(double f, double bw, double sr) {
        const double r = std::exp(-std::numbers::pi * bw / sr);
        a1 = 2.0 * r * std::cos(kPi2 * f / sr);
        a2 = -r * r;
        g = (1.0 - r) * std::sqrt(1.0 - 2.0 * r * std::cos(2.0 * kPi2 * f / sr) + r * r);
    }
    double operator()(double x) {
        const double y = g * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Pink-ish noise (Paul Kellet's economical filter) from a normal generator.
struct Rosa {
    double b0 = 0, b1 = 0, b2 = 0;
    double operator()(double w) {
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        return b0 + b1 + b2 + w * 0.1848;
    }
};

}  // namespace escena_detalle

// Room tone: pink-ish noise with a slow rumble, at an RMS of `dbfs` (about -50 to -60 dBFS in a
// quiet hall).
inline std::vector<float> tono_sala(double secs, double sr, double dbfs, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> nd(0.0, 1.0);
    escena_detalle::Rosa rosa;
    std::vector<double> y(static_cast<size_t>(secs * sr));
    double rumor = 0.0;
    for (double& v : y) {
        rumor = 0.999 * rumor + 0.001 * nd(g);
        v = rosa(nd(g)) + 8.0 * rumor;
    }
    return escena_detalle::a_nivel(y, dbfs);
}

// Crowd chatter: `voces` talkers at random distances, each a run of syllables (120-320 ms,
// short breaks, now and then a pause for breath) shaped by three formants that move from
// syllable to syllable; voiced syllables have a gliding, jittery pitch, the rest are breathy
// noise. RMS `dbfs`.
inline std::vector<float> charla(double secs, double sr, double dbfs, uint32_t seed, int voces = 14) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> nd(0.0, 1.0);
    const size_t n = static_cast<size_t>(secs * sr);
    std::vector<double> y(n, 0.0);
    for (int v = 0; v < voces; ++v) {
        const double nivel = 0.3 + 0.7 * u(g);
        const double f0_base = u(g) < 0.5 ? 95.0 + 40.0 * u(g) : 180.0 + 60.0 * u(g);
        std::array<escena_detalle::Resonador, 3> fm;
        size_t i = static_cast<size_t>(u(g) * 0.5 * sr);
        double fase = 0.0;
        while (i < n) {
            const size_t dur = static_cast<size_t>((0.12 + 0.2 * u(g)) * sr);
            const bool sonora = u(g) < 0.7;
            const double f1 = 300 + 550 * u(g), f2 = 900 + 1500 * u(g), f3 = 2400 + 700 * u(g);
            fm[0].ajustar(f1, 90, sr);
            fm[1].ajustar(f2, 120, sr);
            fm[2].ajustar(f3, 180, sr);
            const double p0 = f0_base * (0.85 + 0.3 * u(g)), p1 = f0_base * (0.85 + 0.3 * u(g));
            for (size_t k = 0; k < dur && i < n; ++k, ++i) {
                const double t = static_cast<double>(k) / static_cast<double>(dur);
                double exc;
                if (sonora) {
                    fase += (p0 + (p1 - p0) * t) * (1.0 + 0.01 * nd(g)) / sr;
                    fase -= std::floor(fase);
                    exc = (2.0 * fase - 1.0) + 0.3 * nd(g);
                } else {
                    exc = 0.6 * nd(g);
                }
                const double env = std::sin(std::numbers::pi * t);
                y[i] += nivel * env * (fm[0](exc) + 0.6 * fm[1](exc) + 0.3 * fm[2](exc));
            }
            i += static_cast<size_t>((u(g) < 0.12 ? 0.35 + 0.6 * u(g) : 0.02 + 0.12 * u(g)) * sr);
        }
    }
    return escena_detalle::a_nivel(y, dbfs);
}

// Applause: `manos` people clapping out of step at 3.5-6 claps a second, each clap a few
// milliseconds of noise through that person's hand resonance (700-2500 Hz); RMS `dbfs`.
inline std::vector<float> aplausos(double secs, double sr, double dbfs, uint32_t seed, int manos = 30) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> nd(0.0, 1.0);
    const size_t n = static_cast<size_t>(secs * sr);
    std::vector<double> y(n, 0.0);
    const size_t largo = static_cast<size_t>(0.03 * sr);
    for (int m = 0; m < manos; ++m) {
        escena_detalle::Resonador res;
        res.ajustar(700 + 1800 * u(g), 300 + 500 * u(g), sr);
        const double ritmo = 3.5 + 2.5 * u(g), nivel = 0.4 + 0.6 * u(g);
        for (double t = u(g) / ritmo; t < secs; t += (0.8 + 0.4 * u(g)) / ritmo) {
            const size_t s = static_cast<size_t>(t * sr);
            const double a = nivel * (0.6 + 0.4 * u(g));
            res.y1 = res.y2 = 0.0;
            for (size_t k = 0; k < largo && s + k < n; ++k)
                y[s + k] += a * std::exp(-static_cast<double>(k) / (0.004 * sr)) * res(nd(g) * 8.0);
        }
    }
    return escena_detalle::a_nivel(y, dbfs);
}

// A small song in a clear key: kick on every beat, snare on 2 and 4, closed hi-hat on eighths,
// a bass on the chord's root, held triads and a melody of the scale; chords I-V-vi-IV (major) or
// i-VI-III-VII (minor), one a bar. `tonica` is the pitch class (0 = C). First beat at `first`;
// RMS `dbfs`.
inline std::vector<float> cancion(double bpm, double secs, double sr, int tonica, bool mayor, uint32_t seed,
                                  double dbfs = -18.0, double first = 0.5) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> nd(0.0, 1.0);
    const size_t n = static_cast<size_t>(secs * sr);
    std::vector<double> y(n, 0.0);
    auto add = [&](double t0, double dur, auto&& fn) {
        const size_t s = static_cast<size_t>(std::max(0.0, t0) * sr);
        const size_t len = static_cast<size_t>(dur * sr);
        for (size_t i = 0; i < len && s + i < n; ++i) y[s + i] += fn(static_cast<double>(i) / sr);
    };
    auto hz = [](int midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); };
    const std::array<int, 7> may = {0, 2, 4, 5, 7, 9, 11}, men = {0, 2, 3, 5, 7, 8, 10};
    const std::array<int, 7>& escala = mayor ? may : men;
    // Scale degrees of the chord roots, one a bar.
    const std::array<int, 4> grados = mayor ? std::array<int, 4>{0, 4, 5, 3} : std::array<int, 4>{0, 5, 2, 6};
    auto nota = [&](int grado, int octava) {
        const int o = grado / 7 + (grado < 0 && grado % 7 ? -1 : 0);
        const int d = grado - 7 * o;
        return 12 * (octava + o + 1) + tonica + escala[static_cast<size_t>(d)];
    };
    auto tono = [&](double f, double amp, double ataque, double caida, int armonicos) {
        return [=](double t) {
            double s = 0.0;
            for (int h = 1; h <= armonicos; ++h) s += std::sin(escena_detalle::kPi2 * f * h * t) / h;
            return amp * std::min(1.0, t / ataque) * std::exp(-t / caida) * s;
        };
    };
    const double p = 60.0 / bpm;
    int beat = 0;
    for (double t = first; t < secs; t += p, ++beat) {
        const int bar = beat / 4, raiz = grados[static_cast<size_t>(bar % 4)];
        add(t, 0.2, [&](double v) {
            const double f = 50.0 + 90.0 * std::exp(-v / 0.025);
            return 0.8 * std::exp(-v / 0.07) * std::sin(escena_detalle::kPi2 * f * v);
        });
        if (beat % 2 == 1) add(t, 0.15, [&](double v) { return 0.25 * std::exp(-v / 0.04) * nd(g); });
        for (double h : {0.0, 0.5})
            add(t + h * p, 0.05, [&](double v) { return 0.05 * std::exp(-v / 0.008) * nd(g); });
        add(t, p * 0.95, tono(hz(nota(raiz, 2)), 0.22, 0.01, 0.5, 5));
        if (beat % 4 == 0)
            for (int k : {0, 2, 4}) add(t, 4 * p, tono(hz(nota(raiz + k, 4)), 0.05, 0.06, 3.0, 3));
        const int paso = static_cast<int>(u(g) * 5.0) - 2;
        add(t, p * 0.9, tono(hz(nota(raiz + 2 * (bar % 2) + paso + 7, 4)), 0.07, 0.02, 0.35, 4));
    }
    return escena_detalle::a_nivel(y, dbfs);
}

// Adds src into dst at `at` seconds (dst grows when needed).
inline void poner(std::vector<float>& dst, const std::vector<float>& src, double at, double sr) {
    const size_t s = static_cast<size_t>(at * sr);
    if (dst.size() < s + src.size()) dst.resize(s + src.size(), 0.0f);
    for (size_t i = 0; i < src.size(); ++i) dst[s + i] += src[i];
}

}  // namespace music_test
