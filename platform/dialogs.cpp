// Dialog routes (the window first, else this system's own dialog) and the filter table.
#include "platform/dialogs.h"

#include <stdexcept>

#include "base/text.h"

namespace platform {

namespace {

std::string upper_lower_glob(std::string_view pattern) {
    std::string out;
    for (char c : pattern) {
        if (c >= 'a' && c <= 'z') {
            out += '[';
            out += c;
            out += static_cast<char>(c - 'a' + 'A');
            out += ']';
        } else if (c >= 'A' && c <= 'Z') {
            out += '[';
            out += static_cast<char>(c - 'A' + 'a');
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

std::string strip_trailing_separators(std::string s) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    return s;
}

}  // namespace

std::vector<std::string> dialog_filter_descriptions(std::string_view kind) {
    if (kind == "ref")
        return {"Vídeo, imágenes y audio (*.mp4;*.mov;*.m4v;*.mxf;*.mkv;*.avi;*.mts;*.webm;*.jpg;"
                "*.jpeg;*.png;*.tif;*.tiff;*.webp;*.heic)",
                "Todos los archivos (*.*)"};
    return {"Vídeo y audio (*.mp4;*.mov;*.mts;*.m2ts;*.mxf;*.avi;*.mkv;*.m4v;*.3gp;*.mpg;*.mpeg;"
            "*.ts;*.vob;*.webm;*.wmv;*.flv;*.dv;*.lrv;*.wav;*.mp3;*.m4a;*.aif;*.aiff;*.aac;*.flac;"
            "*.bwf;*.caf;*.ogg;*.opus;*.wma;*.ac3;*.mp2;*.mka;*.rf64;*.w64)",
            "Todos los archivos (*.*)"};
}

FileFilter parse_filter(std::string_view description) {
    FileFilter f;
    size_t open = description.rfind('(');
    if (open == std::string_view::npos || description.empty() || description.back() != ')') {
        f.name = base::strip(description);
        f.patterns = {"*"};
        return f;
    }
    f.name = base::strip(description.substr(0, open));
    std::string_view list = description.substr(open + 1, description.size() - open - 2);
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        std::string p = base::strip(list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (p == "*.*" || p == "*")
            f.patterns.push_back("*");
        else if (!p.empty())
            f.patterns.push_back(upper_lower_glob(p));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return f;
}

std::vector<FileFilter> dialog_filters(std::string_view kind) {
    std::vector<FileFilter> out;
    for (const auto& d : dialog_filter_descriptions(kind)) out.push_back(parse_filter(d));
    return out;
}

std::vector<std::string> choose_files(std::string_view kind, std::string_view titulo) {
    if (window::is_open()) {
        try {
            return window::open_files(true, dialog_filters(kind));
        } catch (const std::exception&) {
            return window::open_files(true, {});
        }
    }
    return zenity_choose_files(kind, titulo);
}

std::optional<std::string> choose_folder(std::string_view titulo) {
    if (window::is_open()) {
        auto r = window::choose_folder();
        if (!r || r->empty()) return std::nullopt;
        return strip_trailing_separators(*r);
    }
    auto r = zenity_choose_folder(titulo);
    if (!r) return std::nullopt;
    return strip_trailing_separators(*r);
}

std::vector<std::string> dialog_lines(std::string_view out) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= out.size()) {
        size_t end = out.find('\n', start);
        std::string line = base::strip(out.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!line.empty()) lines.push_back(std::move(line));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

std::string title_without_quotes(std::string_view titulo) {
    std::string t;
    for (char c : titulo)
        if (c != '"') t += c;
    return t;
}

}  // namespace platform
