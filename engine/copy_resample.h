// Library route of the clock-corrected copies: the recording is decoded, resampled and encoded
// in chunks on several threads and written in order, sample for sample as one resampler pass.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace base { class Event; }

namespace engine {

// How the copy is divided; zeros take the defaults. Results never depend on these.
struct CopyTuning {
    size_t workers = 0;         // resampling threads: the processor count, at most 8
    int64_t chunk_samples = 0;  // input samples per chunk, rounded up to whole resampler periods
};

// Writes the corrected copy of src's first audio stream at dst through dst + ".parcial.wav"
// (moved onto dst when complete) with FFmpeg's libraries: the samples are read at
// round(rate * k) Hz and resampled back to rate with libswresample's defaults. Returns the
// applied factor. Throws AvError for the libraries' errors (nothing written when src cannot be
// opened), std::runtime_error("cancelado") when cancel is set; no partial file is left then.
// The caller has already refused a dst that is src.
double write_corrected_lib(const std::filesystem::path& src, const std::filesystem::path& dst, double k,
                           const base::Event* cancel, const CopyTuning& tuning = {});

}  // namespace engine
