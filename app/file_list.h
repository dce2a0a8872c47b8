// The page's file lists: media files the user chose, or every media file below a folder,
// described with their probe data. The media layer is handed in (engine::probe,
// engine::is_media, engine::walk_media, engine::fps_label), so tests can answer from a table.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "engine/types.h"

namespace app {

struct MediaAccess {
    bool tools_ok = false;  // engine::tools_ok()
    std::function<std::optional<engine::ProbeInfo>(const std::string& path)> probe;
    std::function<bool(const std::string& name)> is_media;
    std::function<std::vector<std::string>(const std::string& folder)> walk_media;
    std::function<std::string(double fps)> fps_label;
};

// A pasted path as the user meant it: white space, then double quotes, then single quotes
// trimmed at both ends, a leading "~" expanded, made absolute and normalised. Pure but for
// the home folder and the current folder.
std::string clean_pasted_path(std::string_view text);

// The description record {"files", "skipped", "label"} of the given paths, in their order:
// each usable media file as {"path", "name", "seconds", "kind", "video", "audio"}; missing,
// non-media, unreadable and zero-length files go to "skipped" by their last component. Throws
// base::InvalidInput("Falta ffmpeg. Abre «Instalar requisitos» y vuelve a intentarlo.") when
// the media tools are not usable, even for no paths.
base::json describe_files(const std::vector<std::string>& paths,
                          const std::optional<std::string>& label, const MediaAccess& media);

// describe_files of every media file below folder, labelled with the folder text's last
// component. Throws base::InvalidInput("En esa carpeta no hay vídeos ni audios que pueda
// leer.") when there is none.
base::json add_from_folder(const std::string& folder, const MediaAccess& media);

// The empty list record {"files": [], "skipped": []} of a cancelled dialog.
base::json empty_file_list();

}  // namespace app
