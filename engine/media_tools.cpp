// Finding the FFmpeg programs, whether the media operations can run, and telling and listing
// the media files of an event folder.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "engine/media.h"

namespace engine {

namespace fs = std::filesystem;

// Answers two kinds of question for the media layer: where the external ffmpeg and ffprobe
// programs are, and which files of a folder count as media. Both program searches try fixed places
// first and PATH last, accept only absolute results and turn an exception into no result. The
// folder side rests on one extension test, is_media, applied to the files met by the recursive
// walk and to the loose files of an event folder.
const char* const WINGET_FFMPEG_PATTERN = "Gyan.FFmpeg*";

bool compilado() {
#ifdef BV_COMPILADO
    return true;
#else
    return false;
#endif
}

const std::set<std::string>& media_ext() {
    // Built on the first call and then shared by reference. Entries must be lower case with their
    // leading dot, because is_media looks up the lower-cased text from the last dot on.
    static const std::set<std::string> s = {
        ".3gp", ".aac", ".ac3", ".aif", ".aiff", ".avi", ".bwf", ".caf", ".dv",  ".flac",
        ".flv", ".lrv", ".m2ts", ".m4a", ".m4v", ".mka", ".mkv", ".mov", ".mp2", ".mp3",
        ".mp4", ".mpeg", ".mpg", ".mts", ".mxf", ".ogg", ".opus", ".rf64", ".ts",  ".vob",
        ".w64", ".wav", ".webm", ".wma", ".wmv"};
    return s;
}

namespace {

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
// Links are followed, so a link to a regular file counts.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool is_executable_file(const fs::path& p) {
    // Folders can carry the execute permission too, so access() alone would let one pass as a
    // program.
    return is_regular(p) && ::access(p.c_str(), X_OK) == 0;
}

using base::ascii_lower;

// Shell wildcards ("*", "?") ignoring ASCII case, as folder names compare on Windows.
bool wildcard_match(const char* pat, const char* s) {
    if (*pat == '\0') return *s == '\0';
    if (*pat == '*') {
        // A star tries each remaining suffix of s, the empty one included, which is why the end
        // test follows the attempt: "a*" matches "a" with the star taking nothing.
        for (const char* t = s;; ++t) {
            if (wildcard_match(pat + 1, t)) return true;
            if (*t == '\0') return false;
        }
    }
    if (*s == '\0') return false;
    if (*pat == '?' || ascii_lower(*pat) == ascii_lower(*s)) return wildcard_match(pat + 1, s + 1);
    return false;
}

}  // namespace

// Only the WinGet matches are checked for existence here. The other candidates are returned
// untested, so the caller has to test each one, as find_tool_win does.
std::vector<fs::path> find_tool_candidates_win(const std::string& name, const WinToolPlaces& pl) {
    const std::string exe = name + ".exe";
    std::vector<fs::path> out;
    auto add = [&](const fs::path& p) {
        // A relative candidate would name a file in whatever the working folder is.
        if (p.is_absolute()) out.push_back(p);
    };
    if (!pl.program_dir.empty()) {
        add(pl.program_dir / "ffmpeg" / "bin" / exe);
        add(pl.program_dir / "ffmpeg" / exe);
    }
    const fs::path lad = base::to_path(pl.localappdata);
    if (!pl.localappdata.empty() && lad.is_absolute()) {
        add(lad / "Dravenel" / "ffmpeg" / "bin" / exe);
        add(lad / "Microsoft" / "WinGet" / "Links" / exe);
        std::vector<fs::path> pkgs;
        std::error_code ec;
        const fs::path root = lad / "Microsoft" / "WinGet" / "Packages";
        // When the folder is missing, ec is set and the body does not run; an error while stepping
        // ends the listing and keeps the matches found so far.
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            if (!it->is_directory(e2)) continue;
            if (!wildcard_match(WINGET_FFMPEG_PATTERN, base::path_str(it->path().filename()).c_str()))
                continue;
            std::error_code e3;
            for (fs::directory_iterator in(it->path(), e3), iend; !e3 && in != iend; in.increment(e3)) {
                const fs::path cand = in->path() / "bin" / exe;
                if (fs::exists(cand, e2)) pkgs.push_back(cand);
            }
        }
        // Directory listing order is unspecified, so sorting makes the choice repeatable. The
        // order is textual: a path ending in 10 comes before one ending in 9.
        std::sort(pkgs.begin(), pkgs.end(), [](const fs::path& a, const fs::path& b) {
            return base::path_str(a) < base::path_str(b);
        });
        for (const auto& p : pkgs) add(p);
    }
    if (!pl.c_ffmpeg_bin.empty()) add(pl.c_ffmpeg_bin / exe);
    return out;
}

