/*
 * Writes a job as one xmeml sequence: the layout's lanes become video and audio tracks, the tracks
 * become numbered clip items, and the finished XML tree goes to disk in a single write at the end.
 * Items are numbered before any is built, because each one links to the other items of its clip,
 * some of them on tracks that come later. The Builder keeps references to the job, layout and clip
 * markers, which must outlive it, and remembers which media files it has already described.
 */
#include "exporter/premiere.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>

#include "base/files.h"
#include "base/format.h"
#include "engine/media.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "exporter/naming.h"
#include "exporter/urls.h"
#include "exporter/xml_text.h"

namespace exporter {

namespace {

using engine::Clip;

int64_t nearest(double x) { return base::trunc_int(base::round_half_even(x)); }
std::string num(int64_t v) { return base::itos(v); }
bool usable_rate(double f) { return std::isfinite(f) && base::round_half_even(f) >= 1.0; }

// Affects just the output channel of an audio track: right goes to output 2, mono and left to
// output 1.
enum class Side { mono, left, right };

struct Track {
    std::vector<size_t> clips;  // indices into job.clips, lane order
    std::vector<int> ch;        // audio tracks: source channel of each clip
    Side side = Side::mono;
};

// One clip on one track.
struct Item {
    std::string id;
    bool audio = false;
    // Track and index count from 1, separately for video and audio, so a link needs its mediatype
    // to be unambiguous.
    int track = 0;
    int index = 0;
    int ch = 0;
};

// One document: the shared values of the clip item and file builders.
class Builder {
public:
    Builder(const engine::SyncResult& job, const Layout& layout, const ClipMarkers& clip_markers)
        : job_(job), layout_(layout), clip_markers_(clip_markers) {}

    // Fixes ids and link targets for the whole document; call it once, before find_item or
    // clipitem. Video comes first, so a clip with both has its video item at the front of its
    // list, where clipitem looks for the item that carries the markers. A single stereo camera
    // clip gets clipitem-1 for video, clipitem-2 for left and clipitem-3 for right.
    void number_items(const std::vector<Track>& vtracks, const std::vector<Track>& atracks) {
        int counter = 0;
        for (size_t t = 0; t < vtracks.size(); ++t) {
            for (size_t i = 0; i < vtracks[t].clips.size(); ++i) {
                items_[vtracks[t].clips[i]].push_back(
                    Item{base::format("clipitem-%d", ++counter), false, static_cast<int>(t + 1),
                         static_cast<int>(i + 1), 0});
            }
        }
        for (size_t t = 0; t < atracks.size(); ++t) {
            for (size_t i = 0; i < atracks[t].clips.size(); ++i) {
                items_[atracks[t].clips[i]].push_back(
                    Item{base::format("clipitem-%d", ++counter), true, static_cast<int>(t + 1),
                         static_cast<int>(i + 1), atracks[t].ch[i]});
            }
        }
    }

    // Appends rate (timebase, ntsc) of f, or of the sequence without f.
    void rate(XmlElement& parent, std::optional<double> f = std::nullopt) const {
        RateTriple r = f ? real_fps(*f) : layout_.rate;
        auto& e = parent.add("rate");
        e.add("timebase", num(r.tb));
        e.add("ntsc", r.ntsc ? "TRUE" : "FALSE");
    }

    void tc(XmlElement& parent, std::optional<double> f = std::nullopt) const {
        auto& e = parent.add("timecode");
        rate(e, f);
        e.add("string", "00:00:00:00");
        e.add("frame", "0");
        e.add("displayformat", "NDF");
    }

    // Media kind and track are enough to identify an item, because a clip stands at most once on a
    // track. Returns a reference to the stored item, as clipitem compares its address.
    const Item& find_item(size_t ci, bool audio, int track) const {
        for (const auto& it : items_.at(ci)) {
            if (it.audio == audio && it.track == track) return it;
        }
        throw std::out_of_range("clip item missing");
    }

