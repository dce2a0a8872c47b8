// The voice and music separation job: one recording into a voice WAV and a music WAV (the mix
// minus the voice) at 44100 Hz, chunk by chunk through the separation model, with speech gating.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ai/externo.h"
#include "audio/decode.h"
#include "base/json.h"

namespace base { class Event; }

namespace ai {

// Separates src into "<stem> - voces Brisvane.wav" and "<stem> - música Brisvane.wav" (free names
// that are none of originales nor src) in carpeta (created when missing): 24-bit, 44100 Hz, one
// channel for a mono source and two otherwise, the decoded length; voice + music = mix. With
// solo_habla the voice keeps only speech. Chunks of trozo_s seconds joined by a cross-fade over
// solape_s. Handed whole to the AI worker when the model runtime is not in this process and an
// add-on is installed. Returns the report record {origen, voces, musica, nombre_voces,
// nombre_musica, segundos, tiempo_s, rate, canales, dispositivo}. Throws base::InvalidInput for
// too little disk space or a result too large for a WAV file, audio::Cancelado on cancel, and
// what decoding or the model throw; leaves no result, partial or working file behind then.
json separar_voces(const std::string& src, const std::string& carpeta, const std::vector<std::string>& originales = {},
                   const Progreso& progreso = nullptr, const base::Event* cancel = nullptr, double trozo_s = 60.0,
                   double solape_s = 2.0, bool solo_habla = true);

// Tests only: the free space of the disk holding a folder, and the decoder the job uses
// (empty functions: the real ones).
struct PruebasSeparacion {
    std::function<int64_t(const std::string& carpeta)> espacio_libre;
    std::function<audio::Decodificado(const std::string& src, const std::string& raw, int rate, int canales,
                                      const base::Event* cancel)>
        decodificar;
};
void _fijar_pruebas_separacion(PruebasSeparacion p);

}  // namespace ai
