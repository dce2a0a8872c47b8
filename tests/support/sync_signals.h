// Synthetic sound for the sync tests: a repeatable "event" of speech-like bursts and music
// notes, excerpts of it with delay, gain, colouring and noise, all at 8000 Hz.
#pragma once
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/fft.h"
#include "engine/fingerprint.h"

namespace synctest {

// Small repeatable generator (the standard distributions differ between libraries).
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed * 2654435761u + 1) {}
    uint64_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        return s_;
    }
    double uniform() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    double uniform(double a, double b) { return a + (b - a) * uniform(); }
    double normal() {
        const double u1 = std::max(uniform(), 1e-300), u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
private:
    uint64_t s_;
};

// The master sound of an event, `seconds` long.
// Speech-like bursts (voiced formant tones with syllable envelopes, 80-350 ms, with pauses) and
// music (notes with harmonics every 200-600 ms) alternate; the content is a function of the
// seed only, so excerpts with fractional delays can be evaluated exactly.
struct Event {
    struct Note {
        double t0, len, f0, amp;
        int kind;  // 0 voice, 1 music
        double f1, f2;
        // Voice: a consonant at the start, a burst of many partials (broadband, like a fricative).
        double c_len, c_amp;
        std::vector<std::pair<double, double>> partials;  // (frequency, phase)
    };
    std::vector<Note> notes;
    double seconds = 0.0;

    Event(uint64_t seed, double secs) : seconds(secs) {
        Rng r(seed);
        double t = 0.0;
        int kind = 0;
        double switch_at = r.uniform(6.0, 14.0);
        while (t < secs) {
            if (t > switch_at) {
                kind ^= 1;
                switch_at = t + r.uniform(6.0, 14.0);
            }
            Note n{};
            n.kind = kind;
            n.t0 = t;
            if (kind == 0) {
                n.len = r.uniform(0.08, 0.35);
                n.f0 = r.uniform(100.0, 240.0);
                n.f1 = r.uniform(300.0, 900.0);
                n.f2 = r.uniform(1000.0, 2800.0);
                n.amp = r.uniform(0.2, 0.6);
                n.c_len = r.uniform(0.02, 0.06);
                n.c_amp = r.uniform(0.2, 0.5);
                for (int k = 0; k < 32; ++k) n.partials.emplace_back(r.uniform(200.0, 3800.0), r.uniform(0.0, 6.3));
                t += n.len + (r.uniform() < 0.2 ? r.uniform(0.2, 0.7) : r.uniform(0.03, 0.12));
            } else {
                n.len = r.uniform(0.2, 0.6);
                n.f0 = 110.0 * std::pow(2.0, std::floor(r.uniform(0.0, 36.0)) / 12.0);
                n.amp = r.uniform(0.15, 0.4);
                t += n.len * r.uniform(0.7, 1.0);
            }
            notes.push_back(n);
        }
    }

    // Samples at `rate` of the span [t0, t0 + dur) of the event, shifted so that sample i holds
    // the event's sound at time t0 + i / rate (a rate off the nominal one stands for a clock
    // running fast or slow).
    std::vector<float> render(double t0, double dur, double rate = 8000) const {
        const size_t n = static_cast<size_t>(dur * rate);
        std::vector<double> y(n, 0.0);
        for (const Note& nt : notes) {
            const double a = nt.t0 - t0, b = a + nt.len;
            if (b < 0 || a > dur) continue;
            const long i0 = std::max(0L, static_cast<long>(std::floor(a * rate)));
            const long i1 = std::min(static_cast<long>(n), static_cast<long>(std::ceil(b * rate)));
            for (long i = i0; i < i1; ++i) {
                const double tt = static_cast<double>(i) / rate - a;  // time into the note
                if (tt < 0 || tt >= nt.len) continue;
                double env;
                if (nt.kind == 0) env = std::sin(3.141592653589793 * tt / nt.len);
                else env = std::min(1.0, tt / 0.01) * std::exp(-3.0 * tt / nt.len);
                double s = 0.0;
                const double ph = 6.283185307179586 * nt.f0 * tt;
                if (nt.kind == 0) {
                    s = 0.6 * std::sin(ph) + 0.5 * std::sin(6.283185307179586 * nt.f1 * tt) +
                        0.3 * std::sin(6.283185307179586 * nt.f2 * tt) + 0.2 * std::sin(2 * ph) +
                        0.1 * std::sin(3 * ph);
                } else {
                    for (int h = 1; h <= 6; ++h) {
                        if (nt.f0 * h > rate / 2.0) break;
                        s += std::sin(h * ph) / h;
                    }
                }
                y[static_cast<size_t>(i)] += nt.amp * env * s;
                if (nt.kind == 0 && tt < nt.c_len) {
                    double c = 0.0;
                    for (const auto& [f, ph0] : nt.partials)
                        if (f < rate / 2.0) c += std::sin(6.283185307179586 * f * tt + ph0);
                    y[static_cast<size_t>(i)] += nt.c_amp * std::sin(3.141592653589793 * tt / nt.c_len) * c / 4.0;
                }
            }
        }
        std::vector<float> out(n);
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(y[i]);
        return out;
    }
};

