// Raw sample files (headerless float32 little-endian samples interleaved by frame) as lazy,
// writable sample arrays. No handle is kept: every read and write opens, transfers and closes.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/arrays.h"

namespace audio {

class Raw : public Lazy {
public:
    // With n: creates or empties the file at path and sets it to n zero frames (by setting its
    // length, without writing). Without n: an existing file. The frame count is read back from
    // the file's size (a trailing partial frame is not counted). Throws std::invalid_argument
    // for canales < 1 and std::system_error / std::runtime_error for file errors.
    Raw(std::string path, int canales, std::optional<size_t> n = std::nullopt);

    const std::string& path() const { return path_; }
    int ch() const { return ch_; }
    size_t n() const { return n_; }

    // X[rows] = y: y must hold exactly (clipped rows) x channels values, taken as whole frames
    // in order; throws std::invalid_argument otherwise, before touching the file. A write
    // never lengthens the file.
    void write(const Slice& r, const float* y, size_t count) const;
    void write(const Slice& r, const std::vector<float>& y) const { write(r, y.data(), y.size()); }
    void write(const Slice& r, const Samples& y) const { write(r, y.data.data(), y.data.size()); }

protected:
    void read_rows(size_t s, size_t e, float* out) const override;

private:
    std::string path_;
};

// Stamp naming a job's working files: "<process id>_<wall-clock milliseconds modulo 10^9>".
std::string sello_trabajo();

// Deletes a job's working files, and their folder when that is left empty, however the job ends.
struct LimpiezaTrabajo {
    std::vector<std::filesystem::path> archivos;
    std::filesystem::path carpeta;
    ~LimpiezaTrabajo() {
        std::error_code ec;
        for (const auto& p : archivos) std::filesystem::remove(p, ec);
        std::filesystem::remove(carpeta, ec);  // only an empty folder goes
    }
};

}  // namespace audio
