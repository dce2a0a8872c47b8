// Test helpers of the audio layer: temporary folders, synthetic signals, fixtures made with the
// ffmpeg program, and small file utilities.
#pragma once
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/arrays.h"

namespace audio_test {

namespace fs = std::filesystem;

// A fresh folder removed with its content at the end of the scope.
class Tmp {
public:
    // Up to 100 random names are tried. create_directory returns false when the folder is already
    // there, so an existing folder is never adopted and later deleted by the destructor; other
    // failures throw from the filesystem call itself.
    Tmp() {
        std::random_device rd;
        for (int i = 0; i < 100; ++i) {
            fs::path p = fs::temp_directory_path() / ("bv_audio_test_" + std::to_string(rd()));
            if (fs::create_directory(p)) {
                path_ = p;
                return;
            }
        }
        throw std::runtime_error("no temporary folder");
    }
    ~Tmp() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // With two copies, the first one destroyed would delete the folder the other still uses.
    Tmp(const Tmp&) = delete;
    Tmp& operator=(const Tmp&) = delete;
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline std::vector<float> ruido(size_t n, float sigma, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.0f, sigma);
    std::vector<float> v(n);
    for (auto& x : v) x = d(g);
    return v;
}

// The phase is worked out afresh from i, so no rounding error builds up along a long signal. With
// f = 1000 and sr = 48000 a period is 48 samples, and sample 12 is the peak, amp.
inline std::vector<float> seno(size_t n, double f, double sr, double amp, double fase = 0.0) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / sr + fase));
    return v;
}

// A file that can't be opened reads as an empty string, just like an empty file.
inline std::string leer_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void escribir_bytes(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Little-endian: bytes 10 00 01 00 (hex) give 0x00010010. The step through uint8_t stops bytes
// from 0x80 up being sign-extended over the others. The caller must make sure that off + 3 is
// inside b.
inline uint32_t u32_at(const std::string& b, size_t off) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[off])) | static_cast<uint32_t>(static_cast<uint8_t>(b[off + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[off + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[off + 3])) << 24;
}

inline double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    double m = 0.0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::fabs(static_cast<double>(a[i]) - b[i]));
    return m;
}

}  // namespace audio_test
