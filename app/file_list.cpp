// File lists for the page.
#include "app/file_list.h"

#include <system_error>

#include "base/errors.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/data_dir.h"

namespace app {
namespace fs = std::filesystem;

namespace {

// Text made only of c comes back empty.
std::string strip_char(std::string s, char c) {
    size_t a = s.find_first_not_of(c);
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(c);
    return s.substr(a, b - a + 1);
}

// A 1080-line video reads "Vídeo 1080p", then the rate label and "fps"; without a video stream it
// is "Audio". The silent note is added when there is no audio stream.
std::string kind_label(const engine::ProbeInfo& info, const MediaAccess& media) {
    std::string k;
    if (info.video)
        k = "Vídeo " + std::to_string(info.video->height) + "p " + media.fps_label(info.video->fps) +
            " fps";
    else
        k = "Audio";
    if (!info.audio) k += " · sin sonido";
    return k;
}

}  // namespace

std::string clean_pasted_path(std::string_view text) {
    // Each kind of quote is trimmed once, double before single, so "'/a b.mov'" loses both layers,
    // while single quotes outside double ones leave the double ones in place.
    std::string s = strip_char(strip_char(base::strip(text), '"'), '\'');
    // Only "~" alone or before a slash means the home folder; "~x/y" is taken as an ordinary
    // relative name.
    if (s == "~" || s.rfind("~/", 0) == 0) s = base::path_str(platform::home_dir()) + s.substr(1);
    return base::path_str(base::absolute_path(base::to_path(s)));
}

base::json empty_file_list() {
    base::json r = base::json::object();
    r["files"] = base::json::array();
    r["skipped"] = base::json::array();
    return r;
}

base::json describe_files(const std::vector<std::string>& paths,
                          const std::optional<std::string>& label, const MediaAccess& media) {
    if (!media.tools_ok)
        throw base::InvalidInput("Falta ffmpeg. Abre «Instalar requisitos» y vuelve a intentarlo.");
    base::json files = base::json::array();
    base::json skipped = base::json::array();
    for (const auto& given : paths) {
        const std::string path = clean_pasted_path(given);
        const std::string name = base::base_name(base::to_path(path));
        std::error_code ec;
        // The cheap tests come first, so the probe runs only on existing files with a media name.
        if (!fs::is_regular_file(base::to_path(path), ec) || !media.is_media(name)) {
            skipped.push_back(name);
            continue;
        }
        auto info = media.probe(path);
        // Written as a negated comparison so that a duration that is not a number is skipped too.
        if (!info || !(info->duration > 0)) {
            skipped.push_back(name);
            continue;
        }
        base::json rec = base::json::object();
        rec["path"] = path;
        rec["name"] = name;
        rec["seconds"] = info->duration;
        rec["kind"] = kind_label(*info, media);
        rec["video"] = info->video.has_value();
        rec["audio"] = info->audio.has_value();
        files.push_back(std::move(rec));
    }
    base::json r = base::json::object();
    r["files"] = std::move(files);
    r["skipped"] = std::move(skipped);
    // The key is present even without a label, as null.
    r["label"] = label ? base::json(*label) : base::json(nullptr);
    return r;
}

base::json add_from_folder(const std::string& folder, const MediaAccess& media) {
    std::vector<std::string> found = media.walk_media(folder);
    // Checked before describe_files, so an empty folder gets this message even when the media
    // tools are missing.
    if (found.empty())
        throw base::InvalidInput("En esa carpeta no hay vídeos ni audios que pueda leer.");
    size_t slash = folder.find_last_of('/');
    // "/a/Rodaje" gives "Rodaje"; text without a slash is used whole, and text ending in one gives
    // an empty label.
    std::string last = slash == std::string::npos ? folder : folder.substr(slash + 1);
    return describe_files(found, last, media);
}

}  // namespace app
