/*
 * Prepares the files of a sync job and describes them. Hand-picked paths are made absolute,
 * filtered and deduplicated, and their shared parent folder becomes the job's folder unless it is
 * too general, in which case one file's own folder is used. Paths are compared component by
 * component, ignoring case, both for that choice and for relative paths. Copies are found in two
 * steps: clips are grouped by file size, and contents are read and hashed only where sizes
 * coincide.
 */
#include "engine/scan.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "base/crypto.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

constexpr size_t MIB = 1048576;

// Extensions of sound-only files (the folder choice prefers a video's folder).
const std::set<std::string>& ext_audio() {
    static const std::set<std::string> s = {".aac", ".ac3", ".aif", ".aiff", ".alac", ".bwf", ".caf",
                                            ".flac", ".m4a", ".m4b", ".mka", ".mp2", ".mp3", ".ogg",
                                            ".opus", ".rf64", ".w64", ".wav", ".wma"};
    return s;
}

std::string expand_user(const std::string& p) {
    // "~/clips" becomes the home folder plus "/clips". A form such as "~name/clips" is left as it
    // stands.
    if (p == "~" || p.rfind("~/", 0) == 0) return home_folder() + p.substr(1);
    return p;
}

std::vector<std::string> components(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        const std::string s = base::path_str(c);
        // A trailing slash gives an empty last component, dropped here so "/a/b/" and "/a/b" split
        // alike. The root is kept as a component of its own, which lets join rebuild an absolute
        // path.
        if (!s.empty()) out.push_back(s);
    }
    return out;
}

fs::path join(const std::vector<std::string>& comps, size_t n) {
    fs::path out;
    for (size_t i = 0; i < n && i < comps.size(); ++i) out /= base::to_path(comps[i]);
    return out;
}

bool same_name(const std::string& a, const std::string& b) { return base::lower(a) == base::lower(b); }

// Reads up to n bytes at the current position.
std::string read_some(std::ifstream& f, size_t n) {
    std::string buf(n, '\0');
    f.read(buf.data(), static_cast<std::streamsize>(n));
    // A file shorter than n gives a shorter string, not padding. Such a read also leaves the
    // stream in a failed state, so it must be cleared before seeking again.
    buf.resize(static_cast<size_t>(f.gcount()));
    return buf;
}

}  // namespace

