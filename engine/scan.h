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

// (first file's name, copy's name) for every clip whose file matches an earlier clip's: equal
// size, then equal content as far as at most 2 MiB of each file can tell (a file of up to 2 MiB
// whole, a longer one by huella_archivo's sample). Unreadable files are skipped. `check`, when
// given, is called before each file is read and may throw.
std::vector<std::pair<std::string, std::string>> find_duplicados(const std::vector<Clip>& clips,
                                                                 const std::function<void()>& check = {});

}  // namespace engine
