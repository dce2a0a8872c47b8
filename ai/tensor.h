// Float32 tensors of the AI engine: a shape and row-major data (the last index varies fastest).
// Every layer of the engine takes and gives these; nothing here knows about oneDNN.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ai {

struct Tensor {
    std::vector<int64_t> shape;
    std::vector<float> data;

    Tensor() = default;
    // A tensor of the given shape filled with `fill`; throws std::invalid_argument for a negative size.
    explicit Tensor(std::vector<int64_t> s, float fill = 0.0f);
    Tensor(std::vector<int64_t> s, std::vector<float> values);  // throws when the sizes differ

    int dim() const { return static_cast<int>(shape.size()); }
    int64_t numel() const { return static_cast<int64_t>(data.size()); }
    // Size of dimension i; a negative i counts from the end. Throws std::out_of_range.
    int64_t size(int i) const;
    float* ptr() { return data.data(); }
    const float* ptr() const { return data.data(); }
    // The same data under another shape of the same element count (one -1 is inferred).
    Tensor reshaped(std::vector<int64_t> s) const&;
    Tensor reshaped(std::vector<int64_t> s) &&;
};

// Element count of a shape; throws std::invalid_argument on a negative size or an overflow.
int64_t element_count(const std::vector<int64_t>& shape);
// "[2, 3, 4]", for error messages.
std::string shape_text(const std::vector<int64_t>& shape);

}  // namespace ai
