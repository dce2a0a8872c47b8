// 24-bit PCM WAV results: the block writer that writes under ".parcial" and renames when done,
// the lazy reader of such files, and the free output name of an audio result.
#pragma once
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "audio/arrays.h"

namespace audio {

// Largest data size of a WAV file with 32-bit size fields: 4294967295 - 36 bytes.
constexpr uint64_t MAX_DATOS_WAV = 4294967259ull;
// Data bytes of frames x canales 24-bit samples.
constexpr uint64_t bytes_wav24(uint64_t frames, int canales) { return frames * static_cast<uint64_t>(canales) * 3; }
// Throws base::InvalidInput with a user message when a result of that many frames cannot be
// held by a 24-bit WAV file; callers check this from the known length before long work.
void comprobar_wav24(uint64_t frames, int canales);

// Writes a 24-bit WAV block by block into dst + ".parcial"; terminar() renames it onto dst.
// After every block the header's sizes cover all data written, so the partial file is a
// complete WAV file at every block boundary. Destroyed unfinished, it aborts.
class WavNuevo {
public:
    // Creates or empties dst + ".parcial" at once. With frames_previstos (the result's known
    // length), first checks the 4 GiB limit (comprobar_wav24) so a result that cannot fit
    // fails before any work. Throws std::system_error when the file cannot be created.
    WavNuevo(std::string dst, int rate, int canales, std::optional<uint64_t> frames_previstos = std::nullopt);
    ~WavNuevo();
    WavNuevo(const WavNuevo&) = delete;
    WavNuevo& operator=(const WavNuevo&) = delete;

    const std::string& dst() const { return dst_; }
    const std::string& tmp() const { return tmp_; }

    // Appends a block: (frames, canales) samples, or a one-dimensional block for one channel.
    // Each value is clipped to -1..1, scaled by 8388607 in float32 and rounded half to even;
    // NaN and infinities are written as 0. Throws std::invalid_argument for a block that does
    // not hold whole frames, base::InvalidInput when the file would pass the 4 GiB limit
    // (nothing of the block is written), std::system_error for write errors.
    void escribir(const Samples& x);
    void escribir(const float* interleaved, size_t frames);
    // Closes the file (a file without blocks gets a header with data size 0) and renames it
    // onto dst, replacing a file of that name. Throws on file errors; abortar() still cleans.
    void terminar();
    // Closes the file and deletes the partial file; never throws; harmless at any time.
    void abortar() noexcept;

    uint64_t data_bytes() const { return data_; }

private:
    void write_header_sizes();

    std::string dst_, tmp_;
    int rate_, ch_;
    std::fstream f_;
    uint64_t data_ = 0;
    bool header_ = false;
    bool closed_ = false;
    bool finished_ = false;
    std::vector<uint8_t> buf_;
};

// The sample bytes of one 24-bit value, as the writer stores them (tested directly).
int32_t muestra24(float x);

// Read-only lazy array over a 24-bit PCM WAV file (value = signed 24-bit integer / 8388607.0).
class LectorWav24 : public Lazy {
public:
    LectorWav24(std::string path, int ch, size_t frames, uint64_t offset);
    const std::string& path() const { return path_; }
    uint64_t offset() const { return off_; }

protected:
    void read_rows(size_t s, size_t e, float* out) const override;

private:
    std::string path_;
    uint64_t off_;
};

// Opens a 24-bit WAV of the writer's layout without reading its samples: the frame count comes
// from the header (data size / (header channels x bytes per sample)), the samples start 8
// bytes after the first "data" in the first 4096 bytes, and ch (the caller's channel count)
// shapes the rows. Throws std::runtime_error for a file that is not RIFF WAVE integer PCM, has
// no "data" there, or is shorter than the header says.
LectorWav24 leer_wav24(const std::string& path, int ch);

// Free output path "<carpeta>/<stem> - <sufijo><ext>", then "... <sufijo> 2<ext>", 3, ... while
// a file or folder exists there or the candidate's absolute path is one of originales.
// Creates nothing.
std::string nombre_salida(const std::string& carpeta, const std::string& src, const std::string& sufijo,
                          const std::string& ext, const std::vector<std::string>& originales);
// Free output path "<carpeta>/<stem> - <sufijo>.wav", then "... <sufijo> 2.wav", 3, ... while
// a file or folder exists there or the candidate's absolute path is one of originales.
// Creates nothing.
std::string nombre_nuevo(const std::string& carpeta, const std::string& src, const std::string& sufijo,
                         const std::vector<std::string>& originales);

}  // namespace audio
