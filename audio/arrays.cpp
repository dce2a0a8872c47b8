/*
 * Holds interleaved float samples in memory and reads row ranges of a lazy source into the same
 * form. Slices and channel numbers are first resolved to plain indices, so the copy loops need no
 * bounds checks. Lazy reads then go through read_rows, which delivers whole rows; channel
 * selection happens afterwards in memory.
 */
#include "audio/arrays.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace audio {

namespace {

// With n = 10, -3 gives 7, -12 gives -2 and is clipped to 0, and 15 is clipped to 10.
size_t clip_index(long v, size_t n) {
    long ln = static_cast<long>(n);
    if (v < 0) v += ln;
    return static_cast<size_t>(std::clamp(v, 0L, ln));
}

// Unlike row bounds, channels are not clipped: with 2 channels, -1 gives 1, but -3 gives -1 and
// throws.
int channel_index(int c, int ch) {
    int k = c < 0 ? c + ch : c;
    if (k < 0 || k >= ch)
        throw std::out_of_range("canal " + std::to_string(c) + " fuera de rango (" +
                                std::to_string(ch) + " canales)");
    return k;
}

}  // namespace

std::pair<size_t, size_t> clip_slice(const Slice& s, size_t n) {
    size_t a = s.start ? clip_index(*s.start, n) : 0;
    size_t b = s.stop ? clip_index(*s.stop, n) : n;
    // A backwards range such as 7 to 3 becomes [7, 7), so the unsigned b - a in callers cannot
    // wrap around.
    if (b < a) b = a;
    return {a, b};
}

Samples Samples::mono(std::vector<float> v) {
    Samples s;
    s.frames = v.size();
    s.channels = 1;
    s.one_d = true;
    s.data = std::move(v);
    return s;
}

Samples Samples::interleaved(std::vector<float> v, int ch) {
    // Must precede the remainder below, which would divide by zero for ch = 0.
    if (ch < 1) throw std::invalid_argument("número de canales no válido");
    if (v.size() % static_cast<size_t>(ch) != 0)
        throw std::invalid_argument("las muestras no forman cuadros completos");
    Samples s;
    s.frames = v.size() / static_cast<size_t>(ch);
    s.channels = ch;
    s.one_d = false;
    s.data = std::move(v);
    return s;
}

Samples Samples::zeros(size_t frames, int ch, bool one_d) {
    Samples s;
    s.frames = frames;
    s.channels = ch;
    // The one-dimensional form exists only for a single channel, so one_d is dropped for other
    // counts.
    s.one_d = one_d && ch == 1;
    s.data.assign(frames * static_cast<size_t>(ch), 0.0f);
    return s;
}

std::vector<float> Samples::channel(int c) const {
    int k = channel_index(c, channels);
    // With one channel, data already is that channel in order.
    if (channels == 1) return data;
    std::vector<float> out(frames);
    const size_t C = static_cast<size_t>(channels);
    for (size_t i = 0; i < frames; ++i) out[i] = data[i * C + k];
    return out;
}

void Samples::set_channel(int c, const std::vector<float>& v) {
    int k = channel_index(c, channels);
    if (v.size() != frames) throw std::invalid_argument("el canal no tiene la longitud de la señal");
    const size_t C = static_cast<size_t>(channels);
    for (size_t i = 0; i < frames; ++i) data[i * C + k] = v[i];
}

Samples Samples::slice(const Slice& s) const {
    auto [a, b] = clip_slice(s, frames);
    Samples out;
    out.frames = b - a;
    out.channels = channels;
    out.one_d = one_d;
    const size_t C = static_cast<size_t>(channels);
    out.data.assign(data.begin() + a * C, data.begin() + b * C);
    return out;
}

Samples canales(Samples x) {
    x.one_d = false;
    return x;
}

void Lazy::leer_filas(size_t s, size_t e, float* out) const {
    // Bounds are checked here, not clipped, because the caller sized out for exactly e - s rows.
    if (s > e || e > n_) throw std::out_of_range("filas fuera de rango");
    if (e > s) read_rows(s, e, out);
}

Samples Lazy::operator[](const Slice& r) const {
    auto [s, e] = clip_slice(r, n_);
    Samples out = Samples::zeros(e - s, ch_);
    if (e > s) read_rows(s, e, out.data.data());
    return out;
}

std::vector<float> Lazy::operator()(const Slice& r, int c) const {
    // Checked before the empty-range return, so a wrong channel throws even when no rows are asked
    // for.
    int k = channel_index(c, ch_);
    auto [s, e] = clip_slice(r, n_);
    if (e <= s) return {};
    if (ch_ == 1) {
        std::vector<float> out(e - s);
        read_rows(s, e, out.data());
        return out;
    }
    // Rows arrive with every channel interleaved: 1000 rows of stereo need 2000 floats here to
    // yield 1000.
    std::vector<float> all((e - s) * static_cast<size_t>(ch_));
    read_rows(s, e, all.data());
    std::vector<float> out(e - s);
    for (size_t i = 0; i < e - s; ++i) out[i] = all[i * ch_ + k];
    return out;
}

Samples Lazy::operator()(const Slice& r, const Slice& chans) const {
    auto [c0, c1] = clip_slice(chans, static_cast<size_t>(ch_));
    Samples rowsel = (*this)[r];
    Samples out = Samples::zeros(rowsel.frames, static_cast<int>(c1 - c0));
    // An empty channel range keeps its row count, with 0 channels and no samples.
    if (c1 == c0) {
        out.channels = 0;
        out.data.clear();
        return out;
    }
    const size_t W = c1 - c0;
    for (size_t i = 0; i < rowsel.frames; ++i)
        for (size_t c = 0; c < W; ++c) out.data[i * W + c] = rowsel.at(i, static_cast<int>(c0 + c));
    return out;
}

}  // namespace audio