std::string home_folder() {
    // An empty HOME counts as unset; the user database comes next, and the root is the last
    // resort.
    if (const char* h = std::getenv("HOME"); h && *h) return base::path_str(base::absolute_path(h));
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

bool carpeta_demasiado_general(const std::string& d, const std::string& home) {
    if (d.empty()) return true;
    const std::string ad = base::path_str(base::absolute_path(d));
    const std::string ah = base::path_str(base::absolute_path(home));
    if (ad == ah) return true;
    // Trailing separators are removed and one is added back, so the prefix test works on whole
    // names: "/home" is an ancestor of "/home/u", but "/home/u" is not one of "/home/u2". The root
    // trims to nothing and becomes "/" again, which matches an absolute home.
    std::string trimmed = ad;
    while (!trimmed.empty() && trimmed.back() == fs::path::preferred_separator) trimmed.pop_back();
    if (ah.rfind(trimmed + static_cast<char>(fs::path::preferred_separator), 0) == 0) return true;
    const fs::path p = base::to_path(ad);
    // A root is its own parent, which tells it apart from other absolute folders.
    return p.parent_path() == p;
}

bool carpeta_demasiado_general(const std::string& d) { return carpeta_demasiado_general(d, home_folder()); }

CleanSources clean_sources(const std::vector<SourceGroup>& sources) {
    CleanSources out;
    std::set<std::string> seen;
    std::vector<std::string> files;
    for (const auto& [name, paths] : sources) {
        std::vector<std::string> kept;
        for (const std::string& raw : paths) {
            const std::string abs = base::path_str(base::absolute_path(expand_user(raw)));
            // A repeat of a kept file is skipped silently and is not listed in dropped, since the
            // file is already in the job.
            if (seen.count(abs)) continue;
            std::error_code ec;
            const fs::path p = base::to_path(abs);
            if (!fs::is_regular_file(p, ec) || !is_media(base::base_name(p))) {
                out.dropped.push_back(base::base_name(p));
                continue;
            }
            // Paths are remembered only once accepted, so a missing file given twice appears twice
            // in dropped.
            seen.insert(abs);
            kept.push_back(abs);
            files.push_back(abs);
        }
        if (kept.empty()) continue;
        std::optional<std::string> label;
        if (name) {
            const std::string t = base::strip(*name);
            if (!t.empty()) label = t;
        }
        out.groups.emplace_back(label, kept);
    }
    if (files.empty()) {
        out.folder = home_folder();
        return out;
    }
    std::vector<std::string> common = components(base::to_path(files[0]).parent_path());
    // n is how many leading components are still shared, and it can only shrink as files are
    // added. "/v/day/a/1.mp4" and "/v/Day/b/2.mp4" leave "/v/day", in the spelling of the first
    // file.
    size_t n = common.size();
    for (size_t i = 1; i < files.size(); ++i) {
        const std::vector<std::string> c = components(base::to_path(files[i]).parent_path());
        size_t k = 0;
        while (k < n && k < c.size() && same_name(common[k], c[k])) ++k;
        n = k;
    }
    std::string folder = n ? base::path_str(join(common, n)) : std::string();
    // With nothing shared, folder is empty and counts as too general as well. The first file that
    // is not audio by its extension then gives the folder; if they are all audio, the first file
    // does.
    if (carpeta_demasiado_general(folder)) {
        std::string pick = files[0];
        for (const std::string& f : files) {
            if (!ext_audio().count(base::lower_ext(base::to_path(f)))) {
                pick = f;
                break;
            }
        }
        folder = base::path_str(base::to_path(pick).parent_path());
    }
    out.folder = folder;
    return out;
}

std::string rel_path(const std::string& path, const std::string& folder) {
    const std::vector<std::string> p = components(base::absolute_path(path));
    const std::vector<std::string> f = components(base::absolute_path(folder));
    size_t k = 0;
    while (k < p.size() && k < f.size() && same_name(p[k], f[k])) ++k;
    if (k == 0) return path;  // nothing shared: another drive
    fs::path out;
    // One ".." is added for each folder component beyond the shared part: "/a/b/c.mp4" relative to
    // "/a/d" gives "../b/c.mp4".
    for (size_t i = k; i < f.size(); ++i) out /= "..";
    for (size_t i = k; i < p.size(); ++i) out /= base::to_path(p[i]);
    return base::path_str(out);
}

std::string lane_label(const Clip& c) {
    // A device that is present but not marked explicit is ignored, and the label is built from the
    // probe's data.
    if (c.explicit_device && c.device) return *c.device;
    if (c.info.video) {
        const int w = c.info.video->width, h = c.info.video->height;
        const std::string fps = fps_label(c.info.video->fps);
        // Without a maker the name is one sentence of the program, which the page says in its language.
        if (c.info.make.empty()) return base::format("Cámara %dx%d %sp", w, h, fps);
        return base::format("%s %dx%d %sp", base::cp_left(base::strip(c.info.make), 20), w, h, fps);
    }
    const std::string name = c.name;
    const size_t dot = name.rfind('.');
    // The text from the last dot is upper-cased and its dot removed, so "take.wav" gives "Audio
    // WAV". A name without a dot gives no extension.
    std::string ext = dot == std::string::npos ? std::string() : base::upper(name.substr(dot));
    while (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    return "Audio " + ext;
}

std::pair<uintmax_t, std::string> huella_archivo(const std::string& path) {
    const fs::path p = base::to_path(path);
    const uintmax_t size = fs::file_size(p);
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::system_error(errno, std::generic_category(), path);
    std::string sample = read_some(f, MIB);
    // Above 2 MiB the first and last samples cannot overlap. Between 1 and 2 MiB just the first
    // MiB is hashed, which is why clave_copia reads such files whole.
    if (size > 2 * MIB) {
        // Clearing the stream's flags lets the seek work even if the first read ended early.
        f.clear();
        f.seekg(-static_cast<std::streamoff>(MIB), std::ios::end);
        sample += read_some(f, MIB);
    }
    if (f.bad()) throw std::system_error(EIO, std::generic_category(), path);
    return {size, base::sha1_hex(sample)};
}

namespace {

// The key that decides whether two files of one size hold the same bytes, reading at most 2 MiB
// of each: a file of up to 2 MiB is read whole (the sample alone, its first MiB, could not tell
// apart two files that differ after it); a longer one gives the sampled key of huella_archivo.
std::pair<uintmax_t, std::string> clave_copia(const std::string& path) {
    const fs::path p = base::to_path(path);
    const uintmax_t size = fs::file_size(p);
    // The size is part of both kinds of key, so a sampled key and a whole-file key cannot meet:
    // they belong to sizes on opposite sides of 2 MiB.
    if (size > 2 * MIB) return huella_archivo(path);
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::system_error(errno, std::generic_category(), path);
    const std::string whole = read_some(f, 2 * MIB);
    if (f.bad()) throw std::system_error(EIO, std::generic_category(), path);
    return {size, base::sha1_hex(whole)};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> find_duplicados(const std::vector<Clip>& clips,
                                                                 const std::function<void()>& check) {
    // Size groups in order of their first clip.
    std::vector<std::pair<uintmax_t, std::vector<size_t>>> by_size;
    for (size_t i = 0; i < clips.size(); ++i) {
        std::error_code ec;
        const uintmax_t size = fs::file_size(base::to_path(clips[i].path), ec);
        // A clip whose size cannot be read is left out of the search, and the others go on.
        if (ec) continue;
        auto it = std::find_if(by_size.begin(), by_size.end(), [&](const auto& g) { return g.first == size; });
        if (it == by_size.end()) by_size.push_back({size, {i}});
        else it->second.push_back(i);
    }
    // One table of keys for the whole walk: the first clip met with a key stands for it.
    std::map<std::pair<uintmax_t, std::string>, size_t> seen;
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [size, members] : by_size) {
        // A size that occurs once cannot have a copy, so that file is never opened.
        if (members.size() < 2) continue;
        for (size_t i : members) {
            // The call stands outside the try block, so an exception from it leaves the function
            // and stops the search, while a read failure below skips one clip.
            if (check) check();
            std::pair<uintmax_t, std::string> key;
            try {
                key = clave_copia(clips[i].path);
            } catch (const std::exception&) {
                continue;
            }
            // emplace keeps the entry already there, so later copies are paired with the first
            // clip read: three equal files A, B and C give (A, B) and (A, C), not (B, C).
            auto [it, nuevo] = seen.emplace(std::move(key), i);
            if (!nuevo) out.emplace_back(clips[it->second].name, clips[i].name);
        }
    }
    return out;
}

}  // namespace engine
