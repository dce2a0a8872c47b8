// Film mastering: from an exported film, a mastered 24-bit stereo WAV (dialogue evened out with
// the AI add-on, an optional gentle EQ towards a reference, brought to a loudness target under
// a limiter) and a copy of the film with that sound and its picture copied unchanged.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio/master_dialogos.h"
#include "base/json.h"

namespace base { class Event; }

namespace audio {

constexpr double TECHO_DB = -1.0;

// Loudness targets of the mastering job in LUFS ("redes" -14, "web" -16, "tv" -23); any other
// name means -14.
double objetivo_master(const std::string& objetivo);
// Whether a name is a key of the mastering targets.
bool es_objetivo_master(const std::string& objetivo);

// The job. src: the exported film; carpeta: output folder (created). ia: whether AI operations
// can run (none: ask servicios.disponible). Returns the report record (origen, video,
// nombre_video, audio, nombre_audio, segundos, loudness figures, objetivo, objetivo_lufs,
// dialogos, referencia, avisos, tiempo_s, then the dialogue keys and referencia_curva).
// Throws base::InvalidInput "ese archivo no tiene sonido", "el sonido dura menos de dos
// segundos", "no hay espacio en el disco (hacen falta %.1f GB libres)"; Cancelado on cancel;
// errors of decoding, the AI worker and the film writer unchanged. Working files live in
// carpeta/.brisvane_tmp and are removed in every outcome; the WAV stays when only the film
// step fails.
json masterizar_pelicula(const std::string& src, const std::string& carpeta, const std::string& objetivo = "redes",
                         bool dialogos = true, const std::optional<std::string>& referencia = std::nullopt,
                         const std::vector<std::string>& originales = {}, const ProgresoMaster& progreso = nullptr,
                         const base::Event* cancel = nullptr, std::optional<bool> ia = std::nullopt,
                         const ServiciosIA& servicios = {});

// Equalises Y in place by the curve, block by block over bl (eq_curva on each read window),
// every block from the sound as it was before the call, so no block shows a seam. Throws
// Cancelado before a block when cancel is set.
void eq_referencia_bloques(const Raw& Y, const std::vector<Bloque>& bl, double sr, const std::vector<double>& centros,
                           const std::vector<double>& db, const base::Event* cancel = nullptr);

// Test hook: the free space the disk check sees for a folder (null: the real free space).
void usar_espacio_libre(std::function<int64_t(const std::string&)> f);

}  // namespace audio