    // The item passed in must be the stored one from find_item, not a copy, or the address test
    // below fails and the clip loses its markers. Times are in sequence frames with exclusive
    // ends: a clip at 100 lasting 50 has start 100, end 150, in 0 and out 50.
    void clipitem(XmlElement& track_el, size_t ci, const Item& it) {
        const Clip& c = job_.clips[ci];
        const ClipFrames& fr = layout_.frames[ci];
        const auto& records = items_.at(ci);
        auto& e = track_el.add("clipitem").set("id", it.id);
        e.add("name", c.name);
        e.add("enabled", "TRUE");
        e.add("duration", num(fr.dur_f));
        rate(e);
        e.add("start", num(fr.start_f));
        e.add("end", num(fr.start_f + fr.dur_f));
        e.add("in", "0");
        e.add("out", num(fr.dur_f));
        file_el(e, ci);
        // One item carries the clip's markers; otherwise a stereo camera clip would repeat them
        // three times.
        if (&it == &records.front()) {
            auto m = clip_markers_.find(c.id);
            if (m != clip_markers_.end()) {
                for (const auto& mk : m->second) {
                    // Clip markers count from the clip's start, so the timeline shift is not
                    // added. With dur_f 50, frames 0 to 49 are kept and 50 is dropped.
                    int64_t f = nearest(mk.t * layout_.rate.real);
                    if (f < 0 || f >= fr.dur_f) continue;
                    auto& me = e.add("marker");
                    me.add("name", mk.name);
                    me.add("comment", mk.comment);
                    me.add("in", num(f));
                    me.add("out", "-1");
                }
            }
        }
        if (it.audio) {
            auto& st = e.add("sourcetrack");
            st.add("mediatype", "audio");
            st.add("trackindex", num(it.ch));
        }
        // The list includes the item itself, so the three items of a stereo camera clip carry the
        // same three links. A lone item has nothing to link.
        if (records.size() > 1) {
            for (const auto& r : records) {
                auto& l = e.add("link");
                l.add("linkclipref", r.id);
                l.add("mediatype", r.audio ? "audio" : "video");
                l.add("trackindex", num(r.track));
                l.add("clipindex", num(r.index));
            }
        }
        // Unsynced is tested first, so a clip missing from synced gets Mango even when approx
        // holds it. A synced clip outside approx gets no label.
        if (!job_.synced.count(c.id)) {
            e.add("labels").add("label2", "Mango");
        } else if (job_.approx.count(c.id)) {
            e.add("labels").add("label2", "Lavender");
        }
    }

