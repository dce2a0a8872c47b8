// Beat This, the published neural beat and downbeat tracker, on the AI engine: its log-mel front end,
// the network, chunked inference over a whole song, its minimal peak picking, and the entry points
// of the tempo tool and of the worker's "tempo" operation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/safetensors.h"
#include "ai/tensor.h"
#include "base/json.h"

namespace ai {

// Rate (Hz) the tracker listens at, and its frames per second (hop 441).
inline constexpr int BT_SR = 22050;
inline constexpr int BT_FPS = 50;
inline constexpr int64_t BT_TROZO = 1500;  // frames per excerpt given to the network
inline constexpr int64_t BT_BORDE = 6;     // frames dropped at each side of an excerpt's prediction
// The converted "final0" checkpoint in the model folder: weights and hyperparameters.
inline constexpr std::string_view BT_PESOS = "beat_this_final0.safetensors";
inline constexpr std::string_view BT_CONFIG = "beat_this_final0.json";

// The network's hyperparameters, as the checkpoint names them.
struct ConfigBeatThis {
    int64_t spect_dim = 128, transformer_dim = 512, ff_mult = 4, n_layers = 6, head_dim = 32, stem_dim = 32;
    bool sum_head = true, partial_transformers = true;
    // Reads the keys present in j (others keep the published values). Throws std::runtime_error for
    // sizes that do not fit together (a dimension not divisible by the head size, a non-positive one).
    static ConfigBeatThis de_json(const base::json& j);
};

// The front end: 128 log-mel bands per frame, [frames, 128], frames = 1 + n / 441, of n mono samples
// at 22050 Hz (centred periodic-Hann STFT of 1024 with reflection, magnitude / 32, Slaney mel bands
// 30-11000 Hz without area norm, log1p(1000 x)). Fewer than 513 samples give no frame.
Tensor espectro_beat_this(const float* x, size_t n);

// The network with its weights (strict by name: every tensor used, none missing).
class RedBeatThis {
public:
    // Throws std::out_of_range / std::runtime_error as CargaEstricta does.
    RedBeatThis(Pesos pesos, const ConfigBeatThis& c);
    ~RedBeatThis();
    RedBeatThis(const RedBeatThis&) = delete;
    RedBeatThis& operator=(const RedBeatThis&) = delete;
    // Logits of one excerpt [T, spect_dim] -> (beat [T], downbeat [T]); beat includes the downbeat
    // logit when the head sums them.
    std::pair<std::vector<float>, std::vector<float>> trozo(const Tensor& espectro) const;
    // Logits of a whole song [frames, spect_dim]: excerpts of BT_TROZO frames overlapping by BT_BORDE,
    // the last moved to end at the song's end, the earlier excerpt's frames kept where they overlap.
    std::pair<std::vector<float>, std::vector<float>> logits(const Tensor& espectro) const;
    const ConfigBeatThis& config() const;

private:
    struct Datos;
    std::unique_ptr<Datos> d_;
};

// The published minimal post-processing of frame logits: a frame is a peak when it is the maximum
// over +/-3 frames and above 0; neighbouring peaks (at most a frame from the running mean) merge
// into their mean; time = frame / 50; each downbeat moves to the nearest beat (the first on ties)
// and repeated downbeats collapse (sorted). No beats: every downbeat is dropped as well.
std::pair<std::vector<double>, std::vector<double>> picos_beat_this(const std::vector<float>& beat,
                                                                    const std::vector<float>& downbeat);

// Builds the tracker from the model folder's BT_PESOS and BT_CONFIG on `disp`. The engine runs on
// the processor only: any other device throws std::runtime_error. Throws std::runtime_error
// "no se encuentra el modelo de ritmo (<path>)" when the weights are missing, and the reader's
// errors for a broken file.
std::shared_ptr<RedBeatThis> cargar_beat_this(const std::string& carpeta_modelos, const std::string& disp);

// Beats and downbeats (seconds from the first sample) of mono samples at sr Hz (resampled to
// 22050 when different). Loads the tracker once per process into _MODELO "beat" (threads = processor
// count, the device from dispositivo(), again on "cpu" when that build fails) and runs it under
// _IA_LOCK. Throws the loading errors.
std::pair<std::vector<double>, std::vector<double>> tempo_ia(const std::vector<float>& x, double sr);

// Decodes src's first audio track at 22050 Hz mono into carpeta/"<pid>_tempo_ia.f32" (carpeta created
// when missing), runs tempo_ia and deletes the work file in every outcome. Returns
// {"beats": [...], "downbeats": [...]}. Decoder errors (e.g. "el archivo no tiene audio") pass on.
base::json tempo_ia_ruta(const std::string& src, const std::string& carpeta);

// The worker's "tempo" operation: tempo_ia_ruta on the request's "src" and "carpeta"; no progress.
// Throws std::invalid_argument "la petición no dice qué carpeta usar" without a "carpeta".
base::json operacion_tempo(const base::json& peticion);

}  // namespace ai
