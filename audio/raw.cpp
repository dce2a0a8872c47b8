/*
 * Reads and writes rows of a headerless float32 file by computing byte offsets from frame and
 * channel counts. The constructor creates or attaches to the file and fixes n_ from its size;
 * write clips against that count. Each transfer opens its own stream, so no file position is
 * shared between calls.
 */
#include "audio/raw.h"

#include <unistd.h>

#include <bit>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "audio/io_util.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/numbers.h"

using audio::detail::error_escritura;
using audio::detail::error_lectura;
using audio::detail::from_little_endian;
using audio::detail::to_little_endian;

namespace audio {

namespace {

// Whole frames only: 1003 bytes of stereo give 125 frames. ch must be at least 1, which the
// constructor checks first.
size_t frames_in(const std::string& path, int ch) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) throw base::read_error(path, ec.value());
    return static_cast<size_t>(size) / (4 * static_cast<size_t>(ch));
}

}  // namespace

Raw::Raw(std::string path, int canales, std::optional<size_t> n) : Lazy(0, canales), path_(std::move(path)) {
    if (canales < 1) throw std::invalid_argument("número de canales no válido");
    if (n) {
        base::announce_own_name(base::to_path(path_));
        {
            // Truncating first drops old samples, so the resize below extends an empty file with
            // zeros; the inner scope closes the stream before that.
            std::ofstream f(path_, std::ios::binary | std::ios::trunc);
            if (!f) throw error_escritura(path_);
        }
        std::error_code ec;
        std::filesystem::resize_file(path_, *n * static_cast<size_t>(canales) * 4, ec);
        if (ec) throw base::write_error(path_, ec.value());
    }
    n_ = frames_in(path_, canales);
}

void Raw::read_rows(size_t s, size_t e, float* out) const {
    const size_t count = (e - s) * static_cast<size_t>(ch_);
    std::ifstream f(path_, std::ios::binary);
    if (!f) throw error_lectura(path_);
    f.seekg(static_cast<std::streamoff>(s * static_cast<size_t>(ch_) * 4));
    f.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count * 4));
    // A short read is an error, so rows past the end of the file never come back partly filled.
    if (static_cast<size_t>(f.gcount()) != count * 4) throw error_lectura(path_);
    from_little_endian(out, count);
}

void Raw::write(const Slice& r, const float* y, size_t count) const {
    auto [s, e] = clip_slice(r, n_);
    const size_t want = (e - s) * static_cast<size_t>(ch_);
    if (count != want)
        throw std::invalid_argument("el bloque no encaja en las filas indicadas (" + std::to_string(count) +
                                    " valores para " + std::to_string(want) + ")");
    if (want == 0) return;
    std::vector<float> le;
    const float* src = y;
    // y is const, so a big-endian machine converts a copy.
    if constexpr (std::endian::native != std::endian::little) {
        le.assign(y, y + count);
        to_little_endian(le.data(), count);
        src = le.data();
    }
    // Opening with in and out keeps the existing contents; out alone would empty the file.
    std::fstream f(path_, std::ios::binary | std::ios::in | std::ios::out);
    if (!f) throw error_escritura(path_);
    f.seekp(static_cast<std::streamoff>(s * static_cast<size_t>(ch_) * 4));
    f.write(reinterpret_cast<const char*>(src), static_cast<std::streamsize>(count * 4));
    // Buffered bytes may reach the file only on close, so failure is tested after it.
    f.close();
    if (f.fail()) throw error_escritura(path_);
}

std::string sello_trabajo() {
    using namespace std::chrono;
    const double s = duration<double>(system_clock::now().time_since_epoch()).count();
    // The millisecond part wraps after 10^9 ms, about 11.6 days.
    return base::format("%d_%d", static_cast<int64_t>(::getpid()),
                        base::py_mod(static_cast<int64_t>(s * 1000.0), 1000000000));
}

}  // namespace audio
