// WAV and RF64 files whose headers lie about their length, written byte by byte: one second of
// room tone (soft noise) behind a header that claims far more.
#pragma once
#include <cstdint>
#include <fstream>
#include <random>
#include <string>

namespace testsupport {

inline void le(std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// frames of 16-bit noise at rate and ch, as sample bytes.
inline std::string room_tone(int rate, int ch, uint32_t seed = 7) {
    std::mt19937 g(seed);
    std::normal_distribution<float> n(0.0f, 600.0f);
    std::string d;
    for (int i = 0; i < rate * ch; ++i) le(d, static_cast<uint16_t>(static_cast<int16_t>(n(g))), 2);
    return d;
}

inline std::string fmt_pcm16(int rate, int ch, uint32_t fmt_size = 16) {
    std::string h = "fmt ";
    le(h, fmt_size, 4);
    le(h, 1, 2);
    le(h, static_cast<uint64_t>(ch), 2);
    le(h, static_cast<uint64_t>(rate), 4);
    le(h, static_cast<uint64_t>(rate) * ch * 2, 4);
    le(h, static_cast<uint64_t>(ch) * 2, 2);
    le(h, 16, 2);
    return h;
}

// An RF64 file whose ds64 chunk claims `samples` frames (and as many data bytes), holding one
// second of 16-bit noise.
inline void write_rf64_claiming(const std::string& path, uint64_t samples, int rate = 48000, int ch = 1) {
    const std::string data = room_tone(rate, ch);
    std::string f = "RF64";
    le(f, 0xFFFFFFFFu, 4);
    f += "WAVE";
    f += "ds64";
    le(f, 28, 4);
    le(f, samples + 72, 8);  // RIFF size
    le(f, samples, 8);       // data size
    le(f, samples, 8);       // sample count
    le(f, 0, 4);                      // table length
    f += fmt_pcm16(rate, ch);
    f += "data";
    le(f, 0xFFFFFFFFu, 4);
    f += data;
    std::ofstream(path, std::ios::binary) << f;
}

// A RIFF WAV whose data chunk claims data_size bytes (and whose fmt chunk claims fmt_size), holding
// one second of 16-bit noise.
inline void write_wav_claiming(const std::string& path, uint32_t data_size, uint32_t fmt_size = 16, int rate = 48000,
                               int ch = 1) {
    const std::string data = room_tone(rate, ch);
    std::string f = "RIFF";
    le(f, 0xFFFFFFFFu, 4);
    f += "WAVE";
    f += fmt_pcm16(rate, ch, fmt_size);
    if (fmt_size > 16) f += std::string(fmt_size <= 64 ? fmt_size - 16 : 0, '\0');
    f += "data";
    le(f, data_size, 4);
    f += data;
    std::ofstream(path, std::ios::binary) << f;
}

}  // namespace testsupport
