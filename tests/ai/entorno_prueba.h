// Test helpers of the AI model tests: an environment variable set (or removed) for one scope, a
// scratch folder, whether PyTorch is there for the reference checks, the folder of converted
// published weights for the quality checks, and synthetic speech and music.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace aitest {

class EnvVar {
public:
    // Sets `nombre` to `valor`, or removes it when valor is empty-optional; restores it at scope end.
    EnvVar(std::string nombre, std::optional<std::string> valor) : nombre_(std::move(nombre)) {
        if (const char* o = std::getenv(nombre_.c_str())) viejo_ = o;
        if (valor) setenv(nombre_.c_str(), valor->c_str(), 1);
        else unsetenv(nombre_.c_str());
    }
    ~EnvVar() {
        if (viejo_) setenv(nombre_.c_str(), viejo_->c_str(), 1);
        else unsetenv(nombre_.c_str());
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    std::string nombre_;
    std::optional<std::string> viejo_;
};

// A fresh folder <tmp>/<nombre>_<pid>, removed at scope end.
struct Carpeta {
    std::filesystem::path dir;
    explicit Carpeta(const std::string& nombre)
        : dir(std::filesystem::temp_directory_path() / (nombre + "_" + std::to_string(getpid()))) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~Carpeta() { std::filesystem::remove_all(dir); }
    Carpeta(const Carpeta&) = delete;
    Carpeta& operator=(const Carpeta&) = delete;
};

// Whether the system Python has PyTorch (the reference implementations run on it).
inline bool torch_available() { return std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") == 0; }

// A model cache holding converted published weights (demucs/04573f0d.*, hub/checkpoints/
// panns_cnn10.safetensors): BRISVANE_PESOS_REALES, else the shared reference folder's "modelos_ia".
inline std::filesystem::path pesos_reales() {
    if (const char* e = std::getenv("BRISVANE_PESOS_REALES"); e && *e) return e;
    return std::filesystem::path(BV_REFERENCE_DIR) / "modelos_ia";
}

// Mono speech from espeak-ng at `rate` Hz (empty when espeak-ng or ffmpeg fails).
inline std::vector<float> voz_sintetica(const std::string& texto, int rate) {
    const auto dir = std::filesystem::temp_directory_path() / ("bv_voz_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string wav = (dir / "v.wav").string(), raw = (dir / "v.f32").string();
    const std::string cmd = "espeak-ng -w '" + wav + "' '" + texto + "' >/dev/null 2>&1 && ffmpeg -v error -y -i '" +
                            wav + "' -ac 1 -ar " + std::to_string(rate) + " -f f32le '" + raw + "'";
    std::vector<float> v;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(raw, std::ios::binary);
        float x;
        while (f.read(reinterpret_cast<char*>(&x), 4)) v.push_back(x);
    }
    std::filesystem::remove_all(dir);
    return v;
}

// Synthetic music at `rate` Hz: a chord progression with harmonics and a beat of noise bursts.
inline std::vector<float> musica_sintetica(size_t n, int rate) {
    std::vector<float> m(n);
    const double acordes[4][3] = {{220.0, 277.2, 329.6}, {196.0, 246.9, 293.7}, {174.6, 220.0, 261.6}, {196.0, 246.9, 293.7}};
    uint32_t s = 12345;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const auto& a = acordes[static_cast<size_t>(t / 2.0) % 4];
        double v = 0;
        for (double f : a)
            for (int h = 1; h <= 4; ++h) v += std::sin(2 * M_PI * f * h * t) / (h * 6.0);
        const double fase = std::fmod(t, 0.5);
        s = s * 1664525u + 1013904223u;
        v += (fase < 0.05 ? (1.0 - fase / 0.05) : 0.0) * ((s >> 8) / 8388608.0 - 1.0) * 0.4;
        m[i] = static_cast<float>(0.3 * v);
    }
    return m;
}

}  // namespace aitest
