// Test clips of the self-test (a flat grey MPEG-4 picture with the given sound, through FFmpeg's
// libraries or the ffmpeg program) and the fingerprint of a file's picture stream.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace autoprueba {

// Writes a 96x64 mpeg4 clip at fps with x as equal stereo sound ("aac" or "pcm_s16le") at path,
// the container named by its extension; the library route when FFmpeg's libraries are in use,
// else the ffmpeg program. Throws engine::AvError or std::runtime_error on failure.
void _write_video(const std::string& path, const std::vector<float>& x, int fps, const std::string& acodec);
void _write_video_av(const std::string& path, const std::vector<float>& x, int fps, const std::string& acodec);
// The program route; ffmpeg is the program's path (none: it cannot be started). The temporary
// "<path>.wav" is removed only on success.
void _write_video_cli(const std::string& path, const std::vector<float>& x, int fps, const std::string& acodec,
                      const std::optional<std::string>& ffmpeg);
// The program route's argument list, program first.
std::vector<std::string> video_cli_args(const std::string& ffmpeg, const std::string& path,
                                        const std::string& wav, int fps, const std::string& acodec);

// SHA-256 (hex) of the bytes of every non-empty packet of f's first video stream, in demux
// order; none when FFmpeg's libraries are not in use. Throws when f cannot be read or has no
// video stream.
std::optional<std::string> _vhash(const std::string& f);

}  // namespace autoprueba
