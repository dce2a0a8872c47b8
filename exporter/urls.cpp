/*
 * Turns the path of a media file into the percent-encoded URL each editor reads. path_url and
 * file_url test in the same order: drive path, share path, then everything else. The first two are
 * normalised purely as text, so they do not depend on the current folder; the last is made
 * absolute first. Each branch ends in percent_encode, which leaves "/" alone and so needs the
 * backslashes already turned into slashes.
 */
#include "exporter/urls.h"

#include <vector>

#include "base/paths.h"

namespace exporter {

namespace {

// ASCII classes by hand: the <cctype> ones follow the process locale.
bool ascii_letter(unsigned char b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }
bool ascii_digit(unsigned char b) { return b >= '0' && b <= '9'; }

// Only the first two characters count, so a relative name such as "a:b" is taken for a drive path
// too.
bool is_drive_path(std::string_view p) {
    return p.size() >= 2 && ascii_letter(static_cast<unsigned char>(p[0])) && p[1] == ':';
}

bool is_share_path(std::string_view p) { return p.size() >= 2 && p[0] == '\\' && p[1] == '\\'; }

// Windows full-path rules on text: one separator, "." and ".." resolved (never above the root),
// written with "/" . A drive-relative path ("C:x") is taken from the drive's root.
std::string windows_normalised(std::string_view p) {
    std::string s(p);
    for (char& ch : s) {
        if (ch == '\\') ch = '/';
    }
    std::string head;
    std::string_view rest;
    if (is_drive_path(s)) {
        head = s.substr(0, 2);
        rest = std::string_view(s).substr(2);
    } else {
        // "//host/share": the host and share stay as the root.
        std::string_view v(s);
        // For "\\srv\v\a\..\b.mov" the view is now "srv/v/a/../b.mov": host_end is 3, share_end 5,
        // head "//srv/v" and rest "/a/../b.mov", which gives "//srv/v/b.mov". With no share, all
        // of it becomes head.
        v.remove_prefix(2);
        size_t host_end = v.find('/');
        size_t share_end = host_end == std::string_view::npos ? host_end : v.find('/', host_end + 1);
        head = "//" + std::string(v.substr(0, share_end));
        rest = share_end == std::string_view::npos ? std::string_view() : v.substr(share_end);
    }
    // The segments are views into s, so s must not change from here on.
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= rest.size()) {
        size_t j = rest.find('/', i);
        if (j == std::string_view::npos) j = rest.size();
        std::string_view seg = rest.substr(i, j - i);
        if (seg == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out = head + "/";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out;
}

std::string local_absolute(std::string_view p) {
    return base::path_str(base::absolute_path(base::to_path(p)));
}

std::string percent_encode(std::string_view s, bool keep_colon) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3 / 2);
    for (char ch : s) {
        // Without the cast a byte above 127 could be negative and index outside hex; "é" in UTF-8
        // (C3 A9) gives "%C3%A9".
        unsigned char b = static_cast<unsigned char>(ch);
        if (ascii_letter(b) || ascii_digit(b) || b == '_' || b == '.' || b == '-' || b == '~' || b == '/' ||
            (keep_colon && b == ':')) {
            out += ch;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

}  // namespace

std::string path_url(std::string_view p) {
    if (is_drive_path(p)) {
        std::string n = windows_normalised(p);
        // The drive colon is written by hand because percent_encode would give "%3A" in upper
        // case.
        return "file://localhost/" + n.substr(0, 1) + "%3a" + percent_encode(n.substr(2), false);
    }
    if (is_share_path(p)) return "file:" + percent_encode(windows_normalised(p), false);
    return "file://localhost" + percent_encode(local_absolute(p), false);
}

std::string file_url(std::string_view p) {
    if (is_drive_path(p)) return "file:///" + percent_encode(windows_normalised(p), true);
    if (is_share_path(p)) return "file:" + percent_encode(windows_normalised(p), true);
    return "file://" + percent_encode(local_absolute(p), true);
}

}  // namespace exporter
