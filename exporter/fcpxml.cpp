/*
 * Builds an FCPXML document in memory from a finished synchronisation and writes it to disk as the
 * last step. Frame rate, size and layout are settled first, because clips lacking a usable rate or
 * dimensions borrow the sequence's. Each clip is then registered as an asset, with Formats handing
 * out shared format ids, and the lane loop refers back to those assets by clip index. Timeline
 * times go through fd and t, which keep them as exact fractions of a second, so no rounding builds
 * up.
 */
#include "exporter/fcpxml.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <tuple>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "exporter/naming.h"
#include "exporter/urls.h"
#include "exporter/xml_text.h"

namespace exporter {

namespace {

using engine::Clip;

// Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4.
int64_t nearest(double x) { return base::trunc_int(base::round_half_even(x)); }

// Rates that round to zero are refused as well: 0.5 fails, 0.6 passes.
bool usable_rate(double f) { return std::isfinite(f) && base::round_half_even(f) >= 1.0; }

using FormatKey = std::tuple<int, int, double>;

// Format ids "r1", "r2", … in order of first use; the sequence's own format comes first.
class Formats {
public:
    Formats(XmlElement& resources, double seq_fps) : resources_(resources), seq_fps_(seq_fps) {}

    // Rate a clip's format is made with: its own, or the sequence's when it has none usable.
    double rate_for(double f) const { return f != 0.0 && usable_rate(f) ? f : seq_fps_; }
    // Rounding to three decimals lets nearly equal rates, such as 29.97 and 29.97003, share one
    // format.
    FormatKey key(int w, int h, double f) const {
        return {w, h, base::round_to(rate_for(f), 3)};
    }

