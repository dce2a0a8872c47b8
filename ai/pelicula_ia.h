// Film dialogue analysis: where a film's people speak (not sing), judged on the whole mix first
// and, when there is dialogue, confirmed on the separated voice.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "ai/externo.h"
#include "base/json.h"

namespace base { class Event; }

namespace ai {

// Per-second speech (H) and singing (C) probabilities.
struct HablaCanto {
    std::vector<double> H, C;
};

// The dialogue record of src: without dialogue (fewer than min_s seconds whose mix value
// clip(Hm - 0.5 Cm) is above umbral) {"voces": null, "musica": null, "habla": those values,
// "sin_dialogos": true}; otherwise separar_voces's report into carpeta plus "habla", the
// per-second speech values confirmed on the voice. Handed to the AI worker ("pelicula") when the
// model runtime is not in this process and an add-on is installed. Errors pass on.
json analizar_pelicula_ia(const std::string& src, const std::string& carpeta, const Progreso& progreso = nullptr,
                          const base::Event* cancel = nullptr, double umbral = 0.55, int min_s = 4);

// The mix's probabilities: src decoded mono at 32 kHz into tmp_dir/"<pid>_hab.f32" (deleted in
// every outcome) and scanned per second.
HablaCanto _habla_mezcla(const std::string& src, const std::string& tmp_dir, const base::Event* cancel = nullptr,
                         const Progreso& progreso = nullptr);
// The voice's probabilities: a 24-bit WAV of ch channels (the mean of its channels) per second.
HablaCanto _habla_voz(const std::string& wav_voces, int ch, const base::Event* cancel = nullptr,
                      const Progreso& progreso = nullptr);
// clip(min(Hm, Hv + 0.2) - 0.5 max(Cm, Cv), 0, 1) over the shorter of the two lengths.
std::vector<double> _combinar_habla(const std::vector<double>& Hm, const std::vector<double>& Cm,
                                    const std::vector<double>& Hv, const std::vector<double>& Cv);
// The per-second speech values of a recording whose voice is already separated (tmp_dir must exist).
std::vector<double> habla_por_segundo(const std::string& src, const std::string& wav_voces, int ch,
                                      const std::string& tmp_dir, const base::Event* cancel = nullptr,
                                      const Progreso& progreso = nullptr);

}  // namespace ai
