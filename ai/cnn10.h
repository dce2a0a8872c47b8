// The speech model: the PANNs CNN10 audio-tagging network on the AI engine (layers defined here,
// weights from a safetensors file fetched once into the model cache).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ai/modelo.h"
#include "ai/modelos_ia.h"
#include "ai/safetensors.h"
#include "ai/tensor.h"

namespace base { class Event; }

namespace ai {


// One convolution block: two 3x3 convolutions without bias, each followed by batch norm and ReLU,
// then 2x2 average pooling. x [B, i, H, M] -> [B, o, H/2, M/2].
class Blk {
public:
    // Takes "<prefix>.conv1.weight", ".conv2.weight" and the four vectors of ".bn1" and ".bn2".
    Blk(CargaEstricta& carga, const std::string& prefix, int64_t i, int64_t o);
    Tensor forward(const Tensor& x) const;

private:
    // Each convolution with its batch normalisation folded in: weights scaled per output channel by
    // gamma / sqrt(var + eps), bias beta - mean * that scale; ReLU on the output as it is written.
    Tensor w1_, c1_, w2_, c2_;
};

class Cnn10 : public ModeloHabla {
public:
    // Strict loading of tensors already under the network's names (see renombrar_habla): every
    // tensor with its shape, nothing left over. Throws std::out_of_range / std::runtime_error naming it.
    explicit Cnn10(Pesos pesos);
    // wav [B, T] at 32000 Hz, T >= 513 -> [B, 527] probabilities.
    Tensor forward(const Tensor& wav) const override;
    // Log-mel energies before bn0: [B, T/320 + 1, 64] in dB, floor -100.
    Tensor logmel(const Tensor& wav) const;
    // The map after the fourth block: [B, 512, T', M'].
    Tensor mapa(const Tensor& wav) const;

private:
    Tensor bn0_m_, bn0_v_, bn0_g_, bn0_b_;
    std::vector<Blk> bloques_;
    Tensor fc1_w_, fc1_b_, fc_w_, fc_b_, melW_, cr_, ci_;
};

// Every tensor of the network by name with its shape.
std::vector<std::pair<std::string, std::vector<int64_t>>> parametros_cnn10();
// The file's tensors under the network's names: "backbone." removed, step counters dropped, the
// front end's three names translated.
Pesos renombrar_habla(Pesos pesos);
// Seeded random weights (a windowed Fourier basis and a mel-like filterbank in the front end) for
// tests and benchmarks.
Pesos pesos_aleatorios_cnn10(uint32_t semilla);
// The weights file in the model cache: <cache>/hub/checkpoints/panns_cnn10.safetensors (a file of
// fewer than HABLA_MIN_BYTES counts as incomplete and is fetched again).
std::filesystem::path ruta_pesos_habla();
// Fetches the speech weights from habla_url() into `destino` through destino + ".parcial" (announced
// to the caller inside the worker), without a header of ours. The stall limit and cancel end it
// (audio::Cancelado); every failure removes the partial file and names its cause.
void descargar_pesos_habla(const std::filesystem::path& destino, const base::Event* cancel = nullptr);

}  // namespace ai
