// Loudness of a 10-minute programme of speech and music against libebur128. Long signal: kept
// with the end-to-end tests so the unit run stays quick.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "audio/loudness.h"
#include "audio/raw.h"
#include "ebur128_ref.h"
#include "helpers.h"

using namespace audio;

namespace {

constexpr double PI = std::numbers::pi;

// Two-pole resonator (formant) at fc with bandwidth bw.
struct Resonador {
    double a1, a2, g, y1 = 0, y2 = 0;
    Resonador(double fc, double bw, double sr) {
        const double r = std::exp(-PI * bw / sr);
        a1 = 2 * r * std::cos(2 * PI * fc / sr);
        a2 = -r * r;
        g = 1 - r;
    }
    double operator()(double x) {
        const double y = g * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// Speech-like sound: a glottal pulse train with a wandering pitch through three formants, in
// syllables of about 0.2 s grouped into phrases with pauses.
std::vector<double> habla(size_t N, double sr, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> out(N, 0.0);
    Resonador f1(700, 130, sr), f2(1220, 150, sr), f3(2600, 250, sr);
    double phase = 0, env_t = 0, syl = 0.2, f0 = 140;
    bool hablando = true;
    double hasta = 2.0;
    for (size_t i = 0; i < N; ++i) {
        const double t = static_cast<double>(i) / sr;
        if (t >= hasta) {
            hablando = !hablando;
            hasta = t + (hablando ? 1.0 + 2.5 * u(g) : 0.25 + 0.8 * u(g));
            f0 = 110 + 100 * u(g);
        }
        env_t += 1.0 / sr;
        if (env_t >= syl) {
            env_t = 0;
            syl = 0.12 + 0.15 * u(g);
        }
        const double env = hablando ? std::sin(PI * env_t / syl) : 0.0;
        phase += (f0 * (1 + 0.05 * std::sin(2 * PI * 3 * t))) / sr;
        double pulse = 0;
        if (phase >= 1) {
            phase -= 1;
            pulse = 1;
        }
        const double src = pulse + 0.02 * (u(g) - 0.5);
        out[i] = env * (f1(src) * 1.0 + f2(src) * 0.6 + f3(src) * 0.3) * 8;
    }
    return out;
}

// Music-like sound: three-note chords of harmonic tones changing every 2 s, a kick drum on the
// beat at 120 per minute and hi-hat noise bursts between. Partials run as rotating phasors.
std::vector<double> musica(size_t N, double sr, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double roots[4] = {220.0, 174.6, 261.6, 196.0};
    const size_t acorde = static_cast<size_t>(2.0 * sr);
    std::vector<double> out(N, 0.0);
    for (size_t a = 0; a < N; a += acorde) {
        const double r = roots[(a / acorde) % 4];
        const size_t fin = std::min(N, a + acorde);
        for (double ratio : {1.0, 1.26, 1.5})
            for (int h = 1; h <= 4; ++h) {
                const std::complex<double> paso = std::polar(1.0, 2 * PI * r * ratio * h / sr);
                std::complex<double> z(1.0, 0.0);
                for (size_t i = a; i < fin; ++i, z *= paso) out[i] += z.imag() / (h * h);
            }
        for (size_t i = a; i < fin; ++i) out[i] *= 0.15 * (0.4 + 0.6 * std::exp(-static_cast<double>(i - a) / sr * 1.5));
    }
    const size_t beat = static_cast<size_t>(0.5 * sr);
    for (size_t i = 0; i < N; ++i) {
        const double b = static_cast<double>(i % beat) / sr;
        if (b < 0.25) out[i] += 0.8 * std::exp(-b * 25) * std::sin(2 * PI * 55 * b * (1 + 2 * std::exp(-b * 40)));
        else out[i] += 0.15 * std::exp(-(b - 0.25) * 60) * u(g);
    }
    return out;
}

}  // namespace

TEST(SonoridadLargaE2E, TenMinutesOfSpeechAndMusicAgreeWithLibebur128) {
    const double sr = 48000;
    const size_t N = static_cast<size_t>(600 * sr);
    const std::vector<double> v = habla(N, sr, 1), m = musica(N, sr, 2);
    std::mt19937 g(3);
    std::normal_distribution<double> room(0.0, 0.001);
    std::vector<float> x(2 * N);
    for (size_t i = 0; i < N; ++i) {
        const double t = static_cast<double>(i) / sr;
        // Speech alone, music alone, speech over quiet music, a near-silent room, loud music,
        // quiet speech.
        double gv = 0, gm = 0;
        if (t < 120) gv = 0.5;
        else if (t < 240) gm = 0.3;
        else if (t < 360) gv = 0.5, gm = 0.08;
        else if (t < 420) gv = 0, gm = 0;
        else if (t < 540) gm = 0.6;
        else gv = 0.15;
        const double r = room(g);
        x[2 * i] = static_cast<float>(gv * v[i] + gm * m[i] + r);
        x[2 * i + 1] = static_cast<float>(0.8 * gv * v[i] + gm * m[i] * 0.9 + r);
    }
    audio_test::Ref ref = audio_test::ebur128_ref(x, 2, 48000);
    Sonoridad s = sonoridad(Samples::interleaved(x, 2), sr);
    EXPECT_NEAR(s.lufs, ref.I, 0.1);
    // Our loudness range takes each short-term value as the mean of 30 overlapping 0.4-s block
    // powers (3.3 s with sloped ends) where libebur128 takes a flat 3-s window; on speech that
    // smooths the fast changes a little. Against the same definition over libebur128's block
    // loudness it agrees within 0.1 LU; against libebur128's own range within 0.5 LU.
    EXPECT_NEAR(s.lra, ref.lra_bloques, 0.1);
    EXPECT_NEAR(s.lra, ref.lra, 0.5);
    EXPECT_NEAR(s.pico_db, 20 * std::log10(ref.peak), 1e-4);
    EXPECT_GT(s.lra, 3.0);  // the programme does vary
    // The same samples read lazily from disk.
    audio_test::Tmp t;
    Raw raw(t / "x.f32", 2, N);
    raw.write(all_rows(), x);
    Sonoridad d = sonoridad(raw, sr);
    EXPECT_EQ(d.lufs, s.lufs);
    EXPECT_EQ(d.lra, s.lra);
}