    // Returns the known id for this size and rate, or adds a format element to the resources and
    // numbers it. Call order therefore decides the ids.
    std::string id(int w, int h, double f) {
        FormatKey k = key(w, h, f);
        auto found = ids_.find(k);
        if (found != ids_.end()) return found->second;
        std::string id = base::format("r%d", static_cast<int64_t>(ids_.size()) + 1);
        double rate = rate_for(f);
        resources_.add("format")
            .set("id", id)
            .set("frameDuration", t(1, fd(rate)))
            .set("width", base::itos(w))
            .set("height", base::itos(h));
        ids_.emplace(k, id);
        return id;
    }

private:
    // A reference into the document tree, which must outlive this object.
    XmlElement& resources_;
    double seq_fps_;
    std::map<FormatKey, std::string> ids_;
};

}  // namespace

// Length of one frame as numerator and denominator in seconds: tb 30 with ntsc gives 1001/30000,
// tb 25 without it 100/2500.
std::pair<int64_t, int64_t> fd(double fps) {
    RateTriple r = real_fps(fps);
    if (r.ntsc) return {1001, static_cast<int64_t>(r.tb) * 1000};
    return {100, static_cast<int64_t>(r.tb) * 100};
}

// Reduces the fraction and drops a denominator of 1: 50 frames of 100/2500 give "2s", 30 frames of
// 1001/30000 give "1001/1000s".
std::string t(int64_t frames, std::pair<int64_t, int64_t> fd) {
    int64_t n = frames * fd.first;
    int64_t d = fd.second;
    if (n == 0) return "0s";
    int64_t g = std::gcd(n, d);
    n /= g;
    d /= g;
    if (d == 1) return base::format("%ds", n);
    return base::format("%d/%ds", n, d);
}

FcpxmlInfo write_fcpxml(const engine::SyncResult& job, const std::string& out_path,
                        const FpsChoice& fps_choice, const std::string& seq_name,
                        const Markers& marcadores, const ClipMarkers& marcadores_clip) {
    FcpxmlInfo info;
    info.fps = choose_fps(job.clips, fps_choice);
    const double fps = info.fps;
    auto [width, height] = choose_size(job.clips);
    info.layout = build_layout(job, fps);
    const Layout& layout = info.layout;
    const auto frame = fd(fps);
    const std::string name = seq_name.empty() ? default_seq_name(job.folder) : seq_name;

    XmlElement root;
    root.name = "fcpxml";
    root.set("version", "1.9");
    auto& resources = root.add("resources");
    Formats formats(resources, fps);
    // Asked for before any clip's format, so the sequence gets "r1" and clips of the same size and
    // rate reuse it.
    std::string seq_format = formats.id(width, height, fps);

    // Asset ids follow the format ids from "r101"; with more than 100 formats they start
    // higher, so that no two resources share an id.
    std::set<FormatKey> keys{formats.key(width, height, fps)};
    for (const auto& c : job.clips) {
        if (!c.info.video) continue;
        const auto& v = *c.info.video;
        // The zero-size fallbacks must match those in the asset loop below, or this count would
        // differ from the formats really made.
        keys.insert(formats.key(v.width ? v.width : width, v.height ? v.height : height, v.fps));
    }
    // Up to 100 formats keep the base at 100; 101 raise it to 1000, so the first asset becomes
    // "r1001".
    int64_t asset_base = 100;
    while (static_cast<int64_t>(keys.size()) > asset_base) asset_base *= 10;

    // Keyed by position in clips, as the lanes are; synced, approx and the clip markers go by the
    // clip's id instead.
    std::map<size_t, std::string> asset_of;  // index into clips -> asset id
    int64_t counter = asset_base;
    for (size_t ci = 0; ci < job.clips.size(); ++ci) {
        const Clip& c = job.clips[ci];
        std::string fmt;
        if (c.info.video) {
            const auto& v = *c.info.video;
            fmt = formats.id(v.width ? v.width : width, v.height ? v.height : height, v.fps);
        }
        std::string id = base::format("r%d", ++counter);
        auto& a = resources.add("asset");
        a.set("id", id).set("name", c.name).set("start", "0s");
        // Written in 1/48000 s whatever the clip's own rate, so the length isn't tied to the
        // sequence's frames: 2.5 s gives "120000/48000s".
        a.set("duration", base::format("%d/%ds", nearest(c.duration() * 48000.0), 48000));
        a.set("hasVideo", c.info.video ? "1" : "0");
        a.set("hasAudio", c.info.audio ? "1" : "0");
        if (c.info.video) {
            a.set("format", fmt);
            a.set("videoSources", "1");
        }
        if (c.info.audio) {
            // A channel count or rate of 0 counts as unknown and becomes 2 channels or 48000 Hz.
            int ch = c.info.audio->channels ? c.info.audio->channels : 2;
            int rate = c.info.audio->rate ? c.info.audio->rate : 48000;
            a.set("audioSources", "1");
            a.set("audioChannels", base::itos(std::min(ch, 24)));
            a.set("audioRate", base::itos(rate));
        }
        a.add("media-rep").set("kind", "original-media").set("src", file_url(c.path));
        asset_of[ci] = id;
    }

    auto& sequence = root.add("library")
                         .add("event")
                         .set("name", name)
                         .add("project")
                         .set("name", name)
                         .add("sequence");
    sequence.set("format", seq_format)
        .set("duration", t(layout.total, frame))
        .set("tcStart", "0s")
        .set("tcFormat", "NDF")
        .set("audioLayout", "stereo")
        .set("audioRate", "48k");
    // One gap as long as the timeline is the spine's only item. Clips and timeline markers hang
    // from it, and as it starts at 0 their offsets are plain timeline times.
    auto& gap = sequence.add("spine").add("gap");
    gap.set("name", "Brisvane")
        .set("offset", "0s")
        .set("start", "0s")
        .set("duration", t(layout.total, frame));

    int up = 0, down = 0;
    for (const auto& lane : layout.lanes) {
        bool video_lane = std::any_of(lane.clips.begin(), lane.clips.end(),
                                      [&](size_t ci) { return job.clips[ci].has_video(); });
        // Lanes with at least one video clip count upwards from 1, the others downwards from -1:
        // video, audio, video become 1, -1, 2. Lane 0 is never used, being the spine itself.
        int number = video_lane ? ++up : -(++down);
        for (size_t ci : lane.clips) {
            const Clip& c = job.clips[ci];
            const ClipFrames& fr = layout.frames[ci];
            auto& ac = gap.add("asset-clip");
            ac.set("ref", asset_of.at(ci))
                .set("lane", base::itos(number))
                .set("name", c.name)
                .set("offset", t(fr.start_f, frame))
                .set("start", "0s")
                .set("duration", t(fr.dur_f, frame));
            if (!c.has_video()) ac.set("audioRole", "dialogue");
            // Final Cut Pro takes a clip's note only before its markers.
            if (!job.synced.count(c.id)) {
                ac.add("note", "SIN SINCRONIZAR");
            } else if (job.approx.count(c.id)) {
                ac.add("note", "Colocado por la hora de la cámara (aprox. ±1 s)");
            }
            auto m = marcadores_clip.find(c.id);
            // Skips just the markers; a step added after this point would be missed by clips that
            // have none.
            if (m == marcadores_clip.end()) continue;
            for (const auto& mk : m->second) {
                // Marker times count from the clip's start. A 100-frame clip keeps frames 0 to 99
                // and drops markers outside them.
                int64_t f = nearest(mk.t * layout.rate.real);
                if (f < 0 || f >= fr.dur_f) continue;
                auto& me = ac.add("marker");
                me.set("start", t(f, frame)).set("duration", t(1, frame)).set("value", mk.name);
                if (!mk.comment.empty()) me.set("note", mk.comment);
            }
        }
    }
    info.lanes_video = up;
    info.lanes_audio = down;

    // Marks where the unplaced clips begin; left out when every clip is placed or no clip has a
    // position.
    if (job.unsynced_start && !job.positions.empty()) {
        gap.add("marker")
            .set("start", t(layout.frame_of(*job.unsynced_start), frame))
            .set("duration", t(1, frame))
            .set("value", "SIN SINCRONIZAR");
    }
    for (const auto& mk : marcadores) {
        int64_t f = layout.frame_of(mk.t);
        if (f < 0 || f >= layout.total) continue;
        auto& me = gap.add("marker");
        me.set("start", t(f, frame)).set("duration", t(1, frame)).set("value", mk.name);
        if (!mk.comment.empty()) me.set("note", mk.comment);
    }

    // Nothing touches out_path before this call, so an error while building leaves an existing
    // file as it was.
    base::write_result(base::to_path(out_path), xml_document(root));
    return info;
}

}  // namespace exporter