    void file_el(XmlElement& parent, size_t ci) {
        const Clip& c = job_.clips[ci];
        // Widened before adding 1, so the largest int id does not overflow.
        std::string id = base::format("file-%d", static_cast<int64_t>(c.id) + 1);
        auto& e = parent.add("file").set("id", id);
        // Later items of the same clip repeat just the id, which refers back to the full
        // description in the first.
        if (!file_written_.insert(id).second) return;
        // A stream rate below one frame per second has no timebase: the sequence's stands in.
        std::optional<double> own;
        if (c.info.video && usable_rate(c.info.video->fps)) own = c.info.video->fps;
        // The file's length counts in its own rate: a 10 s clip at 50 fps has 500 frames here but
        // 250 in its clip item on a 25 fps sequence.
        double real = own ? real_fps(*own).real : layout_.rate.real;
        e.add("name", c.name);
        e.add("pathurl", path_url(c.path));
        rate(e, own);
        e.add("duration", num(std::max<int64_t>(1, nearest(c.duration() * real))));
        tc(e, own);
        auto& media = e.add("media");
        if (c.info.video) {
            auto& sc = media.add("video").add("samplecharacteristics");
            rate(sc, own);
            sc.add("width", num(c.info.video->width));
            sc.add("height", num(c.info.video->height));
            sc.add("anamorphic", "FALSE");
            sc.add("pixelaspectratio", "square");
            sc.add("fielddominance", "none");
        }
        if (c.info.audio) {
            auto& a = media.add("audio");
            auto& sc = a.add("samplecharacteristics");
            sc.add("depth", "16");
            sc.add("samplerate", num(c.info.audio->rate));
            a.add("channelcount", num(c.info.audio->channels));
        }
    }

private:
    const engine::SyncResult& job_;
    const Layout& layout_;
    const ClipMarkers& clip_markers_;
    std::map<size_t, std::vector<Item>> items_;
    std::set<std::string> file_written_;
};

}  // namespace

// Rate and layout errors are thrown before anything is written, so a file already at out_path
// stays as it was.
PremiereInfo write_premiere_xml(const engine::SyncResult& job, const std::string& out_path,
                                const FpsChoice& fps_choice, const std::string& seq_name,
                                const Markers& marcadores, const ClipMarkers& marcadores_clip) {
    PremiereInfo info;
    info.fps = choose_fps(job.clips, fps_choice);
    std::tie(info.width, info.height) = choose_size(job.clips);
    info.layout = build_layout(job, info.fps);
    const Layout& layout = info.layout;

    std::vector<Track> vtracks, atracks;
    for (const auto& lane : layout.lanes) {
        Track video, sound;
        int widest = 0;
        for (size_t ci : lane.clips) {
            const Clip& c = job.clips[ci];
            if (c.info.video) video.clips.push_back(ci);
            if (c.info.audio) {
                sound.clips.push_back(ci);
                widest = std::max(widest, c.info.audio->channels);
            }
        }
        if (!video.clips.empty()) vtracks.push_back(std::move(video));
        if (sound.clips.empty()) continue;
        // One clip with two or more channels gives the whole lane a left and a right track. A mono
        // clip there plays channel 1 on both; a six-channel clip gives channels 1 and 2.
        if (widest >= 2) {
            Track left{sound.clips, {}, Side::left}, right{sound.clips, {}, Side::right};
            for (size_t ci : sound.clips) {
                left.ch.push_back(1);
                right.ch.push_back(std::min(2, job.clips[ci].info.audio->channels));
            }
            atracks.push_back(std::move(left));
            atracks.push_back(std::move(right));
        } else {
            sound.ch.assign(sound.clips.size(), 1);
            atracks.push_back(std::move(sound));
        }
    }

    Builder b(job, layout, marcadores_clip);
    b.number_items(vtracks, atracks);

    XmlElement root;
    root.name = "xmeml";
    root.set("version", "4");
    auto& seq = root.add("sequence").set("id", "sequence-1");
    seq.add("name", seq_name.empty() ? default_seq_name(job.folder) : seq_name);
    seq.add("duration", num(layout.total));
    b.rate(seq);
    b.tc(seq);
    auto& media = seq.add("media");
    auto& video = media.add("video");
    {
        auto& sc = video.add("format").add("samplecharacteristics");
        b.rate(sc);
        sc.add("width", num(info.width));
        sc.add("height", num(info.height));
        sc.add("anamorphic", "FALSE");
        sc.add("pixelaspectratio", "square");
        sc.add("fielddominance", "none");
    }
    for (size_t t = 0; t < vtracks.size(); ++t) {
        auto& te = video.add("track");
        for (size_t ci : vtracks[t].clips) {
            // The track number must match the one number_items gave, so the track lists keep their
            // order between the two steps.
            b.clipitem(te, ci, b.find_item(ci, false, static_cast<int>(t + 1)));
        }
        te.add("enabled", "TRUE");
        te.add("locked", "FALSE");
    }
    auto& audio = media.add("audio");
    audio.add("numOutputChannels", "2");
    {
        auto& sc = audio.add("format").add("samplecharacteristics");
        sc.add("depth", "16");
        sc.add("samplerate", "48000");
    }
    for (size_t t = 0; t < atracks.size(); ++t) {
        auto& te = audio.add("track");
        for (size_t ci : atracks[t].clips) {
            b.clipitem(te, ci, b.find_item(ci, true, static_cast<int>(t + 1)));
        }
        te.add("enabled", "TRUE");
        te.add("locked", "FALSE");
        te.add("outputchannelindex", atracks[t].side == Side::right ? "2" : "1");
    }
    if (job.unsynced_start && !job.positions.empty()) {
        auto& m = seq.add("marker");
        m.add("name", "SIN SINCRONIZAR");
        m.add("comment", "A partir de aquí van los clips que Brisvane no ha podido sincronizar.");
        m.add("in", num(layout.frame_of(*job.unsynced_start)));
        m.add("out", "-1");
    }
    // Sequence markers take the layout's shift through frame_of, unlike clip markers: 2 s at 25
    // fps with a shift of 30 lands on frame 80.
    for (const auto& mk : marcadores) {
        auto& m = seq.add("marker");
        m.add("name", mk.name);
        m.add("comment", mk.comment);
        m.add("in", num(layout.frame_of(mk.t)));
        m.add("out", "-1");
    }

    base::write_result(base::to_path(out_path), xml_document(root));

    info.fps_label = engine::fps_label(info.fps);
    info.frames = layout.total;
    info.video_tracks = static_cast<int>(vtracks.size());
    info.audio_tracks = static_cast<int>(atracks.size());
    // A lane is listed even if it gave no track, and its clip ids follow lane order.
    for (const auto& lane : layout.lanes) {
        std::vector<int> ids;
        for (size_t ci : lane.clips) ids.push_back(job.clips[ci].id);
        info.lanes.emplace_back(lane.name, std::move(ids));
    }
    return info;
}

}  // namespace exporter
