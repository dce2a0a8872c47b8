// Putting the mastered sound into a copy of the film: the picture's packets copied unchanged,
// the new sound encoded beside them, through FFmpeg's libraries or the ffmpeg program.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base { class Event; }

namespace audio {

// (extension, container format) for a film: (".mov", "mov") for a ".mov" name in any case,
// else (".mp4", "mp4").
std::pair<std::string, std::string> contenedor(const std::string& src);

// Progress of the film step: the fraction 0-1 alone.
using ProgresoFraccion = std::function<void(double)>;

// Writes dst (through dst + ".parcial", renamed when complete) with the film's first video
// stream copied and wav's first audio stream encoded (AAC 320 kb/s in MP4, 24-bit PCM in MOV)
// at wav's rate, its first sample placed where the film's own sound starts. Library route when
// engine::have_av(), else the ffmpeg program. Throws Cancelado on cancel, std::runtime_error
// "no encuentro el lector de vídeo" / "no se ha podido crear el vídeo: ..." on the program
// route, engine::AvError on the library route; leaves neither dst nor the partial file then.
void juntar(const std::string& src, const std::string& wav, const std::string& dst,
            const base::Event* cancel = nullptr, const ProgresoFraccion& progreso = nullptr);

// The library route, writing dst directly.
void mux_av(const std::string& src, const std::string& wav, const std::string& dst,
            const base::Event* cancel = nullptr, const ProgresoFraccion& progreso = nullptr);
// The program route, writing dst directly; the program is killed on cancel.
void mux_cli(const std::string& src, const std::string& wav, const std::string& dst,
             const base::Event* cancel = nullptr);
// The program route with the ffmpeg and ffprobe programs given (either none: "no encuentro el
// lector de vídeo"). ffprobe tells where the film's own sound starts; when it cannot tell
// (failing, or output without that time) it throws std::runtime_error "no se ha podido crear el
// vídeo: no se puede leer dónde empieza el sonido de la película" before anything is written.
void mux_cli_con(const std::optional<std::string>& ffmpeg, const std::optional<std::string>& ffprobe,
                 const std::string& src, const std::string& wav, const std::string& dst,
                 const base::Event* cancel = nullptr);
// The program route's argument list; desfase_s is where the sound's first sample goes, in
// seconds from the film's start (0 gives no offset option).
std::vector<std::string> args_mux_cli(const std::string& ffmpeg, const std::string& src, const std::string& wav,
                                      const std::string& dst, double desfase_s);

}  // namespace audio
