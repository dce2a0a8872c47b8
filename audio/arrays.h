// Sample arrays of the audio layer: float32 audio in memory, shaped (frames,) or
// (frames, channels), and the lazy sample array that stands in for audio too long for memory.
#pragma once
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace audio {

// A row range with Python's slice rules: a missing start is 0, a missing stop the length,
// negative values count from the end, both are clipped to 0 ... length; a range that runs
// backwards is empty. (Steps are not modelled: a step never changes which rows are read.)
struct Slice {
    std::optional<long> start;
    std::optional<long> stop;
};
inline Slice all_rows() { return Slice{}; }
inline Slice rows(long a, long b) { return Slice{a, b}; }
// Clips s against a length n: [first, second) with first <= second.
std::pair<size_t, size_t> clip_slice(const Slice& s, size_t n);

// Audio in memory: float32 samples frame after frame, channels interleaved. A one-dimensional
// array (one_d) holds a single channel with shape (frames,).
struct Samples {
    std::vector<float> data;
    size_t frames = 0;
    int channels = 1;
    bool one_d = false;

    // Shape (v.size(),).
    static Samples mono(std::vector<float> v);
    // Shape (v.size() / ch, ch); throws std::invalid_argument when ch < 1 or v does not hold
    // whole frames.
    static Samples interleaved(std::vector<float> v, int ch);
    // Zero-filled (frames, ch), or (frames,) with one_d.
    static Samples zeros(size_t frames, int ch, bool one_d = false);

    size_t size() const { return frames; }
    int ndim() const { return one_d ? 1 : 2; }
    float at(size_t i, int c) const { return data[i * static_cast<size_t>(channels) + c]; }
    float& at(size_t i, int c) { return data[i * static_cast<size_t>(channels) + c]; }
    // Channel c as a one-dimensional array; c may count from the end (-1 is the last);
    // throws std::out_of_range for a channel the count does not allow.
    std::vector<float> channel(int c) const;
    // Sets channel c from v (v.size() must equal frames; throws std::invalid_argument).
    void set_channel(int c, const std::vector<float>& v);
    // Rows [a, b) clipped by the slice rules, as a new array of the same dimensionality.
    Samples slice(const Slice& s) const;
};

// The (frames, channels) view of x: a one-dimensional array becomes one column; the samples are
// not copied when x is given as an rvalue.
Samples canales(Samples x);

// Lazy sample array: shape (frames, channels), always two-dimensional; rows are read on demand
// by row ranges only and every read returns a new in-memory copy.
class Lazy {
public:
    static constexpr int ndim = 2;
    static constexpr bool lazy = true;

    virtual ~Lazy() = default;
    size_t size() const { return n_; }
    int channels() const { return ch_; }
    std::pair<size_t, int> shape() const { return {n_, ch_}; }

    // X[a:b]: rows as a (rows, channels) array.
    Samples operator[](const Slice& r) const;
    // X[a:b, c]: channel c alone, one-dimensional; c may count from the end; throws
    // std::out_of_range for a channel the count does not allow.
    std::vector<float> operator()(const Slice& r, int c) const;
    // X[a:b, c0:c1]: a range of channels, two-dimensional.
    Samples operator()(const Slice& r, const Slice& chans) const;
    // Rows [s, e) of every channel into out, which holds (e - s) x channels values; s <= e <=
    // size() (else std::out_of_range). For readers that reuse one buffer block after block.
    void leer_filas(size_t s, size_t e, float* out) const;

protected:
    Lazy(size_t n, int ch) : n_(n), ch_(ch) {}
    // Rows [s, e) (already clipped, s < e) of every channel into out (interleaved).
    virtual void read_rows(size_t s, size_t e, float* out) const = 0;

    size_t n_;
    int ch_;
};

}  // namespace audio
