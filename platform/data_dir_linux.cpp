// Data folder and user folders on Linux.
#include "platform/data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/paths.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Reads one entry of the desktop's user-dirs.dirs file ("XDG_VIDEOS_DIR="$HOME/Vídeos"").
// None when the file or the entry is missing, or when the entry names the home folder itself,
// which the desktop uses to switch the folder off.
std::optional<fs::path> xdg_user_dir(const std::string& key) {
    std::string config = env_or_empty("XDG_CONFIG_HOME");
    fs::path file = config.empty() ? home_dir() / ".config" / "user-dirs.dirs"
                                   : base::to_path(config) / "user-dirs.dirs";
    // A desktop file of a few hundred bytes: a link to a device or a FIFO in its place reads as
    // no file at all.
    const std::optional<std::string> text = base::read_regular_file(file, 64 * 1024);
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string line;
    const std::string prefix = key + "=";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::string v = line.substr(prefix.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        fs::path p;
        if (v.compare(0, 5, "$HOME") == 0) {
            std::string rest = v.substr(5);
            while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
            if (rest.empty()) return std::nullopt;
            p = home_dir() / base::to_path(rest);
        } else if (!v.empty() && v.front() == '/') {
            p = base::to_path(v);
        } else {
            return std::nullopt;
        }
        return p;
    }
    return std::nullopt;
}

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

fs::path home_dir() {
    std::string h = env_or_empty("HOME");
    if (!h.empty()) return base::to_path(h);
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* res = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
        *res->pw_dir)
        return base::to_path(res->pw_dir);
    throw std::runtime_error("no se encuentra la carpeta personal");
}

fs::path dir_datos() {
    fs::path d = home_dir() / ".config" / "dravenel";
    fs::create_directories(d);
    return d;
}

fs::path videos_dir() {
    if (auto p = xdg_user_dir("XDG_VIDEOS_DIR")) return *p;
    return home_dir() / "Videos";
}

fs::path desktop_dir() {
    if (auto p = xdg_user_dir("XDG_DESKTOP_DIR")) return *p;
    return home_dir() / "Desktop";
}

fs::path fallback_results_base() {
    fs::path v = videos_dir();
    if (is_dir(v)) return v;
    fs::path d = desktop_dir();
    if (is_dir(d)) return d;
    return home_dir();
}

}  // namespace platform
