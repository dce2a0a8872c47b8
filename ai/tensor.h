// Float32 tensors of the AI engine: a shape and row-major data (the last index varies fastest).
// Every layer of the engine takes and gives these; nothing here knows about oneDNN.
#pragma once
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace ai {

// Storage of tensor data: 64-byte aligned (a whole cache line and AVX-512 vector at the start), and
// elements made without a value when none is given (`resize(n)`, `Datos(n)`): our own kernels write
// their outputs whole, and zeroing them first would cost a pass over memory on one thread (outputs
// oneDNN writes are zeroed on the engine's threads: its kernels may read them). Unset elements
// may hold any bits, NaNs too: give the value (`resize(n, 0.0f)`) where zeros are meant.
template <class T>
struct SinIniciar {
    using value_type = T;
    static constexpr std::align_val_t kAlineacion{64};
    SinIniciar() noexcept = default;
    template <class U>
    SinIniciar(const SinIniciar<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlineacion)); }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p, kAlineacion); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    template <class U>
    bool operator==(const SinIniciar<U>&) const noexcept {
        return true;
    }
};
using Datos = std::vector<float, SinIniciar<float>>;

struct Tensor {
    std::vector<int64_t> shape;
    Datos data;

    Tensor() = default;
    // A tensor of the given shape filled with `fill`; throws std::invalid_argument for a negative size.
    explicit Tensor(std::vector<int64_t> s, float fill = 0.0f);
    Tensor(std::vector<int64_t> s, const std::vector<float>& values);  // throws when the sizes differ
    Tensor(std::vector<int64_t> s, Datos values);
    // A tensor of the given shape whose elements hold no set value, for outputs written whole.
    static Tensor sin_iniciar(std::vector<int64_t> s);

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
