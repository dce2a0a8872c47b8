// A generated wedding for the end-to-end sync tests: one master sound of speech and music, and
// the recordings made of it (cameras, a recorder, a phone) at known offsets, plus the files a
// real card holds that must not sync (unrelated sound, a clip without sound, a copy, junk).
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/media.h"

namespace synctest {

struct WeddingFile {
    std::string name;
    std::optional<double> t0;  // start in the master sound; none for files unrelated to it
    bool by_sound = false;     // expected to be placed by its sound
    bool by_clock = false;     // expected to be placed by its camera's clock
};

struct Wedding {
    std::filesystem::path dir;
    std::vector<WeddingFile> files;               // in the order given to the job
    std::vector<engine::SourceGroup> sources() const;
    const WeddingFile& file(const std::string& name) const;
};

// Writes the wedding into dir (which must exist). Throws when ffmpeg fails.
Wedding make_wedding(const std::filesystem::path& dir);

}  // namespace synctest