std::optional<std::string> find_tool_win(const std::string& name, const WinToolPlaces& pl) {
    try {
        for (const auto& c : find_tool_candidates_win(name, pl))
            if (is_regular(c)) return base::path_str(c);
        const std::string exe = name + ".exe";
        for (const auto& d : pl.path_dirs) {
            const fs::path dir = base::to_path(d);
            // An empty or relative PATH entry would depend on the working folder, which must not
            // decide which program runs.
            if (d.empty() || !dir.is_absolute()) continue;
            if (is_regular(dir / exe)) return base::path_str(dir / exe);
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<std::string> find_tool(const std::string& name) {
    try {
        // The Windows build asks find_tool_win with the places its platform layer knows.
        for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) {
            const fs::path p = fs::path(dir) / name;
            if (is_executable_file(p)) return p.string();
        }
        std::string hit = base::which(name);
        if (!hit.empty() && base::to_path(hit).is_absolute()) return hit;
    } catch (...) {
    }
    return std::nullopt;
}

bool tools_ok(const std::optional<std::string>& ffmpeg, const std::optional<std::string>& ffprobe) {
    if (compilado()) return have_av();
    // A path that is given but empty counts as missing.
    return have_av() || (ffmpeg && !ffmpeg->empty() && ffprobe && !ffprobe->empty());
}

bool is_media(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    // Only the last extension decides: "CLIP.MP4" gives ".mp4" and passes, "take.wav.txt" gives
    // ".txt" and does not.
    return media_ext().count(base::lower(name.substr(dot))) > 0;
}

namespace {

// Appends depth first, so a folder's own media precede those of its subfolders. A folder that
// cannot be opened adds nothing, and its siblings are still walked.
void walk_into(const fs::path& dir, std::vector<std::string>& out) {
    std::vector<std::string> files, dirs;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string nm = base::path_str(it->path().filename());
        std::error_code e2;
        // is_directory follows links, so a link to a folder lands in this branch and must be
        // turned away here; one pointing at a parent would send the walk round in circles.
        if (it->is_directory(e2)) {
            // A link to a folder is neither a file nor walked into.
            if (nm.rfind('.', 0) == 0 || it->is_symlink(e2)) continue;
            dirs.push_back(nm);
        } else {
            files.push_back(nm);
        }
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(files.begin(), files.end());
    std::sort(dirs.begin(), dirs.end());
    for (const auto& f : files)
        if (is_media(f)) out.push_back(base::path_str(dir / base::to_path(f)));
    for (const auto& d : dirs) walk_into(dir / base::to_path(d), out);
}

}  // namespace

std::vector<std::string> walk_media(const std::string& folder) {
    // Declared outside the try block, so files collected before an exception are still returned.
    std::vector<std::string> out;
    try {
        walk_into(base::to_path(folder), out);
    } catch (...) {
    }
    return out;
}

std::vector<SourceGroup> list_sources(const std::string& folder) {
    std::string f = folder;
    // Only "~" alone or "~/..." is expanded; "~name" stays literal, as does any tilde when HOME is
    // unset or empty.
    if (!f.empty() && f[0] == '~' && (f.size() == 1 || f[1] == '/')) {
        const char* home = std::getenv("HOME");
        if (home && *home) f = std::string(home) + f.substr(1);
    }
    const fs::path root = base::absolute_path(base::to_path(f));
    std::vector<fs::directory_entry> entries;
    // This form of the iterator throws, so an unlistable top folder reaches the caller as an error
    // and does not look empty.
    for (const auto& e : fs::directory_iterator(root)) entries.push_back(e);
    std::vector<std::pair<std::string, fs::directory_entry>> named;
    for (const auto& e : entries) named.emplace_back(base::path_str(e.path().filename()), e);
    // Names that differ only in case keep a fixed order (code points) before the stable sort.
    std::sort(named.begin(), named.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> keys;
    std::vector<size_t> idx(named.size());
    for (size_t i = 0; i < named.size(); ++i) {
        keys.push_back(base::lower(named[i].first));
        idx[i] = i;
    }
    // Sorting indexes leaves named in code-point order, and stability keeps that order for equal
    // keys: "Cam" and "cam" share the key "cam", and "Cam" stays first.
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });

    std::vector<SourceGroup> groups;
    std::vector<std::string> loose;
    for (size_t i : idx) {
        const auto& [nm, entry] = named[i];
        if (nm.rfind('.', 0) == 0) continue;
        std::error_code ec;
        if (entry.is_directory(ec)) {
            auto media = walk_media(base::path_str(root / base::to_path(nm)));
            // A subfolder without media gives no group, so no group in the result is empty.
            if (!media.empty()) groups.emplace_back(nm, std::move(media));
        } else if (is_media(nm)) {
            loose.push_back(base::path_str(root / base::to_path(nm)));
        }
    }
    if (!loose.empty()) groups.emplace_back(std::nullopt, std::move(loose));
    return groups;
}

}  // namespace engine
