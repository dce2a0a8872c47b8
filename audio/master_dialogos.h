// Film mastering's dialogue treatment: the AI analysis of where people speak, the voice
// levelling, clarity and music-ducking curves per 0.1-s frame, and the mixing pass that applies
// them block by block (or copies the film when there is no voice stem).
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/blocks.h"
#include "audio/raw.h"
#include "base/json.h"

namespace base { class Event; }

namespace audio {

using base::json;

// Progress of the mastering job: fraction 0-1 and message.
using ProgresoMaster = std::function<void(double, const std::string&)>;

constexpr double HOP_S = 0.1;
constexpr double VOZ_SOBRE_MUSICA_DB = 6.0;
constexpr double BAJADA_MAX_DB = 6.0;
constexpr double IGUALAR_MAX_DB = 4.0;
constexpr double UMBRAL_HABLA = 0.55;

// The AI services the job uses: whether AI operations can run, and the film dialogue analysis
// (film, folder for its stems, progress, cancel) answering {"voces", "musica", "habla"}.
struct ServiciosIA {
    std::function<bool()> disponible;
    std::function<json(const std::string& src, const std::string& carpeta, const ProgresoMaster& p,
                       const base::Event* cancel)>
        pelicula;
};

// The per-frame curves the mixing pass applies, and the speech mask they came from.
struct CurvasDialogo {
    std::vector<double> gv_db, gm_db, wq;
    std::vector<bool> habla;
};

// The result of the dialogue analysis: whether a voice stem was prepared, the stem (exactly n
// frames) and the curves (all zero when nothing is treated).
struct Dialogo {
    bool hay_voz = false;
    std::unique_ptr<Raw> V;
    CurvasDialogo curvas;
};

// Speech probability per frame: hs (one value per second, placed at j + 0.5 s) interpolated at
// k * hop for k < nf, ends held; zeros when hs is empty.
std::vector<double> prob_tramas(const std::vector<double>& hs, double hop, size_t nf);

// The curves from speech probabilities ph and voice-band levels Ev (voice) and Em (rest), all
// nf values: the speech mask, the levelling, ducking and clarity curves, the notices appended to
// avisos and the report keys set in informe (both only with at least 4 s of speech).
CurvasDialogo curvas_dialogo(const std::vector<double>& ph, const std::vector<double>& Ev,
                             const std::vector<double>& Em, double hop, json& avisos, json& informe);

// The dialogue analysis of the job: runs the AI analysis into sep_dir, prepares the voice stem
// in rawV and computes the curves. Progress 0.03-0.6. Errors of the analysis and decoding pass
// unchanged; Cancelado on cancel.
Dialogo analizar_dialogos(const ServiciosIA& ia, const std::string& src, const std::string& sep_dir, const Raw& X,
                          double sr, size_t n, const std::string& rawV, const ProgresoMaster& p,
                          const base::Event* cancel, json& avisos, json& informe);

// Writes every block's kept rows of the mixed sound into Y: voice x gv + (film - voice) x gm
// with the clarity EQ blended by wq, or the film itself without a voice stem. Progress
// "Mezclando… %d %%" from 0.62 to 0.74; Cancelado before a block when cancel is set.
void mezclar(const Raw& X, const Dialogo& d, double sr, const Raw& Y, const std::vector<Bloque>& bl,
             const ProgresoMaster& p, const base::Event* cancel);

}  // namespace audio
