// The media layer: whether FFmpeg's libraries are usable, where the ffmpeg/ffprobe programs
// are, opening files with the libraries, telling media files from others, probing.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/types.h"

struct AVFormatContext;

namespace engine {

// An error reported by FFmpeg's libraries (its text is the library's own message).
class AvError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Module values, fixed before any thread uses them.
bool have_av();                       // HAVE_AV: the library route is taken
const std::string& av_error();        // AV_ERROR: "" or the report of the failed load
bool compilado();                     // COMPILADO: running as the packaged build
const std::set<std::string>& media_ext();  // MEDIA_EXT: the 35 lower-case extensions with dot
// Test switch: force the program route (HAVE_AV false) or give the library route back.
void force_program_route(bool on);

// Closes and frees an input opened by av_open.
struct FormatCloser { void operator()(AVFormatContext* p) const; };
using AvInput = std::unique_ptr<AVFormatContext, FormatCloser>;
// Opens a media file for reading with FFmpeg's libraries, stream info found; asks for lenient
// metadata decoding until the libraries refuse that option once. Throws AvError.
AvInput av_open(const std::string& path);

// Full path of "ffmpeg" or "ffprobe", or none. Only absolute candidates, then PATH; never a
// program relative to the working folder. Never throws.
std::optional<std::string> find_tool(const std::string& name);
// Windows candidate list (pure: tested on a temporary tree standing for the drives).
std::vector<std::string> find_tool_candidates_win(const std::string& name,
                                                  const std::string& program_dir,
                                                  const std::string& localappdata);
bool tools_ok(const std::optional<std::string>& ffmpeg, const std::optional<std::string>& ffprobe);

bool is_media(const std::string& name);  // _is_media, on a base name
std::vector<std::string> walk_media(const std::string& folder);  // _walk_media
using SourceGroup = std::pair<std::optional<std::string>, std::vector<std::string>>;
std::vector<SourceGroup> list_sources(const std::string& folder);  // throws on a missing folder

// The file's ProbeInfo through the libraries (have_av()) or the given ffprobe program, or none
// when it cannot be opened or parsed. Never throws.
std::optional<ProbeInfo> probe(const std::optional<std::string>& ffprobe, const std::string& path);

// "%d" within 0.001 of a whole number, else "%.3f" without trailing zeros.
std::string fps_label(double f);
// Creation-time text to epoch seconds; none when empty, unreadable or before 2005.
std::optional<double> parse_ts(const std::string& text);

}  // namespace engine
