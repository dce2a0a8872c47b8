// A snippet as a whole MP3 file in memory (libmp3lame, constant bit rate, mono, the snippet's
// rate), its peak first limited to 0.89, through FFmpeg's libraries or the ffmpeg program.
#pragma once
#include <span>
#include <string>
#include <vector>

namespace songs {

// The samples divided by max(1, peak / 0.89) (float32); an empty snippet stays empty.
std::vector<float> _limitar_pico(std::span<const float> x);

// The MP3 bytes of mono samples x at rate sr and kbps kbit/s. Library route when
// engine::have_av(), else the ffmpeg program (60-s limit). Throws engine::AvError on the library
// route, std::runtime_error when the program is missing, fails or writes nothing.
std::string _mp3_bytes(std::span<const float> x, int sr, int kbps = 128);
std::string _mp3_bytes_av(std::span<const float> x, int sr, int kbps = 128);
std::string _mp3_bytes_cli(std::span<const float> x, int sr, int kbps = 128);

}  // namespace songs
