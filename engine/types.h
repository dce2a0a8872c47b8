// Records shared by the media layer, the sync engine, the timeline writers and the tools that
// read a finished synchronisation: ProbeInfo, Clip, SyncResult, DriftRecord.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace engine {

class RawAudio;  // analysis audio on disk (extract.h)

struct VideoInfo {
    int width = 0;
    int height = 0;
    double fps = 25.0;
    std::string codec;
    bool operator==(const VideoInfo&) const = default;
};

struct AudioInfo {
    int channels = 1;
    int rate = 48000;
    std::string codec;
    bool operator==(const AudioInfo&) const = default;
};

// What probe() returns for one media file; fields in this order.
struct ProbeInfo {
    double duration = 0.0;
    std::optional<VideoInfo> video;
    std::optional<AudioInfo> audio;
    std::string created;
    std::string make;
    std::string fecha;
    bool operator==(const ProbeInfo&) const = default;
};

// Sound fingerprint: NB x n band onsets at ENV_RATE frames per second, row-major (band, frame).
struct Fingerprint {
    int nb = 0;
    size_t n = 0;
    std::vector<float> data;
    float at(int band, size_t frame) const { return data[static_cast<size_t>(band) * n + frame]; }
};

// One media file of a synchronisation.
struct Clip {
    std::string path;                     // absolute
    std::string name;
    std::optional<std::string> device;    // given device name
    bool explicit_device = false;         // a device name was given
    std::string rel;                      // relative to the job's folder
    ProbeInfo info;                       // the probe's fields
    std::string group;                    // lane label
    int id = 0;                           // index in clips
    std::optional<double> ts;             // creation time, epoch seconds
    // During analysis.
    std::shared_ptr<RawAudio> raw;
    std::shared_ptr<Fingerprint> fp;
    bool danado = false;
    // On a recorder replaced by its clock-corrected copy.
    std::optional<std::string> orig_name;
    std::optional<std::string> orig_path;
    bool corrected = false;
    std::optional<double> k;

    double duration() const { return info.duration; }
    bool has_video() const { return info.video.has_value(); }
    bool has_audio() const { return info.audio.has_value(); }
};

// Input of every timeline writer and of the wedding-wide tools.
struct SyncResult {
    std::vector<Clip> clips;
    std::map<int, double> positions;        // clip id -> start in seconds on the timeline
    std::set<int> synced;                   // placed by sound or by their camera's clock
    std::set<int> approx;                   // placed by recording time only
    std::map<int, double> conf;             // missing id counts 0
    std::string folder;
    std::optional<double> unsynced_start;   // none when every clip is placed

    double conf_of(int id) const {
        auto it = conf.find(id);
        return it == conf.end() ? 0.0 : it->second;
    }
};

// One measured recorder clock.
struct DriftRecord {
    std::string name;
    double ppm = 0.0;       // positive when the recorder runs fast
    bool corrected = false;
    std::optional<double> err_ppm;   // uncorrected entries
    std::optional<double> tramo_s;   // uncorrected entries
    std::optional<std::string> file; // corrected entries: path of the copy
};

// Timeline marker: seconds (from the timeline's or the clip's start), name, comment.
struct Marker {
    double t = 0.0;
    std::string name;
    std::string comment;
};

}  // namespace engine
