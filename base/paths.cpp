/*
 * Handles paths in two ways: thin wrappers over std::filesystem, and winpath functions that apply
 * Windows rules to plain text without touching the disk. In winpath, join, dirname and basename
 * rest on splitdrive, which cuts a path into drive and remainder as views of the caller's text.
 * They copy those views into new strings before returning, while is_absolute tests the leading
 * characters itself.
 */
#include "base/paths.h"

#include "base/text.h"

namespace base {

std::string path_str(const fs::path& p) { return p.string(); }

fs::path to_path(std::string_view utf8) { return fs::path(std::string(utf8)); }

fs::path absolute_path(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    // If absolute() fails, the input is used as given, so the result can still be relative.
    if (ec) a = p;
    a = a.lexically_normal();
    // "/a/b/" -> "/a/b", as os.path.abspath writes it.
    if (!a.has_filename() && a.has_relative_path()) a = a.parent_path();
    return a;
}

std::string base_name(const fs::path& p) { return p.filename().string(); }
std::string stem_of(const fs::path& p) { return p.stem().string(); }
std::string lower_ext(const fs::path& p) { return lower(p.extension().string()); }

namespace winpath {

namespace {

bool is_sep(char c) { return c == '\\' || c == '/'; }

// ntpath.splitdrive: "C:", "\\server\share", "\\?\UNC\server\share" or a device
// "\\.\device" (either slash), else no drive.
std::pair<std::string_view, std::string_view> splitdrive(std::string_view p) {
    if (p.size() >= 2) {
        if (is_sep(p[0]) && is_sep(p[1])) {
            size_t start = 2;
            if (p.size() >= 8) {
                // normcase lets "//?/unc/" match too. Scanning from 8 makes "\\?\UNC\srv\share\x"
                // split after "share"; from 2 it would split after "UNC".
                std::string head = normcase(p.substr(0, 8));
                if (head == "\\\\?\\unc\\") start = 8;
            }
            auto find_sep = [&](size_t from) {
                for (size_t i = from; i < p.size(); ++i)
                    if (is_sep(p[i])) return i;
                return std::string_view::npos;
            };
            size_t index = find_sep(start);
            // With no separator after the server or share, the whole text is the drive and the
            // remainder is empty.
            if (index == std::string_view::npos) return {p, p.substr(p.size())};
            size_t index2 = find_sep(index + 1);
            if (index2 == std::string_view::npos) return {p, p.substr(p.size())};
            return {p.substr(0, index2), p.substr(index2)};
        }
        if (p[1] == ':') return {p.substr(0, 2), p.substr(2)};
    }
    return {p.substr(0, 0), p};
}

// Trailing separators leave the head unless it holds nothing else, which keeps the root: "C:\a\b"
// gives "C:\a" and "b", "C:\x" gives "C:\" and "x".
std::pair<std::string, std::string> split(std::string_view p) {
    auto [d, rest] = splitdrive(p);
    size_t i = rest.size();
    while (i > 0 && !is_sep(rest[i - 1])) --i;
    std::string_view head = rest.substr(0, i), tail = rest.substr(i);
    std::string_view stripped = head;
    while (!stripped.empty() && is_sep(stripped.back())) stripped.remove_suffix(1);
    if (stripped.empty()) stripped = head;
    return {std::string(d) + std::string(stripped), std::string(tail)};
}

}  // namespace

std::string join(std::string_view a, std::string_view b) {
    auto [rd, rp] = splitdrive(a);
    std::string result_drive(rd), result_path(rp);
    auto [pd, pp] = splitdrive(b);
    if (!pp.empty() && is_sep(pp[0])) {
        // A rooted b drops a's path but keeps its drive unless b names one: "C:\a" with "\b" gives
        // "C:\b".
        if (!pd.empty() || result_drive.empty()) result_drive = pd;
        result_path = pp;
    } else if (!pd.empty() && pd != result_drive) {
        if (lower(pd) != lower(result_drive)) {
            result_drive = pd;
            result_path = pp;
        } else {
            // Same drive in another case: b's spelling wins and the paths are joined, so "C:\a"
            // with "c:b" gives "c:\a\b".
            result_drive = pd;
            if (!result_path.empty() && !is_sep(result_path.back())) result_path += '\\';
            result_path += pp;
        }
    } else {
        if (!result_path.empty() && !is_sep(result_path.back())) result_path += '\\';
        result_path += pp;
    }
    // A share needs a separator before a relative path, but "C:" must not get one: "C:x" is
    // relative to that drive's current folder.
    if (!result_path.empty() && !is_sep(result_path[0]) && !result_drive.empty() &&
        result_drive.back() != ':')
        return result_drive + "\\" + result_path;
    return result_drive + result_path;
}

std::string dirname(std::string_view p) { return split(p).first; }
std::string basename(std::string_view p) { return split(p).second; }

std::string normcase(std::string_view p) {
    std::string s(p);
    for (char& c : s)
        if (c == '/') c = '\\';
    return lower(s);
}

bool is_absolute(std::string_view p) {
    if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) return true;
    return p.size() >= 3 && p[1] == ':' && is_sep(p[2]);
}

}  // namespace winpath

}  // namespace base
