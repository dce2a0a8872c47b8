// Key finding (Krumhansl–Schmuckler profiles over a chroma of the spectrogram, with the Camelot
// code) and the music-analysis record: tempo, beats, key, loudness, energy and character.
#pragma once
#include <array>
#include <string_view>
#include <vector>

#include "audio/arrays.h"
#include "base/json.h"
#include "music/senal.h"

namespace music {

using base::json;

// Spanish note names by pitch class from Do (C) upwards.
extern const std::array<std::string_view, 12> NOTAS;
// Krumhansl–Kessler probe-tone profiles, entry 0 the tonic.
extern const std::array<double, 12> KS_MAY;
extern const std::array<double, 12> KS_MEN;
// Camelot wheel numbers by tonic pitch class: major keys ("B") and minor keys ("A").
extern const std::array<int, 12> CAM_MAY;
extern const std::array<int, 12> CAM_MEN;

// The chroma's bins of a spectrogram with bin frequencies f (at most `bins` of them): those from
// 100 to 2000 Hz (both excluded) with the pitch class 0-11 (Do = 0) of each.
struct BinesCroma {
    std::vector<size_t> bins;
    std::vector<size_t> clase;
};
BinesCroma bines_croma(const std::vector<double>& f, size_t bins);

// Key record {"tonica", "modo", "nombre", "camelot", "confianza", "croma"} of a magnitude
// spectrogram M with bin frequencies f (as onsets() gives them). A spectrogram without energy
// from 100 to 2000 Hz reads "Do mayor", "8B" with "confianza" 0.0. Throws nothing of its own.
json tonalidad(const Magnitudes& M, const std::vector<double>& f);

// Energy 0-1 from the onset density (strong onsets a second), the spectral centroid (Hz) and
// the dynamic range (dB); and the character word of an unrounded energy.
double energia(double dens, double cen, double dyn);
const char* caracter(double energia);

// Music-analysis record {"bpm", "bpm_confianza", "golpes_s", "tonalidad", "lufs", "energia",
// "caracter"} of x (rate sr), measured on its middle max_s seconds at most; beat times count
// from x's first sample. Throws std::invalid_argument when the signal is too short for a tempo.
json analizar_musica(const audio::Samples& x, double sr, double max_s = 240.0);

}  // namespace music
