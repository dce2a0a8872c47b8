// Hybrid Transformer Demucs (v4) on the AI engine: the network with its published layer names, the
// model files of the model cache, and Demucs's way of applying it to long signals.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai/modelo.h"
#include "ai/safetensors.h"
#include "ai/tensor.h"
#include "base/json.h"

namespace ai {

// The network's settings, under Demucs's own names (the model file's JSON record). Only the
// complex-as-channels form with a sinusoidal-embedding transformer is built.
struct ConfigHTDemucs {
    std::vector<std::string> sources{"drums", "bass", "other", "vocals"};
    int64_t audio_channels = 2, channels = 48, growth = 2, nfft = 4096, depth = 4;
    bool rewrite = true;
    double freq_emb = 0.2, emb_scale = 10.0;
    int64_t kernel_size = 8, stride = 4, time_stride = 2, context = 1, context_enc = 0;
    int64_t norm_starts = 4, norm_groups = 4;
    int64_t dconv_mode = 1, dconv_depth = 2, dconv_comp = 8;
    int64_t bottom_channels = 0;
    int64_t t_layers = 5, t_heads = 8;
    double t_hidden_scale = 4.0, t_max_period = 10000.0, t_weight_pos_embed = 1.0;
    bool t_norm_in = true, t_norm_out = true, t_layer_scale = true, t_gelu = true, t_cross_first = false;
    int64_t samplerate = 44100;
    int64_t segment_length = 441000;  // samples of the training segment: int(segment x samplerate)
    bool use_train_segment = true;
};

// The settings of a model file's JSON record; a missing key keeps Demucs's default. Throws
// std::runtime_error naming a setting this build does not carry (Wiener filtering, band splitting,
// sparse or non-sinusoidal attention, ...).
ConfigHTDemucs config_de_json(const base::json& j);
// The settings of the published vocals member of the fine-tuned HTDemucs ("04573f0d").
ConfigHTDemucs config_voces();

// The JSON record of the settings (what config_de_json reads back).
base::json config_a_json(const ConfigHTDemucs& c);

// Every tensor the network takes, by published name, with its shape, in construction order.
std::vector<std::pair<std::string, std::vector<int64_t>>> parametros_htdemucs(const ConfigHTDemucs& c);

// Seeded random weights of the right names and shapes, scaled so that every branch counts (tests and
// benchmarks of the network without its published weights).
Pesos pesos_aleatorios(const ConfigHTDemucs& c, uint32_t semilla);

class HTDemucs : public ModeloSeparacion {
public:
    // Loads the weights strictly: each tensor named by parametros_htdemucs with its shape, nothing
    // left over. Throws std::out_of_range / std::runtime_error naming the faulty tensor.
    HTDemucs(ConfigHTDemucs c, Pesos pesos);

    const std::vector<std::string>& sources() const override { return c_.sources; }
    int samplerate() const override { return static_cast<int>(c_.samplerate); }
    const ConfigHTDemucs& config() const { return c_; }
    // The engine computes on the processor only: any other device throws std::runtime_error.
    void to(const std::string& device) override;
    // Demucs's apply_model; the shift offsets come from a generator seeded with `semilla` on every call,
    // so equal inputs give equal outputs.
    Tensor apply_model(const Tensor& mix, int shifts, double overlap, bool split, const std::string& device) override;
    // The same with the shift offsets given (one average term per offset, each in 0..samplerate/2).
    Tensor aplicar(const Tensor& mix, const std::vector<int64_t>& desplazamientos, double overlap, bool split) const;
    // The network on mix [B, audio_channels, n], n at most segment_length (shorter input is padded
    // with zeros behind and the output cut back): [B, sources, audio_channels, n].
    Tensor forward(const Tensor& mix) const;

    uint32_t semilla = 0;
    struct Impl;  // the loaded layers

private:
    ConfigHTDemucs c_;
    std::shared_ptr<const Impl> p_;
};

// The offsets of `shifts` shifts in 0..max_shift drawn from a generator seeded with `semilla`.
std::vector<int64_t> desplazamientos(int shifts, int64_t max_shift, uint32_t semilla);

// Loads the model `nombre` from `carpeta` (the model cache's "demucs" folder when empty):
// <nombre>.json (settings) and <nombre>.safetensors (weights). Throws std::runtime_error
// "no se encuentra el modelo de separación «<nombre>»" when either file is missing, or the error of
// reading or loading them.
std::shared_ptr<HTDemucs> get_model(const std::string& nombre, const std::filesystem::path& carpeta = {});

}  // namespace ai