// Adds white noise of the given amplitude and multiplies by gain, in place.
inline void degrade(std::vector<float>& x, double gain, double noise, uint64_t seed) {
    Rng r(seed);
    for (float& v : x) v = static_cast<float>(gain * v + noise * r.normal());
}

inline engine::SampleSource mem(std::vector<float> x) {
    return engine::source_of(std::make_shared<const std::vector<float>>(std::move(x)));
}

inline std::shared_ptr<engine::Fingerprint> fp_of(const std::vector<float>& x) {
    return engine::fingerprint(mem(x));
}

// Talk that goes on all the time (voices with short pauses), from the voice notes of an event
// laid end to end.
inline Event talk(uint64_t seed, double secs) {
    Event ev(seed, secs * 2.5);
    Event out(seed, 0.0);
    out.notes.clear();
    out.seconds = secs;
    Rng r(seed + 99);
    double t = 0.0;
    for (Event::Note n : ev.notes) {
        if (n.kind != 0) continue;
        if (t > secs) break;
        n.t0 = t;
        out.notes.push_back(n);
        t += n.len + (r.uniform() < 0.15 ? r.uniform(0.3, 0.9) : r.uniform(0.03, 0.12));
    }
    return out;
}

// A piece of recorded music: notes with harmonics only.
inline Event music(uint64_t seed, double secs) {
    Event ev(seed, secs);
    for (auto& n : ev.notes) {
        n.kind = 1;
        n.partials.clear();
    }
    return ev;
}

// x heard through a hall: the direct sound `level_db` down under a tail of noise `drr_db`
// stronger, decaying by 60 dB in rt60 seconds, by one FFT convolution.
inline std::vector<float> reverberant(const std::vector<float>& x, double level_db, double drr_db, double rt60,
                                      uint64_t seed) {
    const size_t taps = static_cast<size_t>(rt60 * engine::SR);
    std::vector<double> h(taps, 0.0);
    Rng r(seed);
    double energy = 0.0;
    for (size_t i = 1; i < taps; ++i) {
        // The tail builds up over the first 20 ms (the first reflections), then decays.
        const double t = static_cast<double>(i) / engine::SR;
        h[i] = r.normal() * std::exp(-6.907755 * t / rt60) * std::min(1.0, t / 0.02);
        energy += h[i] * h[i];
    }
    // The tail holds drr_db more energy than the direct sound; the whole arrives level_db down.
    const double g = std::pow(10.0, level_db / 20.0);
    for (size_t i = 1; i < taps; ++i) h[i] *= g * std::pow(10.0, drr_db / 20.0) / std::sqrt(energy);
    h[0] = g;
    size_t n = 1;
    while (n < x.size() + taps) n *= 2;
    std::vector<double> xd(n, 0.0), hd(n, 0.0);
    std::copy(x.begin(), x.end(), xd.begin());
    std::copy(h.begin(), h.end(), hd.begin());
    std::vector<std::complex<double>> X = base::rfft(xd), H = base::rfft(hd);
    for (size_t k = 0; k < X.size(); ++k) X[k] *= H[k];
    const std::vector<double> y = base::irfft(X, n);
    std::vector<float> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<float>(y[i]);
    return out;
}

}  // namespace synctest
