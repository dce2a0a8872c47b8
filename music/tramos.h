// Where music sounds in a clip: windows of the onset envelope rated for a regular pulse and for
// sustained notes, the windows that reach the threshold joined into stretches.
#pragma once
#include <vector>

#include "audio/arrays.h"

namespace music {

struct Tramo {
    double ini = 0;   // seconds from the first sample passed
    double fin = 0;
    double prob = 0;  // the largest window probability in the stretch (2 decimals)
};

// One window's rating (start, end in seconds, probability to 2 decimals).
struct Ventana {
    double ini = 0, fin = 0, prob = 0;
};

// Stretches of music in x (rate sr), in time order: windows of `ventana` seconds every half
// window, music when the rating is at least `umbral`, the window holds notes (stable spectral
// peaks: noise, chatter and applause have none) and its level is neither far below the clip's
// loudest music nor at the clip's floor. Overlapping music windows join into one stretch, except
// where the music dips between two sides of another tempo or key: two pieces, whose stretches
// then meet at the dip. Throws std::invalid_argument when the window is shorter than two
// envelope frames, and the tempo's error for a window too short to hold a tempo.
std::vector<Tramo> tramos_musica(const audio::Samples& x, double sr, double ventana = 8.0, double umbral = 0.7);

// The joining step alone: windows in order, a kept window extends the last stretch when it
// starts at or before that stretch's end, else starts a new one.
std::vector<Tramo> unir_ventanas(const std::vector<Ventana>& ventanas, double umbral);

}  // namespace music
