/*
 * Keeps a tensor's shape and its flat data in agreement. The constructors taking a shape,
 * sin_iniciar and both reshapes go through element_count, which rejects negative and overflowing
 * sizes before storage is sized or a shape accepted. An empty shape counts as one element, while a
 * default-made Tensor holds no data.
 */
#include "ai/tensor.h"

#include <limits>
#include <stdexcept>
#include <utility>

namespace ai {

int64_t element_count(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t d : shape) {
        if (d < 0) throw std::invalid_argument("tamaño negativo en " + shape_text(shape));
        // Divides before multiplying, because a signed overflow could not be detected afterwards;
        // a zero size is exempt since it cannot be a divisor.
        if (d != 0 && n > std::numeric_limits<int64_t>::max() / d)
            throw std::invalid_argument("forma demasiado grande " + shape_text(shape));
        n *= d;
    }
    return n;
}

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

// Reads the member shape, not s, which has already been moved from; this relies on shape being
// declared before data.
Tensor::Tensor(std::vector<int64_t> s, float fill)
    : shape(std::move(s)), data(static_cast<size_t>(element_count(shape)), fill) {}

Tensor::Tensor(std::vector<int64_t> s, Datos values) : shape(std::move(s)), data(std::move(values)) {
    if (element_count(shape) != static_cast<int64_t>(data.size()))
        throw std::invalid_argument("los datos no llenan la forma " + shape_text(shape));
}

Tensor::Tensor(std::vector<int64_t> s, const std::vector<float>& values)
    : Tensor(std::move(s), Datos(values.begin(), values.end())) {}

Tensor Tensor::sin_iniciar(std::vector<int64_t> s) {
    Tensor t;
    // The count must be taken before s is moved into the shape.
    t.data.resize(static_cast<size_t>(element_count(s)));
    t.shape = std::move(s);
    return t;
}

int64_t Tensor::size(int i) const {
    int n = dim();
    // For three dimensions, -1 becomes 2 and -4 becomes -1, which is rejected.
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw std::out_of_range("dimensión fuera de la forma " + shape_text(shape));
    return shape[static_cast<size_t>(i)];
}

static std::vector<int64_t> infer_shape(std::vector<int64_t> s, int64_t total) {
    int64_t known = 1;
    int unknown = -1;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == -1) {
            if (unknown >= 0) throw std::invalid_argument("más de un -1 en " + shape_text(s));
            unknown = static_cast<int>(i);
        } else {
            known *= s[i];
        }
    }
    if (unknown >= 0) {
        // For 24 elements, {2, -1, 4} has known = 8 and the gap becomes 3. A known product of 0
        // would divide by zero and leaves the gap undetermined.
        if (known == 0 || total % known) throw std::invalid_argument("forma imposible " + shape_text(s));
        s[static_cast<size_t>(unknown)] = total / known;
    }
    if (element_count(s) != total) throw std::invalid_argument("forma imposible " + shape_text(s));
    return s;
}

Tensor Tensor::reshaped(std::vector<int64_t> s) const& {
    Tensor t;
    t.shape = infer_shape(std::move(s), numel());
    t.data = data;
    return t;
}

Tensor Tensor::reshaped(std::vector<int64_t> s) && {
    // Reuses the buffer of an expiring tensor instead of copying it. If infer_shape throws, the
    // old shape is still in place.
    shape = infer_shape(std::move(s), numel());
    return std::move(*this);
}

}  // namespace ai
