// Clock-corrected copies: a recording's first audio stream rewritten as a WAV (RF64 when
// large) with its samples reinterpreted at round(rate * k) Hz and resampled back to rate.
#pragma once
#include <optional>
#include <string>

namespace base { class Event; }

namespace engine {

// The whole-hertz rate the samples are reinterpreted at: round(rate * k), halves to even.
int corrected_rate(int rate, double k);

// Writes the corrected copy of src at dst (through dst + ".parcial.wav", moved onto dst when
// complete, replacing an existing file) by the library route when have_av(), else by the
// ffprobe and ffmpeg programs. Returns the applied factor round(rate * k) / rate.
// Throws std::runtime_error("ruta de salida no válida") when dst is src (same text, link or
// same file), "ffmpeg no pudo crear la copia corregida: ..." on a failed program run, the
// libraries' AvError otherwise; also std::runtime_error("cancelado") when the cancel event is
// set. On any failure dst is untouched and no partial file is left.
double write_corrected(const std::optional<std::string>& ffmpeg,
                       const std::optional<std::string>& ffprobe, const std::string& src,
                       const std::string& dst, double k, const base::Event* cancel = nullptr);

}  // namespace engine
