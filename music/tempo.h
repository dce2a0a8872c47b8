// Beats and bars of a song (the classic detector over the music analysis, or the AI tracker),
// the marker lists built from them, and the tempo-marker job that writes a song's timelines
// with a marker on every beat or bar and, on request, a copy with a click on every beat.
#pragma once
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/types.h"
#include "exporter/markers.h"
#include "music/senal.h"

namespace base { class Event; }

namespace music {

using base::json;

// The rate the AI path decodes at.
inline constexpr int SR_IA = 22050;

// The song's first audio track as mono float32 at sr through tmp/"<pid>_tempo.f32", deleted in
// every outcome. Returns (samples, the decoder's rate). Decoder errors and audio::Cancelado pass.
std::pair<std::vector<float>, int> leer_mono(const std::string& ruta, int sr, const std::string& tmp,
                                             const base::Event* cancel = nullptr);

struct Deteccion {
    std::vector<double> beats;
    std::vector<double> downbeats;  // first beat of every bar
    double bpm = 0;
};

// The classic detector on a mono signal x at rate sr: tempo and beats of the music analysis
// (without the beats over silence at either end, each placed within its frame where its note
// starts; at twice that tempo, up to 190 BPM, when the envelope halfway between the beats is at
// least 0.7 of its strength on them), a bar of 4 beats whose "1" is where the bass (30-150 Hz)
// attacks hardest and the chords change. Under 8 beats every 4th beat from the first. Throws the
// analysis's errors (a signal too short for a tempo).
Deteccion detectar_basico(const std::vector<float>& x, double sr);

// The same detection of the song at ruta, decoded as leer_mono() decodes it (22050 Hz mono, work
// file tmp/"<pid>_tempo.f32", deleted in every outcome) and read from the work file in blocks,
// twice, so that memory does not grow with the song's length beyond a few values per frame.
// Throws as leer_mono() and detectar_basico().
Deteccion detectar_basico_archivo(const std::string& ruta, const std::string& tmp, const base::Event* cancel = nullptr);

// The bar phase 0-3: the k whose beats k, k + 4, ... have the largest mean bass attack g plus
// 0.3 x mean envelope env at their frames idx; the smallest k among equals. idx holds at least
// 4 frames, each below the sizes of g and env.
size_t fase_de_compas(const std::vector<double>& g, const std::vector<double>& env, const std::vector<size_t>& idx);

// The same phase with the harmony as a second cue: each phase scores its strength above over the
// largest strength, plus its mean harmonic change (`armonia`, one value per beat of idx) above the
// smallest phase's, over the largest phase's. Kicks on 1 and 3 alike leave the "1" to the chord
// changes; a song without chord changes keeps the bass's choice.
size_t fase_de_compas(const std::vector<double>& g, const std::vector<double>& env, const std::vector<size_t>& idx,
                      const std::vector<double>& armonia);

// Harmonic change at every beat frame idx[i] (ascending): 1 - cosine similarity of the mean
// chroma (pitch classes of the bins from 100 to 2000 Hz, log-compressed) over the two beats before
// and over the two beats after; 0 for the first two and last two beats.
std::vector<double> cambio_armonico(const Magnitudes& M, const std::vector<double>& f, const std::vector<size_t>& idx);

// 60 / the median interval of the beats; 0.0 for fewer than 2 beats.
double bpm_local(const std::vector<double>& beats);

// The tempo job's figures of a beat list (at least 2 beats), unrounded: bpm_local, the spread of
// the local tempi (90th less 10th percentile of 60 / each interval; 0.0 with 10 intervals or
// fewer) and whether it exceeds 6 BPM.
struct CifrasTempo {
    double bpm = 0;
    double variacion = 0;
    bool variable = false;
};
CifrasTempo cifras_tempo(const std::vector<double>& beats);

// Markers (seconds, name, "") for cada "tiempos" (every beat, "1 · compás %d" on each bar's
// first), "compases" (every bar) or "compases2" (every second bar); other texts as "tiempos".
exporter::Markers marcadores(const std::vector<double>& beats, const std::vector<double>& downbeats,
                             const std::string& cada = "tiempos");

// Copy of the song at dst: 24-bit stereo WAV at the decoded rate (44100), the song at 0.8 with a
// 30-ms click on every beat (1600 Hz at 0.5 on a bar's first beat, else 1000 Hz at 0.35), written
// in 30-s blocks through dst + ".parcial". Working raw file tmp/"<pid>_claq.f32", deleted in every
// outcome. Returns dst; a song that stops early gets its click track as far as it goes and, when
// aviso is given, the decoder's notice there. Throws the decoder's and writer's errors and
// audio::Cancelado (no file at dst, no partial file then).
std::string claqueta(const std::string& ruta, const std::vector<double>& beats, const std::vector<double>& downbeats,
                     const std::string& dst, const std::string& tmp, const base::Event* cancel = nullptr,
                     std::string* aviso = nullptr);

// The one-song timeline input: clip 0 at 0.0 of the probed song, group "Canción".
engine::SyncResult job_cancion(const std::string& ruta, const std::optional<engine::ProbeInfo>& info);

// A new file name in carpeta: "<stem> - <suf><ext>", else "<stem> - <suf> <k><ext>" (k = 2, 3...)
// while the name exists or its absolute form is in originales.
std::string nombre(const std::string& carpeta, const std::string& stem, const std::string& suf, const std::string& ext,
                   const std::set<std::string>& originales);

using ProgresoTempo = std::function<void(double, const std::string&)>;

// Beats and bars of the song at ruta into carpeta: "<stem> - tempo Brisvane.xml" and ".fcpxml"
// (sequence "<stem> (tempo)", a marker per beat or bar as cada says, at fps) and, with
// con_claqueta, "<stem> - con claqueta Brisvane.wav". usar_ia: none asks ia_tempo_disponible().
// Returns the report {origen, nombre, xml, nombre_xml, fcpxml, nombre_fcpxml, claqueta,
// nombre_claqueta, bpm, tempo_variable, variacion_bpm, tiempos, compases, marcadores, metodo,
// segundos, tiempo_s}, and avisos ({t, texto}) when the song stops early. Throws base::InvalidInput "ese archivo no tiene sonido" (nothing made) and
// "no he encontrado un ritmo claro en esta canción" (no file written), audio::Cancelado, and the
// steps' errors. The hidden folder ".brisvane_tmp" is removed at the end when empty.
json marcar_cancion(const std::string& ruta, const std::string& carpeta, const std::string& cada = "tiempos",
                    const std::string& fps = "auto", bool con_claqueta = true, const ProgresoTempo& progreso = nullptr,
                    const base::Event* cancel = nullptr, std::optional<bool> usar_ia = std::nullopt);

}  // namespace music
