// Constructed models for the separation tests: a voice model that answers a fixed share of the mix or
// a fixed FIR of it, and a speech model that hears a 1 kHz tone as speech and 3 kHz as singing; and
// what a folder holds after a run.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/modelo.h"
#include "base/process.h"

namespace septest {

// "vocals" = the FIR taps over time per channel (a single tap 0.5: half the mix); other sources 0.
class VozFir : public ai::ModeloSeparacion {
public:
    explicit VozFir(std::vector<float> taps = {0.5f}) : taps_(std::move(taps)) {}
    const std::vector<std::string>& sources() const override { return fuentes_; }
    void to(const std::string& d) override {
        if (d != "cpu") throw std::runtime_error("sin " + d);
    }
    ai::Tensor apply_model(const ai::Tensor& mix, int, double, bool, const std::string& d) override {
        if (d != "cpu") throw std::runtime_error("sin " + d);
        const int64_t B = mix.shape[0], C = mix.shape[1], n = mix.shape[2];
        ai::Tensor out({B, 4, C, n});
        for (int64_t b = 0; b < B; ++b)
            for (int64_t c = 0; c < C; ++c) {
                const float* x = mix.ptr() + (b * C + c) * n;
                float* y = out.ptr() + ((b * 4 + 3) * C + c) * n;
                for (int64_t i = 0; i < n; ++i) {
                    float acc = 0.0f;
                    for (size_t k = 0; k < taps_.size() && static_cast<int64_t>(k) <= i; ++k) acc += taps_[k] * x[i - k];
                    y[i] = acc;
                }
            }
        return out;
    }

private:
    std::vector<std::string> fuentes_{"drums", "bass", "other", "vocals"};
    std::vector<float> taps_;
};

// Amplitude of the f Hz component of x at sr (single-bin DFT).
inline double amplitud(const float* x, size_t n, double f, double sr) {
    double re = 0, im = 0;
    for (size_t i = 0; i < n; ++i) {
        const double w = 2 * M_PI * f * static_cast<double>(i) / sr;
        re += x[i] * std::cos(w);
        im += x[i] * std::sin(w);
    }
    return 2 * std::hypot(re, im) / static_cast<double>(n);
}

// Speech (output 0) = 1 kHz amplitude / 0.1, singing (output 27) = 3 kHz amplitude / 0.1, both
// clipped to 1; music (output 137) 0.5. A window full of a 0.1 tone scores 1.
class HablaTonos : public ai::ModeloHabla {
public:
    ai::Tensor forward(const ai::Tensor& wav) const override {
        const int64_t B = wav.shape[0], T = wav.shape[1];
        ai::Tensor out({B, 527});
        for (int64_t b = 0; b < B; ++b) {
            const float* x = wav.ptr() + b * T;
            out.data[b * 527 + 0] = static_cast<float>(std::min(1.0, amplitud(x, T, 1000, 32000) / 0.1));
            out.data[b * 527 + 27] = static_cast<float>(std::min(1.0, amplitud(x, T, 3000, 32000) / 0.1));
            out.data[b * 527 + 137] = 0.5f;
        }
        std::lock_guard<std::mutex> g(mu_);
        ventanas_ += B;
        return out;
    }
    int64_t ventanas() const {
        std::lock_guard<std::mutex> g(mu_);
        return ventanas_;
    }

private:
    mutable std::mutex mu_;
    mutable int64_t ventanas_ = 0;
};

// Answers preset (speech, singing) pairs window after window, then zeros.
class HablaLista : public ai::ModeloHabla {
public:
    explicit HablaLista(std::vector<std::pair<float, float>> v) : v_(v.begin(), v.end()) {}
    ai::Tensor forward(const ai::Tensor& wav) const override {
        const int64_t B = wav.shape[0];
        ai::Tensor out({B, 527});
        std::lock_guard<std::mutex> g(mu_);
        for (int64_t b = 0; b < B; ++b) {
            if (v_.empty()) continue;
            out.data[b * 527 + 0] = v_.front().first;
            out.data[b * 527 + 27] = v_.front().second;
            v_.pop_front();
        }
        return out;
    }

private:
    mutable std::mutex mu_;
    mutable std::deque<std::pair<float, float>> v_;
};

// Puts the constructed models in the loaded-model map, as a fresh process would load them.
inline void poner_modelos(std::shared_ptr<ai::ModeloSeparacion> m, std::shared_ptr<ai::ModeloHabla> h) {
    ai::_MODELO.vaciar();
    ai::_MODELO.poner_m(std::move(m));
    ai::_MODELO.poner_h(std::move(h));
}

// Interleaved float samples of a file (decoded by ffmpeg as float at its own rate and layout).
inline std::vector<float> muestras(const std::string& ffmpeg, const std::string& f) {
    const base::RunResult r = base::run_raw({ffmpeg, "-nostdin", "-v", "error", "-i", f, "-f", "f32le", "-"});
    std::vector<float> v(r.out.size() / 4);
    std::memcpy(v.data(), r.out.data(), v.size() * 4);
    return v;
}

// Every path below d, relative to it and sorted (none when d is missing).
inline std::vector<std::string> entradas(const std::filesystem::path& d) {
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(d, ec))
        v.push_back(std::filesystem::relative(e.path(), d).string());
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace septest
