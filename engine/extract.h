// Analysis audio: 8000 Hz mono float32 extracted from a media file to a headerless file on
// disk, and RawAudio, the reader over such a file (opened for each read, never kept open) or
// over samples made in memory.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace base { class Event; }

namespace engine {

constexpr int SR = 8000;

// A slice of sample indices: missing start 0, missing stop n, missing step 1; negative bounds
// count from the end; bounds are clipped to 0..n.
struct Range {
    std::optional<long> start;
    std::optional<long> stop;
    std::optional<long> step;
};
// What a read may be asked with; only a Range is accepted.
using Index = std::variant<Range, long>;

// Samples held in memory: a float array kept alive by `owner` (a vector, or a mapped file).
struct HeldSamples {
    std::shared_ptr<const void> owner;
    const float* data = nullptr;
    size_t size = 0;
};
HeldSamples hold(std::vector<float> samples);

class RawAudio {
public:
    // Reads the file's size once (n = size / 4). Throws std::filesystem::filesystem_error when
    // the file is missing. damaged counts the packets lost while extracting.
    explicit RawAudio(std::string path, int damaged = 0);
    // n samples made in memory by `samples`, which gives [a, b) for 0 <= a < b <= n and may be
    // called from several threads at once; the same reads are answered, path() is empty.
    using Reader = std::function<std::vector<float>(long a, long b)>;
    RawAudio(size_t n, Reader samples);
    const std::string& path() const { return path_; }
    size_t n() const { return n_; }
    size_t size() const { return n_; }
    int damaged() const { return damaged_; }
    // Samples of a range (one open, positioned read and close). A single index, or anything
    // but a Range, throws std::invalid_argument("sólo se admiten rangos"); a step of 0 or less
    // throws std::invalid_argument. File errors throw std::runtime_error.
    std::vector<float> operator[](const Index& idx) const;
    // Samples [a, b) with the same rules as a Range of step 1.
    std::vector<float> read(long a, long b) const;
    // Every sample of the file as it is now.
    std::vector<float> read_all() const;
    std::vector<double> read_all_double() const;
    // Every sample held in memory: the file mapped as it is now (no copy while its pages are
    // cached), or the samples made in memory.
    HeldSamples hold_all() const;
private:
    std::string path_;
    Reader samples_;
    size_t n_ = 0;
    int damaged_ = 0;
};

// Extracts the first audio stream of src as 8000 Hz mono float32 into dst (overwritten), by
// the library route when have_av(), else by the ffmpeg program (7200 s limit). Returns the
// RawAudio, or none when the file yields less than one second of audio, has no audio stream,
// cannot be read (library route), or the cancel event was set (the caller checks its event).
// Program route: throws std::runtime_error when ffmpeg cannot be started or runs out of time.
std::shared_ptr<RawAudio> extract_audio(const std::optional<std::string>& ffmpeg,
                                        const std::string& src, const std::string& dst,
                                        const base::Event* cancel = nullptr);

}  // namespace engine
