// Windows path text rules (ntpath.splitdrive and ntpath.normpath).
#include "platform/win_path.h"

#include <vector>

namespace platform {

namespace {
// Works on path text without touching the file system. win_normpath converts the separators, takes
// the drive from win_drive, moves a root backslash into the prefix and then reduces the remaining
// components one by one. With "C:/a/./b/../c" the prefix becomes "C:\" and the components a and c
// are left, giving "C:\a\c".
bool is_sep(char c) { return c == '\\' || c == '/'; }
}  // namespace

std::string win_drive(const std::string& p) {
    // Exactly two leading separators start a share path; a third one rules it out. In
    // "\\server\share\x" the server ends at index 8 and the share at 14, so the first 14
    // characters are the drive.
    if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1]) && !(p.size() >= 3 && is_sep(p[2]))) {
        size_t server_end = p.find_first_of("\\/", 2);
        if (server_end == std::string::npos) return "";
        size_t share_end = p.find_first_of("\\/", server_end + 1);
        if (share_end == server_end + 1) return "";
        return share_end == std::string::npos ? p : p.substr(0, share_end);
    }
    if (p.size() >= 2 && p[1] == ':') return p.substr(0, 2);
    return "";
}

std::string win_normpath(const std::string& path) {
    if (path.rfind("\\\\.\\", 0) == 0 || path.rfind("\\\\?\\", 0) == 0) return path;
    std::string p = path;
    for (char& c : p)
        if (c == '/') c = '\\';
    std::string prefix = win_drive(p);
    std::string rest = p.substr(prefix.size());
    if (!rest.empty() && rest[0] == '\\') {
        prefix += '\\';
        size_t k = rest.find_first_not_of('\\');
        rest = k == std::string::npos ? std::string() : rest.substr(k);
    }
    std::vector<std::string> comps;
    size_t start = 0;
    for (;;) {
        size_t end = rest.find('\\', start);
        comps.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    size_t i = 0;
    while (i < comps.size()) {
        if (comps[i].empty() || comps[i] == ".") {
            comps.erase(comps.begin() + static_cast<long>(i));
        } else if (comps[i] == "..") {
            if (i > 0 && comps[i - 1] != "..") {
                // Removes the name and the ".." after it, then steps back so that i points at the
                // component that followed them.
                comps.erase(comps.begin() + static_cast<long>(i) - 1,
                            comps.begin() + static_cast<long>(i) + 1);
                --i;
            } else if (i == 0 && !prefix.empty() && prefix.back() == '\\') {
                // Nothing lies above the root, so "C:\..\a" becomes "C:\a".
                comps.erase(comps.begin());
            } else {
                // Without a root the ".." has to stay, as in "..\a" or "C:..\a".
                ++i;
            }
        } else {
            ++i;
        }
    }
    if (prefix.empty() && comps.empty()) comps.push_back(".");
    std::string out = prefix;
    for (size_t k = 0; k < comps.size(); ++k) {
        if (k) out += '\\';
        out += comps[k];
    }
    return out;
}

}  // namespace platform
