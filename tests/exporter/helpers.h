// Hand-made synchronisation results and a scratch folder for the timeline writer tests.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "engine/types.h"

namespace bvtest {

inline engine::VideoInfo video(int w, int h, double fps) { return {w, h, fps, "h264"}; }
inline engine::AudioInfo audio(int channels, int rate = 48000) { return {channels, rate, "aac"}; }

// Builds a clip whose relative path equals its name. An empty path puts it under a fixed media
// folder; tests that check file URLs pass their own.
inline engine::Clip clip(int id, std::string name, std::string group, double duration,
                         std::optional<engine::VideoInfo> v, std::optional<engine::AudioInfo> a,
                         std::string path = {}) {
    engine::Clip c;
    c.id = id;
    // Has to come before name is moved from below.
    c.path = path.empty() ? "/media/boda/" + name : std::move(path);
    c.rel = name;
    c.name = std::move(name);
    c.group = std::move(group);
    c.info.duration = duration;
    c.info.video = v;
    c.info.audio = a;
    return c;
}

// Adds a clip placed by sound at pos.
inline void place(engine::SyncResult& job, engine::Clip c, double pos, double conf = 10.0) {
    // The id is read for all three tables before the clip is moved into the list. Tests that need
    // a clip without a position push it to job.clips directly.
    job.positions[c.id] = pos;
    job.synced.insert(c.id);
    job.conf[c.id] = conf;
    job.clips.push_back(std::move(c));
}

// Binary mode keeps CRLF as written. A file that cannot be opened reads as an empty string.
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A private folder under the system temporary folder, removed with its contents.
class Scratch {
public:
    Scratch() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "bv_exporter_XXXXXX").string();
        // mkdtemp replaces the X's inside the string itself, so tmpl holds the real folder name
        // afterwards.
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        dir_ = tmpl;
    }
    ~Scratch() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

}  // namespace bvtest
