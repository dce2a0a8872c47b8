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

// Module values, fixed before any thread uses them (the first call of any of them loads the
// media layer).
bool have_av();                       // HAVE_AV: the library route is taken
const std::string& av_error();        // AV_ERROR: "" or the report of the failed load
bool compilado();                     // COMPILADO: running as the packaged build
const std::set<std::string>& media_ext();  // MEDIA_EXT: the 35 lower-case extensions with dot
// Process-creation flag that keeps a console window from opening (CREATE_NO_WINDOW); the
// Windows process backend applies it to every child it starts.
constexpr unsigned long NOWIN = 0x08000000;
// Test switch: force the program route (have_av() false) or give the library route back.
void force_program_route(bool on);

// Closes and frees an input opened by av_open.
struct FormatCloser { void operator()(AVFormatContext* p) const; };
using AvInput = std::unique_ptr<AVFormatContext, FormatCloser>;
// Opens a media file for reading with FFmpeg's libraries, stream information found. Tag texts
// read through meta_text() drop undecodable bytes. Throws AvError when the file cannot be
// opened or when the libraries are not usable (have_av() false).
AvInput av_open(const std::string& path);
// A tag text of the libraries as UTF-8 with undecodable bytes dropped (lenient metadata).
std::string meta_text(const char* s);

// Full path of "ffmpeg" or "ffprobe", or none. Only absolute candidates, then PATH; never a
// program relative to the working folder. Never throws.
std::optional<std::string> find_tool(const std::string& name);

// Where the Windows build looks for the programs; paths in the native form of the caller.
struct WinToolPlaces {
    std::filesystem::path program_dir;   // the folder holding the application's executable
    std::string localappdata;            // LOCALAPPDATA ("" when unset)
    std::filesystem::path c_ffmpeg_bin;  // C:\ffmpeg\bin
    std::vector<std::string> path_dirs;  // the entries of PATH, in order
};
// Folder-name pattern (shell wildcards) of the FFmpeg packages below WinGet's package folder.
extern const char* const WINGET_FFMPEG_PATTERN;
// Candidate files for name + ".exe" in the Windows order (relative candidates left out; the
// WinGet package matches expanded from the file system, ascending by path text).
std::vector<std::filesystem::path> find_tool_candidates_win(const std::string& name,
                                                            const WinToolPlaces& places);
// The first candidate that is a regular file, else name + ".exe" in the absolute PATH
// folders, else none. Never throws.
std::optional<std::string> find_tool_win(const std::string& name, const WinToolPlaces& places);

// Whether the media operations can run: HAVE_AV alone in the packaged build, else HAVE_AV or
// both program paths given.
bool tools_ok(const std::optional<std::string>& ffmpeg = std::nullopt,
              const std::optional<std::string>& ffprobe = std::nullopt);

bool is_media(const std::string& name);  // _is_media, on a base name
// Every media file below folder (files of a folder by name, then its subfolders by name,
// hidden ones left out, links to folders not followed); empty for a missing folder.
std::vector<std::string> walk_media(const std::string& folder);
// (device name or none, files): one group per subfolder with media in lower-cased name
// order, then the loose media files as a last group without device.
using SourceGroup = std::pair<std::optional<std::string>, std::vector<std::string>>;
// Throws std::filesystem::filesystem_error when folder cannot be listed.
std::vector<SourceGroup> list_sources(const std::string& folder);

// The file's ProbeInfo through the libraries (have_av()) or the given ffprobe program, or none
// when it cannot be opened or parsed. Never throws.
std::optional<ProbeInfo> probe(const std::optional<std::string>& ffprobe, const std::string& path);

// "%d" within 0.001 of a whole number, else "%.3f" without trailing zeros; "" for none.
std::string fps_label(double f);
std::string fps_label(const std::optional<double>& f);
// Creation-time text to epoch seconds (no zone means UTC); none when empty, unreadable or
// before 2005. Never throws.
std::optional<double> parse_ts(const std::string& text);

}  // namespace engine
