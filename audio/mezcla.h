// The two-track mix editor's back end: the peak envelopes that draw a voice stem and a music
// stem at any zoom, the mixer state the page sends, and the export of the mix as 24-bit WAVs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/threads.h"

namespace audio {

// Envelope values per second of audio, and the positions per second a window maps to.
inline constexpr int RES = 100;

// Rate, channels and frames of a PCM WAV file from its header alone ("data" size over channels
// x bytes per sample, rounded down). Throws base::InvalidInput "el archivo no es un WAV que se pueda
// leer" for a file that is not RIFF WAVE with a PCM "fmt " chunk followed by a "data" chunk (the
// reason goes to the log); a file that cannot be read throws base::FileError.
std::tuple<int, int, int64_t> info_wav(const std::string& ruta);

// Peak envelope of a stem: one float32 per 10 ms, peak k the largest absolute sample over all
// channels in frames k * sr / 100 to (k + 1) * sr / 100 (each edge rounded down, so the step is
// exact at every rate; one frame a peak below 100 Hz); dur = frames / sr.
struct Picos {
    std::vector<float> picos;
    double dur = 0.0;
    int sr = 0;
};

// The envelope of the 24-bit WAV at ruta, computed once per file version (absolute normalised
// path, size, whole-second modification time) and kept for the run; the same shared record is
// answered every time. Throws what info_wav throws, also for a file the 24-bit reader refuses;
// nothing is cached then.
std::shared_ptr<const Picos> picos_de(const std::string& ruta);

// Waveform of the window [desde, hasta] seconds in n points (n clamped to 10 ... 4000, then
// truncated): {"dur", "picos"}, each point rounded to 4 decimals; "picos" is empty when the
// window starts at or after the envelope's end. Throws base::InvalidInput for a non-finite
// desde or hasta, and what picos_de throws.
base::json onda(const std::string& ruta, double desde, double hasta, double n);

// Frames read from stems by envelope computations so far (lets tests see a cached answer).
uint64_t filas_leidas_picos();

// The mixer state cleaned: tracks "v" and "m", each {"db", "mute", "solo", "pts"}. Unreadable
// values fall back (volume 0.0, a point dropped, a switch by the yes/no rule); a state, track
// entry or pts of the wrong shape throws base::InvalidInput. e itself is left unchanged.
base::json limpiar_estado(const base::json& e);

// A track's curve in dB at the instants t: points [time, dB] sorted by (time, dB), linear
// between, the end values held; where several points share a time the level steps there.
// Throws std::invalid_argument for a point that does not hold exactly two numbers.
std::vector<double> curva_db(const base::json& pts, const std::vector<double>& t);

// Linear gains of a cleaned track at the instants t: 0 when muted, or when some track is solo
// and this one is not; else 10^(clamp(db + curve, -60, 24) / 20), exactly 0 at -59.9 dB or below.
std::vector<double> ganancia(const base::json& pista, const std::vector<double>& t, bool alguno_solo);

// Writes the mix of the voice and music stems (modo "mezcla": one file) or the two adjusted
// tracks (any other modo) into carpeta under free names, in 30-s blocks each limited at
// -0.3 dBFS, as long as the shorter stem. Returns {"archivos", "nombres", "modo", "segundos"}.
// Throws base::InvalidInput("las dos pistas no son compatibles") for stems of different rate or
// channel count, audio::Cancelado on cancel; on any failure after the first writer opened every
// partial output is deleted.
base::json exportar_mezcla(const std::string& voces, const std::string& musica, const base::json& estado,
                                   const std::string& modo, const std::string& carpeta,
                                   const std::vector<std::string>& originales = {},
                                   const std::function<void(double, const std::string&)>& progreso = nullptr,
                                   const base::Event* cancel = nullptr);

}  // namespace audio
