// Tempo and beats of an onset envelope: the tempo from its autocorrelation with a preference
// for about 110 BPM and an octave check, the beats by dynamic programming (Ellis, 2007).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace music {

struct Tempo {
    double bpm = 0;
    double confianza = 0;  // z-score of the chosen lag among the admissible ones (0.0 for 5 or fewer)
};

// Tempo of env (fps frames a second) between lo and hi BPM, both included. Throws
// std::invalid_argument when no lag is admissible (an envelope too short for hi).
Tempo tempo(const std::vector<double>& env, double fps, double lo = 60.0, double hi = 190.0);

// Beat times in seconds (whole frames / fps, strictly increasing) for env at bpm; tight weighs
// the penalty on periods away from 60 * fps / bpm. Throws std::invalid_argument for an empty
// envelope or a bpm that is not positive.
std::vector<double> beats(const std::vector<double>& env, double fps, double bpm, double tight = 100.0);

// The beats (as beats() gives them) without the leading and trailing ones where nothing starts:
// the tracker runs its grid over the whole envelope, so silence before the song and its last
// notes' decay get beats too. A beat is empty when the envelope within 2 frames of it stays below
// a fifth of the median of that peak over all beats; beats between sounding ones always stay.
// Returns the beats unchanged when fewer than 4 would remain. Frames from fin_de_senal on (whose
// window runs past the signal's end, where the cut-off room tone makes a flux of its own) never
// sound. Throws nothing.
std::vector<double> sin_golpes_vacios(const std::vector<double>& env, double fps, const std::vector<double>& golpes,
                                      size_t fin_de_senal = SIZE_MAX);

// How strong the envelope is halfway between consecutive beats against on the beats: the median
// over the intervals of the envelope's peak within 2 frames of each midpoint, over the median of
// that peak at the beats. Near 1 when the beats are every other beat of the song (a snare halfway
// between kicks), low when only lighter off-beat notes sound there (eighth-note hi-hats). 0.0
// with fewer than 4 intervals or no sound on the beats. Throws nothing.
double fuerza_entre_golpes(const std::vector<double>& env, double fps, const std::vector<double>& golpes);

// The tempo finder prefers the slower reading and never doubles past 160 BPM, so a song at 180
// comes out at 90. Its beats are then every other beat of the song, with a snare or a chord as
// strong as they are halfway between them; a song really at 90 has only lighter off-beat notes
// there. True when the song tracked at bpm (its beats golpes) is really at twice bpm, which must
// stay within hi. Throws nothing.
bool a_medio_tempo(const std::vector<double>& env, double fps, double bpm, const std::vector<double>& golpes,
                   double hi = 190.0);

// A frame stands for the end of its 2048-sample window, and the log-compressed flux of a new note
// peaks once a good part of the note is inside that window: on rendered songs with known beats
// the peak frame's instant lies 26-38 ms (median 30) after the note starts. Beats are marked
// where the note starts, as an editor cuts and as the click track must sound.
inline constexpr double RETRASO_ENVOLVENTE = 0.030;

// Beat times (whole frames / fps, as beats() gives them) placed within their frames: each moves
// to the vertex of the parabola through the envelope at its frame and the two neighbours (at most
// half a frame, only where its frame is a peak), then earlier by `retraso` seconds, the delay
// between a sound's start and the frame where its envelope peaks; none before 0 s. The result
// keeps the beats' order. Throws nothing.
std::vector<double> afinar_golpes(const std::vector<double>& env, double fps, const std::vector<double>& golpes,
                                  double retraso);

}  // namespace music
