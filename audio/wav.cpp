/*
 * Writes float samples as 24-bit PCM WAV, reads such files back by row range and picks output
 * names that are not taken. The writer moves one way: the constructor creates the partial file,
 * each escribir appends samples and then patches the header sizes, and terminar closes and
 * renames. header_, closed_ and finished_ record how far it got and decide what the destructor
 * still has to remove. The reader checks the header once in leer_wav24, after which LectorWav24
 * needs only a path, an offset and a frame count.
 */
#include "audio/wav.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "audio/io_util.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"

namespace audio {

using detail::error_escritura;
using detail::error_lectura;

namespace {

// Ceiling of the RIFF size field, which counts 36 header bytes besides the samples; MAX_DATOS_WAV
// is therefore 36 lower.
constexpr uint64_t MAX_RIFF = 4294967295ull;

// WAV fields are little-endian; shifting byte by byte gives that order on every host.
void put_u32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::string limite_msg() { return "el resultado pasa del límite de 4 GiB de un archivo WAV"; }

// Python's os.path.splitext stem of a base name: leading dots never start an extension.
std::string stem_py(const std::string& name) {
    // Position of the first character that is not a dot, so ".boda" keeps its whole name (last dot
    // 0, first 1) while "boda.tar.gz" loses only ".gz".
    size_t first = name.find_first_not_of('.');
    if (first == std::string::npos) return name;
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < first) return name;
    return name.substr(0, dot);
}

}  // namespace

void comprobar_wav24(uint64_t frames, int canales) {
    uint64_t bytes = bytes_wav24(frames, canales);
    if (bytes > MAX_DATOS_WAV)
        throw base::InvalidInput(base::format(
            "el resultado no cabe en un archivo WAV (%.1f GB de muestras, el límite es 4.3 GB)",
            static_cast<double>(bytes) / 1e9));
}

int32_t muestra24(float x) {
    // Has to come before the clipping: max(-1, NaN) yields -1, so a NaN would otherwise come out
    // as a full-scale negative sample.
    if (!std::isfinite(x)) return 0;
    float c = std::min(1.0f, std::max(-1.0f, x));
    float v = c * 8388607.0f;
    // nearbyint follows the current rounding mode, half to even by default: 0.5 scales to
    // 4194303.5 and becomes 4194304.
    return static_cast<int32_t>(std::nearbyint(v));
}

