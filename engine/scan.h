// The pieces of a sync job's scan: cleaning hand-picked file groups and choosing the job's
// folder, paths relative to it, lane labels, and finding byte-identical copies.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/media.h"
#include "engine/types.h"

namespace engine {

// Hand-picked groups cleaned: each path made absolute ("~" expanded), kept once (first group
// wins) when it is an existing regular media file; groups left empty disappear; labels trimmed
// (empty -> none). `folder` is the common folder of the kept files (or the first video's
// folder when that is too general; the home folder when nothing was kept). `dropped` names
// (base names) the files left out for being missing, not regular files or not media.
struct CleanSources {
    std::vector<SourceGroup> groups;
    std::string folder;
    std::vector<std::string> dropped;
};
CleanSources clean_sources(const std::vector<SourceGroup>& sources);

// True when folder d is too general to be an event's folder: empty, the home folder, one of
// its ancestors, or a root.
bool carpeta_demasiado_general(const std::string& d, const std::string& home);
bool carpeta_demasiado_general(const std::string& d);
std::string home_folder();

// Path of `path` relative to `folder`, components compared ignoring case, climbing with "..".
std::string rel_path(const std::string& path, const std::string& folder);

// Lane label of a probed clip: its given device, else "<maker> <w>x<h> <fps>p" for a video,
// else "Audio <EXT>".
std::string lane_label(const Clip& c);

// (size, SHA-1 hex of the first MiB, plus the last MiB of files over 2 MiB). Throws on a read
// failure.
std::pair<uintmax_t, std::string> huella_archivo(const std::string& path);

// True when two files hold the same bytes; false also when either cannot be read. `check`,
// when given, is called between pieces and may throw.
bool same_bytes(const std::string& a, const std::string& b, const std::function<void()>& check = {});

// (first file's name, copy's name) for every clip whose bytes equal an earlier clip's: files of
// equal size and equal sampled hash, confirmed by a full byte comparison. Unreadable files are
// skipped.
std::vector<std::pair<std::string, std::string>> find_duplicados(const std::vector<Clip>& clips,
                                                                 const std::function<void()>& check = {});

}  // namespace engine
