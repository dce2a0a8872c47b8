// Synthetic test material of the self-test: a seedable generator, the speech-like scene, the
// simulated room, the 16-bit test WAV writer and the file fingerprint.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace autoprueba {

constexpr int FS = 48000;         // sample rate of every synthetic track and file (Hz)
constexpr double TOTAL = 330.0;   // length of the scene (s)

// Seedable generator with a fixed engine and our own draws, so one seed gives the same numbers
// with every standard library.
class Rng {
public:
    explicit Rng(uint64_t seed) : eng_(seed) {}
    double uniform(double a, double b) { return a + (b - a) * random(); }  // [a, b)
    double random();                                                        // [0, 1)
    double normal();                                                        // standard normal
    std::vector<double> normals(size_t k);                                  // k standard normals
private:
    std::mt19937_64 eng_;
    bool has_spare_ = false;
    double spare_ = 0.0;
};

// The speech-like scene: int(TOTAL * FS) float samples, peak 0.7, silent after the last
// syllable. Draws from rng in the fixed order of its syllables.
std::vector<float> _scene(Rng& rng);
// The same scene made with another length in seconds (tests and the long battery case).
std::vector<float> _scene_len(Rng& rng, double total);

// What a microphone in a room makes of x: direct sound plus a decaying echo whose energy is
// 10^(-drr_db/10), delayed by delay_ms, plus white noise of deviation `noise`, clipped to
// +-0.98; exactly x.size() samples. Draws N(19200) then N(x.size()).
std::vector<float> _room(const std::vector<float>& x, Rng& rng, double delay_ms, double noise, double drr_db);
// The linear convolution of x with ir cut to x's length, through one power-of-two real FFT.
std::vector<double> _convolve_head(const std::vector<float>& x, const std::vector<double>& ir);

// 16-bit PCM WAV of x at FS with 1 or 2 equal channels, replacing any file at path. Throws
// std::runtime_error when the file cannot be written.
void _write_wav(const std::string& path, const std::vector<float>& x, int channels = 2);
// The 16-bit value of a sample: clip to +-1, times 32767, truncated toward zero.
int16_t pcm16(float v);

// SHA-256 of a file's bytes as lower-case hexadecimal, read in 1 MiB blocks. Throws
// std::runtime_error when the file cannot be read.
std::string _sha(const std::string& p);
// Lower-case hexadecimal of a digest.
std::string hex_digest(const unsigned char* md, unsigned len);

}  // namespace autoprueba