WavNuevo::WavNuevo(std::string dst, int rate, int canales, std::optional<uint64_t> frames_previstos)
    : dst_(std::move(dst)), tmp_(dst_ + ".parcial"), rate_(rate), ch_(canales) {
    // 65535 is the most the 16-bit channel field can hold. Both checks precede the creation of the
    // partial file, so a rejected call leaves nothing on disk.
    if (canales < 1 || canales > 65535) throw std::invalid_argument("número de canales no válido");
    if (frames_previstos) comprobar_wav24(*frames_previstos, canales);
    // A new regular file of ours first: a FIFO or link left at the partial name is never opened.
    const int fd = base::create_new_file(tmp_);
    if (fd < 0) throw error_escritura(dst_);
    ::close(fd);
    f_.open(tmp_, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    if (!f_) throw error_escritura(dst_);
}

WavNuevo::~WavNuevo() {
    if (!finished_) abortar();
}

// Offset 4 takes the RIFF size and offset 40 the data size: 100 stereo frames are 600 bytes,
// giving 636 and 600. The final seek to the end is required, since the next block is written at
// the current position.
void WavNuevo::write_header_sizes() {
    uint8_t b[4];
    put_u32(b, static_cast<uint32_t>(36 + data_));
    f_.seekp(4);
    f_.write(reinterpret_cast<const char*>(b), 4);
    put_u32(b, static_cast<uint32_t>(data_));
    f_.seekp(40);
    f_.write(reinterpret_cast<const char*>(b), 4);
    f_.seekp(0, std::ios::end);
}

void WavNuevo::escribir(const Samples& x) {
    // An empty block passes whatever its channel count, as it adds no samples.
    if (x.frames != 0 && x.channels != ch_)
        throw std::invalid_argument(base::format("el bloque tiene %d canales y el archivo %d", x.channels, ch_));
    escribir(x.data.data(), x.frames);
}

void WavNuevo::escribir(const float* interleaved, size_t frames) {
    if (closed_) throw std::logic_error("el archivo WAV ya está cerrado");
    const uint64_t bytes = bytes_wav24(frames, ch_);
    if (36 + data_ + bytes > MAX_RIFF) throw base::InvalidInput(limite_msg());
    const size_t count = frames * static_cast<size_t>(ch_);
    size_t off = 0;
    // The first block carries the 44-byte header in front of its samples, with sizes for an empty
    // file that write_header_sizes corrects right after.
    if (!header_) {
        buf_.assign(44 + count * 3, 0);
        uint8_t* h = buf_.data();
        std::memcpy(h, "RIFF", 4);
        put_u32(h + 4, 36);
        std::memcpy(h + 8, "WAVEfmt ", 8);
        put_u32(h + 16, 16);
        put_u16(h + 20, 1);
        put_u16(h + 22, static_cast<uint16_t>(ch_));
        put_u32(h + 24, static_cast<uint32_t>(rate_));
        // Bytes per second, 288000 for 48 kHz stereo; the product is formed in 64 bits so that it
        // cannot overflow int.
        put_u32(h + 28, static_cast<uint32_t>(static_cast<uint64_t>(rate_) * ch_ * 3));
        put_u16(h + 32, static_cast<uint16_t>(ch_ * 3));
        put_u16(h + 34, 24);
        std::memcpy(h + 36, "data", 4);
        put_u32(h + 40, 0);
        off = 44;
    } else {
        buf_.resize(count * 3);
    }
    uint8_t* p = buf_.data() + off;
    for (size_t i = 0; i < count; ++i) {
        // Going through unsigned keeps the two's complement bits for the shifts: -1 is stored as
        // FF FF FF.
        uint32_t u = static_cast<uint32_t>(muestra24(interleaved[i]));
        p[3 * i] = static_cast<uint8_t>(u);
        p[3 * i + 1] = static_cast<uint8_t>(u >> 8);
        p[3 * i + 2] = static_cast<uint8_t>(u >> 16);
    }
    // Samples go out before the sizes that count them, so a stop in between leaves a header that
    // covers the earlier blocks only.
    f_.write(reinterpret_cast<const char*>(buf_.data()), static_cast<std::streamsize>(buf_.size()));
    header_ = true;
    data_ += bytes;
    write_header_sizes();
    f_.flush();
    if (!f_) throw error_escritura(dst_);
}

// The order matters: closing can still fail on buffered bytes, so the stream is checked before the
// rename puts the file at dst. finished_ is set last, which leaves the partial file to abortar or
// the destructor if a step before it throws.
void WavNuevo::terminar() {
    if (closed_) throw std::logic_error("el archivo WAV ya está cerrado");
    if (!header_) escribir(nullptr, 0);
    f_.close();
    closed_ = true;
    if (f_.fail()) throw error_escritura(dst_);
    std::error_code ec;
    std::filesystem::rename(tmp_, dst_, ec);
    if (ec) throw base::write_error(dst_, ec.value());
    finished_ = true;
}

// After a successful terminar this touches no file, because finished_ is already set. After an
// abort closed_ stays true, so later calls to escribir or terminar throw std::logic_error.
void WavNuevo::abortar() noexcept {
    try {
        if (!closed_) {
            closed_ = true;
            f_.close();
        }
    } catch (...) {
    }
    if (!finished_) {
        std::error_code ec;
        std::filesystem::remove(tmp_, ec);
    }
    finished_ = true;
}

LectorWav24::LectorWav24(std::string path, int ch, size_t frames, uint64_t offset)
    : Lazy(frames, ch), path_(std::move(path)), off_(offset) {}

// Opens its own stream on each call, so calls share no file position. Rows s up to but not
// including e are read, and a short read throws rather than returning partly filled rows.
void LectorWav24::read_rows(size_t s, size_t e, float* out) const {
    const size_t count = (e - s) * static_cast<size_t>(ch_);
    std::vector<uint8_t> b(count * 3);
    std::ifstream f(path_, std::ios::binary);
    if (!f) throw error_lectura(path_);
    f.seekg(static_cast<std::streamoff>(off_ + static_cast<uint64_t>(s) * ch_ * 3));
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (static_cast<size_t>(f.gcount()) != b.size()) throw error_lectura(path_);
    for (size_t i = 0; i < count; ++i) {
        // Only the top byte is signed and carries the sign; multiplying avoids shifting a negative
        // number. FF FF FF gives 255 + 65280 - 65536 = -1.
        int32_t v = static_cast<int32_t>(b[3 * i]) | static_cast<int32_t>(b[3 * i + 1]) << 8 |
                    static_cast<int32_t>(static_cast<int8_t>(b[3 * i + 2])) * 65536;
        out[i] = static_cast<float>(v) / 8388607.0f;
    }
}

LectorWav24 leer_wav24(const std::string& path, int ch) {
    if (ch < 1) throw std::invalid_argument("número de canales no válido");
    std::ifstream f(path, std::ios::binary);
    if (!f) throw error_lectura(path);
    auto fail = [&](const std::string& why) {
        return std::runtime_error("no es un archivo WAV válido (" + why + "): " + path);
    };
    uint8_t h[12];
    f.read(reinterpret_cast<char*>(h), 12);
    if (f.gcount() != 12 || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0)
        throw fail("no empieza por RIFF/WAVE");
    // Walk the chunks as a standard WAV reader does: "fmt " must come before "data".
    uint64_t pos = 12;
    bool have_fmt = false;
    int hdr_ch = 0, hdr_bytes = 0;
    uint64_t data_size = 0;
    for (;;) {
        uint8_t c[8];
        f.seekg(static_cast<std::streamoff>(pos));
        f.read(reinterpret_cast<char*>(c), 8);
        if (f.gcount() != 8) throw fail("no tiene bloque de datos");
        uint32_t size = get_u32(c + 4);
        if (std::memcmp(c, "fmt ", 4) == 0) {
            uint8_t fm[40] = {};
            size_t want = std::min<uint32_t>(size, sizeof fm);
            f.read(reinterpret_cast<char*>(fm), static_cast<std::streamsize>(want));
            if (static_cast<size_t>(f.gcount()) != want || want < 16) throw fail("formato incompleto");
            uint16_t tag = get_u16(fm);
            // 0xFFFE marks the extensible format, whose real tag is the first two bytes of the
            // sub-format at offset 24; hence the need for 26 bytes.
            if (tag == 0xFFFE && want >= 26) tag = get_u16(fm + 24);
            if (tag != 1) throw fail("las muestras no son PCM entero");
            hdr_ch = get_u16(fm + 2);
            // Rounds bits up to whole bytes: 20-bit samples occupy 3.
            hdr_bytes = (get_u16(fm + 14) + 7) / 8;
            if (hdr_ch < 1 || hdr_bytes < 1) throw fail("formato no válido");
            have_fmt = true;
        } else if (std::memcmp(c, "data", 4) == 0) {
            if (!have_fmt) throw fail("datos antes del formato");
            data_size = size;
            break;
        }
        // Chunks are padded to an even length that their size field leaves out: a 5-byte chunk
        // advances pos by 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
    // Integer division drops an incomplete last frame: 601 bytes of 24-bit stereo count as 100
    // frames.
    const size_t frames = static_cast<size_t>(data_size / (static_cast<uint64_t>(hdr_ch) * hdr_bytes));

    std::array<char, 4096> head{};
    f.clear();
    f.seekg(0);
    f.read(head.data(), head.size());
    const auto got = static_cast<size_t>(f.gcount());
    const char* hit = std::search(head.data(), head.data() + got, "data", "data" + 4);
    if (hit == head.data() + got) throw fail("no hay \"data\" en los primeros 4096 bytes");
    const uint64_t offset = static_cast<uint64_t>(hit - head.data()) + 8;

    std::error_code ec;
    const uint64_t fsize = std::filesystem::file_size(path, ec);
    if (ec) throw base::read_error(path, ec.value());
    // Measured with ch and 3 bytes per sample, the same figures read_rows uses for its offsets, so
    // its rows lie within the file as it was on opening.
    if (fsize < offset + static_cast<uint64_t>(frames) * ch * 3)
        throw std::runtime_error("el archivo WAV es más corto de lo que dice su cabecera: " + path);
    return LectorWav24(path, ch, frames, offset);
}

std::string nombre_salida(const std::string& carpeta, const std::string& src, const std::string& sufijo,
                          const std::string& ext, const std::vector<std::string>& originales) {
    namespace fs = std::filesystem;
    const std::string stem = stem_py(base::path_str(base::to_path(src).filename()));
    auto taken = [&](const fs::path& p) {
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link also counts as taken.
        if (fs::exists(fs::symlink_status(p, ec))) return true;
        const std::string abs = base::path_str(base::absolute_path(p));
        return std::find(originales.begin(), originales.end(), abs) != originales.end();
    };
    fs::path cand = base::to_path(carpeta) / base::to_path(stem + " - " + sufijo + ext);
    for (int k = 2; taken(cand); ++k)
        cand = base::to_path(carpeta) / base::to_path(base::format("%s - %s %d%s", stem, sufijo, k, ext));
    return base::path_str(cand);
}

std::string nombre_nuevo(const std::string& carpeta, const std::string& src, const std::string& sufijo,
                         const std::vector<std::string>& originales) {
    return nombre_salida(carpeta, src, sufijo, ".wav", originales);
}

}  // namespace audio
