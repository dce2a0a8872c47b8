// Reader of weight files in the safetensors layout (8-byte header length, JSON header, raw data),
// and the strict by-name loading that the engine's networks use on what it returns.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ai/tensor.h"

namespace ai {

enum class TipoDato { F32, I64, F16 };

// One tensor as stored: its element type, shape and a copy of its values (only the vector of its
// type is filled; F16 values stay as their 16-bit patterns).
struct Arreglo {
    TipoDato tipo = TipoDato::F32;
    std::vector<int64_t> shape;
    std::vector<float> f32;
    std::vector<int64_t> i64;
    std::vector<uint16_t> f16;
};

// Tensors in the order their names stand in the header.
using Pesos = std::vector<std::pair<std::string, Arreglo>>;

// Reads every tensor of the file at `path` ("__metadata__" skipped). Throws std::out_of_range for an
// unknown "dtype" or a missing key (naming it), std::runtime_error for a malformed header, offsets or
// sizes, and std::system_error when the file cannot be read. One read per tensor, no mapping.
Pesos _safetensors(const std::string& path);

// Half precision (IEEE 754 binary16 bits) to float, exactly.
float half_a_float(uint16_t h);
// The array as float32 (F16 widened, I64 converted); shape kept.
Tensor a_tensor(const Arreglo& a);

// Strict loading by name: every parameter a network asks for must exist with the shape it expects,
// and every tensor of the file must be asked for.
class CargaEstricta {
public:
    explicit CargaEstricta(Pesos pesos);
    // The tensor `nombre` as float32; throws std::out_of_range when absent, std::runtime_error when its
    // shape differs from `forma` (an empty `forma` accepts any shape).
    Tensor tomar(const std::string& nombre, const std::vector<int64_t>& forma = {});
    // Throws std::runtime_error naming the first tensor never taken.
    void terminar() const;
private:
    Pesos pesos_;
    std::vector<bool> usados_;
};

}  // namespace ai
