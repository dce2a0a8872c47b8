// Dialog routes (the window first, else this system's own dialog) and the filter table.
#include "platform/dialogs.h"

#include <stdexcept>

#include "base/text.h"

namespace platform {

namespace {

// Turns filter descriptions into names and glob patterns, cleans the texts shown in dialogs, and
// sends each request to the desktop window or to zenity. A description is split by filter_parts,
// may take the page's name in named_filter_parts, and becomes a FileFilter in filter_of, where
// letters are widened so that "*.mp4" gives "*.[mM][pP]4". The route is picked anew on each call
// by window::is_open(), and no state is kept between calls. The script functions at the end
// prepare text that will sit inside double quotes.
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

std::pair<std::string, std::string> filter_parts(std::string_view description) {
    // The last "(" is the one that counts, so a name may hold parentheses of its own: "Audio (WAV)
    // (*.wav)" gives "Audio (WAV)" and "*.wav".
    size_t open = description.rfind('(');
    if (open == std::string_view::npos || description.empty() || description.back() != ')')
        return {base::strip(description), "*.*"};
    // The 2 leaves out both parentheses: "A (*.b)" has 7 characters and open is 2, so 3 characters
    // are taken from position 3, "*.b".
    return {base::strip(description.substr(0, open)),
            std::string(description.substr(open + 1, description.size() - open - 2))};
}

namespace {

// A filter named `name` over the pattern list as written.
FileFilter filter_of(std::string name, std::string_view list) {
    FileFilter f;
    f.name = std::move(name);
    size_t start = 0;
    // With <= an empty list, or the empty piece after a final ";", still gets one round; it adds
    // no pattern, and the missing ";" ends the loop.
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

}  // namespace

FileFilter parse_filter(std::string_view description) {
    auto [name, patterns] = filter_parts(description);
    return filter_of(std::move(name), patterns);
}

std::string dialog_text(std::string_view s) {
    std::string limpio;
    // Repair comes before decoding, and dropping comes before trimming, so blanks uncovered by a
    // dropped character go too: "| Clips" ends as "Clips".
    for (char32_t c : base::to_u32(base::utf8_repair(s)))
        if (c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0) && c != 0x2028 && c != 0x2029 && c != '|')
            base::append_utf8(limpio, c);
    return base::cp_left(base::strip(limpio), 200);
}

std::vector<std::pair<std::string, std::string>> named_filter_parts(std::string_view kind,
                                                                   const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& d : dialog_filter_descriptions(kind)) {
        auto parts = filter_parts(d);
        // One pair is pushed per round, so out.size() is the index of the current filter. A list
        // of names that is too short leaves the later filters with their own names.
        if (out.size() < names.size())
            if (std::string n = dialog_text(names[out.size()]); !n.empty()) parts.first = std::move(n);
        out.push_back(std::move(parts));
    }
    return out;
}

std::vector<FileFilter> dialog_filters(std::string_view kind, const std::vector<std::string>& names) {
    std::vector<FileFilter> out;
    // The pairs belong to a temporary vector that lives until the loop ends, so each name can be
    // moved out instead of copied.
    for (auto& [name, patterns] : named_filter_parts(kind, names)) out.push_back(filter_of(std::move(name), patterns));
    return out;
}

std::vector<std::string> choose_files(std::string_view kind, std::string_view titulo,
                                      const std::vector<std::string>& filtros) {
    if (window::is_open()) {
        const std::string_view t = titulo.empty() ? std::string_view("Elige los archivos") : titulo;
        try {
            return window::open_files(true, dialog_filters(kind, filtros), t);
        } catch (const std::exception&) {
            // The second attempt has no handler around it: if it throws as well, the exception
            // reaches the caller.
            return window::open_files(true, {}, t);
        }
    }
    // The title goes on as given, even when empty, because zenity_files_argv picks its fallback by
    // kind.
    return zenity_choose_files(kind, titulo, filtros);
}

std::optional<std::string> choose_folder(std::string_view titulo) {
    if (window::is_open()) {
        auto r = window::choose_folder(titulo);
        // An empty path counts as a cancel, so callers have a single case to handle.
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
    // Walks the text as filter_of walks its list: "/a\n\n/b\n" gives "/a" and "/b", the blank
    // middle line and the empty tail being dropped.
    while (start <= out.size()) {
        size_t end = out.find('\n', start);
        std::string line = base::strip(out.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!line.empty()) lines.push_back(std::move(line));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// Going byte by byte cannot split a character, since in UTF-8 the byte of '"' does not occur
// inside a longer sequence.
std::string title_without_quotes(std::string_view titulo) {
    std::string t;
    for (char c : titulo)
        if (c != '"') t += c;
    return t;
}

namespace {

// The characters of s with double quotes dropped and control characters as spaces, each passed
// to put with the text being built.
template <class Put>
std::string script_text(std::string_view s, Put put) {
    std::string out;
    for (char32_t c : base::to_u32(base::utf8_repair(title_without_quotes(s)))) {
        // The replacement happens before put runs, so no escaping rule ever meets a line break:
        // "a\nb" arrives as "a b".
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029) c = ' ';
        put(out, c);
    }
    return out;
}

}  // namespace

std::string powershell_text(std::string_view s) {
    return script_text(s, [](std::string& out, char32_t c) {
        // The straight double quote is not in this list because script_text has already removed
        // it.
        if (c == '$' || c == '`' || c == 0x201c || c == 0x201d || c == 0x201e) out += '`';
        base::append_utf8(out, c);
    });
}

std::string applescript_text(std::string_view s) {
    return script_text(s, [](std::string& out, char32_t c) {
        // Without the doubling, a backslash at the end of the text would escape the closing quote
        // of the AppleScript string.
        if (c == '\\') out += '\\';
        base::append_utf8(out, c);
    });
}

}  // namespace platform
