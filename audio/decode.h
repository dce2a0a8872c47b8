// Decoding the first audio track of any media file into a raw sample file at a chosen rate and
// channel count, through FFmpeg's libraries in the process or the ffmpeg program.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base { class Event; }

namespace audio {

// What a decode wrote: rate (Hz), channel count and whole frames in the raw file, and whether the
// file ended early: reading stopped part-way at damaged or missing data, or the sound read is more
// than 2 s shorter than the file says it lasts. The frames read before that point are kept.
struct Decodificado {
    int rate = 0;
    int canales = 0;
    size_t frames = 0;
    bool cortado = false;
    bool operator==(const Decodificado&) const = default;
};

// The notice a tool gives when the decode of path ended early, the file's name first:
// "boda.m4a: se ha leído hasta 0:18: el resto del archivo está dañado" (whole seconds read;
// h:mm:ss past an hour).
std::string aviso_cortado(const std::string& path, const Decodificado& d);

// FFmpeg channel layout name of a channel count ("mono" ... "7.1"; "stereo" for others).
const char* layout_nombre(int n);

// Decodes the first audio track of path into raw_path (created or overwritten), at rate (none
// or 0: the file's own, 48000 when it does not say) and canales (none or 0: the file's own,
// capped at 8; the library route takes 1 to 8). Library route when engine::have_av(), else the
// ffmpeg program. A file that cannot be read to its end gives what was read before that point on
// both routes, with cortado set. Throws base::InvalidInput "el archivo no tiene audio" (no audio
// track; on the program route also an unprobeable file) and "no se pudo leer el audio (...)"
// when nothing decodes; Cancelado when cancel is set. The caller deletes raw_path in every outcome.
Decodificado decodificar(const std::string& path, const std::string& raw_path, std::optional<int> rate = std::nullopt,
                         std::optional<int> canales = std::nullopt, const base::Event* cancel = nullptr);

// The whole first audio track of path at 22050 Hz mono in memory, decoded through tmp + ".m22",
// which is deleted in every outcome. Returns (samples, rate); info, when given, receives what the
// decode gave (whether the file ended early with it). Errors of decodificar pass on.
std::pair<std::vector<float>, int> mono22(const std::string& path, const std::string& tmp,
                                          const base::Event* cancel = nullptr, Decodificado* info = nullptr);

}  // namespace audio
