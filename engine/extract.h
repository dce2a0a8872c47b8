// Analysis audio: 8000 Hz mono float32 extracted from a media file to a headerless file on
// disk, and RawAudio, the reader over such a file (opened for each read, never kept open).
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace base { class Event; }

namespace engine {

constexpr int SR = 8000;

class RawAudio {
public:
    RawAudio(std::string path, bool damaged);
    const std::string& path() const { return path_; }
    size_t n() const { return n_; }         // file size / 4
    size_t size() const { return n_; }
    bool damaged() const { return damaged_; }
    // Samples [a, b) clipped to the length (Python slice rules for a range with step 1).
    std::vector<float> read(long a, long b) const;
    std::vector<float> read_all() const;
private:
    std::string path_;
    size_t n_ = 0;
    bool damaged_ = false;
};

// Extracts the first audio stream of src as 8000 Hz mono float32 into dst (the library route
// when have_av(), else the ffmpeg program). Returns the RawAudio, or none when the file has no
// usable audio. Throws on cancel.
std::shared_ptr<RawAudio> extract_audio(const std::optional<std::string>& ffmpeg,
                                        const std::string& src, const std::string& dst,
                                        const base::Event* cancel = nullptr);

}  // namespace engine
