// Probing a media file into a ProbeInfo, through FFmpeg's libraries or the ffprobe program; both
// routes apply the same rules (first real video stream, first audio stream, container tags).
#include "engine/probe.h"

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "engine/av.h"
#include "engine/media.h"

namespace engine {

using ojson = nlohmann::ordered_json;

// The set is built on the first call and shared by reference afterwards. Its entries are lower
// case and keep the leading dot, so a lookup has to bring the extension in that same form, as
// is_cover does through lower_ext.
const std::set<std::string>& ext_audio() {
    static const std::set<std::string> s = {
        ".aac", ".ac3", ".aif", ".aiff", ".alac", ".bwf", ".caf",  ".flac", ".m4a", ".m4b",
        ".mka", ".mp2", ".mp3", ".ogg",  ".opus", ".rf64", ".w64", ".wav",  ".wma"};
    return s;
}

// Names are in FFmpeg's lower-case spelling; is_cover lowers the codec name before looking it up
// here.
const std::set<std::string>& cod_imagen() {
    static const std::set<std::string> s = {"jpeg2000", "png", "gif", "mjpeg", "tiff", "bmp", "webp"};
    return s;
}

std::optional<double> parse_rate(const std::string& text) {
    // FFmpeg writes an unknown rate as "0/0", so it counts as no rate and not as an error.
    if (text.empty() || text == "0/0") return std::nullopt;
    const auto slash = text.find('/');
    if (slash == std::string::npos) {
        double v = 0;
        if (!base::parse_double(text, v)) return std::nullopt;
        return v;
    }
    // A second slash makes the text unreadable as a ratio: "24/1/2" gives none.
    if (text.find('/', slash + 1) != std::string::npos) return std::nullopt;
    double num = 0, den = 0;
    if (!base::parse_double(text.substr(0, slash), num) || !base::parse_double(text.substr(slash + 1), den))
        return std::nullopt;
    // "30000/0" stops here, so the division below cannot give an infinite rate.
    if (den == 0) return std::nullopt;
    return num / den;
}

// Both parts become reals before dividing, so 30000/1001 gives about 29.97 where integer division
// would give 29. Unlike parse_rate, a zero numerator gives none here and not 0.0.
std::optional<double> av_rate(int num, int den) {
    if (num == 0 || den == 0) return std::nullopt;
    return static_cast<double>(num) / static_cast<double>(den);
}

std::optional<double> snap_fps(std::optional<double> f) {
    if (!f || *f == 0) return std::nullopt;
    size_t best = 0;
    double best_d = std::abs(*f - STD_FPS[0]);
    for (size_t i = 1; i < STD_FPS.size(); ++i) {
        const double d = std::abs(*f - STD_FPS[i]);
        // The whole table is searched for the nearest rate, because neighbours such as 23.976 and
        // 24 lie within 1 % of each other and the first one in range could be the wrong one: 23.99
        // is 0.014 from 23.976 but 0.010 from 24, so it gives 24. The strict comparison keeps the
        // earlier entry on a tie.
        if (d < best_d) {
            best = i;
            best_d = d;
        }
    }
    // The 1 % is measured against the standard rate. 30000/1001 differs from 29.97 by about
    // 0.00003 and snaps to it; 15 is 8.976 away from its nearest entry, 23.976, about 37 %, so it
    // stays 15.
    if (best_d / STD_FPS[best] < 0.01) return STD_FPS[best];
    return base::round_to(*f, 3);
}

bool is_cover(bool attached_pic, const std::string& path, const std::string& codec,
              bool at_most_one_frame) {
    if (attached_pic) return true;
    // The extension settles it whatever the codec or frame count, so an .m4a file never yields
    // picture data through this rule.
    if (ext_audio().count(base::lower_ext(base::to_path(path)))) return true;
    // The frame limit keeps real motion JPEG: an mjpeg stream of 250 frames is video, while one of
    // a single frame is a cover.
    return cod_imagen().count(base::lower(codec)) > 0 && at_most_one_frame;
}

double held_to_size(double duration, uint64_t file_bytes, double pcm_bytes_per_second) {
    // NaN has to be caught before std::min, which would hand it back as the result because
    // comparisons with NaN are false.
    if (!std::isfinite(duration) || duration < 0) return 0.0;
    const double bytes = static_cast<double>(file_bytes);
    // With 48000 Hz, 2 channels and 16 bits, audio takes 192000 bytes a second, so a file of
    // 1920000 bytes holds at most 10 s and a header claiming 3600 s gives 10. With no PCM rate the
    // same file is capped at 1920000 s, one second per byte.
    const double most = pcm_bytes_per_second > 0 ? bytes / pcm_bytes_per_second : bytes;
    return std::min(duration, most);
}

namespace {

// A field that cannot be read as the record needs it: the probe then gives no record.
struct OddField {};

// Null, false, zero, empty text and empty containers count as "not given". Because field returns
// null for an absent key, one test covers both missing and blank values. The text "0" is not empty
// and so does not count.
bool falsy(const ojson& v) {
    return v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
           (v.is_number() && v.get<double>() == 0) || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
           (v.is_array() && v.empty()) || (v.is_object() && v.empty());
}

// An absent key gives a reference to one shared null, so callers can chain lookups without testing
// for presence. Otherwise the reference points into obj, which has to outlive it; that is why the
// probe below keeps its JSON values in named locals.
const ojson& field(const ojson& obj, const char* key) {
    static const ojson null_value;
    auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

// int(value or dflt): integers and reals (truncated), booleans, and decimal integer text.
int int_field(const ojson& v, int dflt) {
    // A zero counts as not given, so a sample_rate of 0 takes the default of 48000 just as a
    // missing one does.
    if (falsy(v)) return dflt;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) {
        const auto x = v.get<int64_t>();
        if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) throw OddField{};
        return static_cast<int>(x);
    }
    if (v.is_number_unsigned()) throw OddField{};
    if (v.is_number_float()) {
        const double x = v.get<double>();
        // The range is checked before the cast because converting a real that does not fit into
        // int is undefined behaviour. NaN needs its own test, since it would pass the size
        // comparison.
        if (!std::isfinite(x) || std::abs(x) > std::numeric_limits<int>::max()) throw OddField{};
        return static_cast<int>(base::trunc_int(x));
    }
    if (v.is_string()) {
        int64_t x = 0;
        // ffprobe writes some numbers as text, for example sample_rate as "48000", so text is an
        // ordinary case here. Text that is not an integer, or does not fit an int, rejects the
        // whole record.
        if (!base::parse_int(v.get_ref<const std::string&>(), x) ||
            x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max())
            throw OddField{};
        return static_cast<int>(x);
    }
    // What remains is a non-empty array or object, which cannot stand for a number.
    throw OddField{};
}

// float(value or 0), an unreadable value leaving the fallback.
double duration_field(const ojson& v, double fallback) {
    // A missing or blank length gives 0.0 and not the fallback, which serves for values that are
    // present but unreadable, such as "N/A". Unlike int_field this does not throw, so a bad length
    // does not cost the whole record.
    if (falsy(v)) return 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        double x = 0;
        if (base::parse_double(v.get_ref<const std::string&>(), x)) return x;
    }
    return fallback;
}

std::string text_field(const ojson& v) {
    if (falsy(v)) return "";
    // Non-empty values of another type abandon the record through the catch in
    // probe_from_ffprobe_json.
    if (!v.is_string()) throw OddField{};
    return v.get<std::string>();
}

std::optional<double> rate_field(const ojson& v) {
    // A rate of the wrong type gives none and does not throw, so the caller can go on to its next
    // source of a rate.
    if (!v.is_string()) return std::nullopt;
    return parse_rate(v.get<std::string>());
}

// The container's tags with lower-cased names (a later name wins over an earlier one that
// differs only in case) into created, fecha and make.
template <typename Tags>
void fill_tags(ProbeInfo& info, const Tags& tags) {
    // The three maker tags are collected apart because their rank, not their order in the file,
    // decides which one is used.
    std::string created, fecha, make_q, make, make_a;
    bool has_created = false, has_fecha = false;
    for (const auto& [name, value] : tags) {
        const std::string k = base::lower(name);
        if (k == "creation_time") { created = value; has_created = true; }
        else if (k == "date") { fecha = value; has_fecha = true; }
        else if (k == "com.apple.quicktime.make") make_q = value;
        else if (k == "make") make = value;
        else if (k == "com.android.manufacturer") make_a = value;
    }
    info.created = has_created ? created : "";
    info.fecha = has_fecha ? fecha : "";
    // The QuickTime tag wins, then the plain one, then Android's. An empty value falls through to
    // the next, so a blank QuickTime tag does not hide a filled "make".
    info.make = !make_q.empty() ? make_q : !make.empty() ? make : make_a;
}

// Bytes a second of uncompressed audio of that codec, 0 for a compressed one.
double pcm_rate(AVCodecID id, const AudioInfo& a) {
    // FFmpeg returns 0 bits for codecs with no fixed size per sample, and held_to_size then uses
    // its looser limit. For 16-bit PCM at 48000 Hz in stereo the result is 48000 * 2 * 16 / 8 =
    // 192000.
    const int bits = av_get_bits_per_sample(id);
    if (bits <= 0 || a.rate <= 0 || a.channels <= 0) return 0.0;
    // Converting the rate first makes the whole product real, so large header values cannot
    // overflow an int.
    return static_cast<double>(a.rate) * a.channels * bits / 8.0;
}

// The probe's length held to the file's size (see held_to_size), when the size can be read.
void hold_to_size(ProbeInfo& info, const std::string& path, AVCodecID audio_codec) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(base::to_path(path), ec);
    // When the size cannot be read, the length stays as probed and the probe still succeeds.
    if (ec) return;
    // The PCM limit applies to files with audio and no accepted video, so this has to run after
    // the streams are read. A cover picture does not count as video, because it was never stored
    // in info.video.
    const double pcm = info.audio && !info.video ? pcm_rate(audio_codec, *info.audio) : 0.0;
    info.duration = held_to_size(info.duration, bytes, pcm);
}

}  // namespace

// The container's length is read first, then the streams, which may fill in a missing length, then
// the tags, and last the limit by file size. The path is used for its extension in the cover rule
// and for the file's size; the media facts come from the JSON.
std::optional<ProbeInfo> probe_from_ffprobe_json(const std::string& json_text, const std::string& path) {
    // Parsing runs with exceptions off, so malformed text comes back as a discarded value that the
    // next line tests.
    const ojson data = ojson::parse(json_text.empty() ? std::string("{}") : json_text, nullptr, false);
    if (data.is_discarded() || !data.is_object()) return std::nullopt;
    try {
        ProbeInfo info;
        const ojson& fmt_v = field(data, "format");
        // A missing or null "format" is treated as an empty object, while a value such as 5 gives
        // no record. "streams" and "tags" follow the same pattern.
        const ojson fmt = falsy(fmt_v) ? ojson::object() : fmt_v;
        if (!fmt.is_object()) return std::nullopt;
        info.duration = duration_field(field(fmt, "duration"), 0.0);

        const ojson& streams_v = field(data, "streams");
        const ojson streams = falsy(streams_v) ? ojson::array() : streams_v;
        if (!streams.is_array()) return std::nullopt;
        for (const ojson& s : streams) {
            if (!s.is_object()) return std::nullopt;
            const ojson& type = field(s, "codec_type");
            const bool is_video = type.is_string() && type.get<std::string>() == "video";
            const bool is_audio = type.is_string() && type.get<std::string>() == "audio";
            if (is_video && !info.video) {
                const ojson& disp = field(s, "disposition");
                bool attached = false;
                if (disp.is_object()) attached = int_field(field(disp, "attached_pic"), 0) != 0;
                const std::string codec = text_field(field(s, "codec_name"));
                const ojson& nbv = field(s, "nb_frames");
                // An absent count is taken as one frame, so a still-image codec of unknown length
                // is judged a cover. A count given as a number is turned into text, letting 1 and
                // "1" compare alike.
                std::string nb = "1";
                if (!falsy(nbv)) nb = nbv.is_string() ? nbv.get<std::string>() : nbv.dump();
                const bool one = nb == "0" || nb == "1" || nb == "N/A";
                // Skipping before info.video is set leaves the place free for a later real video
                // stream, and keeps the cover's own duration out of the record.
                if (is_cover(attached, path, codec, one)) continue;
                VideoInfo v;
                v.width = int_field(field(s, "width"), 0);
                v.height = int_field(field(s, "height"), 0);
                std::optional<double> rate = rate_field(field(s, "avg_frame_rate"));
                // The average rate comes first; the r_frame_rate is used when the average is
                // missing, unreadable or zero. If neither gives a rate, 25 is assumed.
                if (!rate || *rate == 0) rate = rate_field(field(s, "r_frame_rate"));
                v.fps = snap_fps(rate).value_or(25.0);
                v.codec = codec;
                info.video = v;
                // The stream's length is used just when nothing earlier gave one, so the
                // container's value has priority.
                if (info.duration == 0) info.duration = duration_field(field(s, "duration"), info.duration);
            } else if (is_audio && !info.audio) {
                AudioInfo a;
                a.channels = int_field(field(s, "channels"), 1);
                a.rate = int_field(field(s, "sample_rate"), 48000);
                a.codec = text_field(field(s, "codec_name"));
                info.audio = a;
                if (info.duration == 0) info.duration = duration_field(field(s, "duration"), info.duration);
            }
        }

        const ojson& tags_v = field(fmt, "tags");
        const ojson tags = falsy(tags_v) ? ojson::object() : tags_v;
        if (!tags.is_object()) return std::nullopt;
        std::vector<std::pair<std::string, std::string>> kv;
        for (auto it = tags.begin(); it != tags.end(); ++it) {
            // Tag values must be text; a single one of another type rejects the record.
            if (!it.value().is_string()) return std::nullopt;
            kv.emplace_back(it.key(), it.value().get<std::string>());
        }
        fill_tags(info, kv);
        // The JSON carries a codec name but pcm_rate needs FFmpeg's id. An unknown name leaves
        // AV_CODEC_ID_NONE, which has no bits per sample and so gives the looser length limit.
        AVCodecID audio_codec = AV_CODEC_ID_NONE;
        if (info.audio)
            if (const AVCodecDescriptor* d = avcodec_descriptor_get_by_name(info.audio->codec.c_str()))
                audio_codec = d->id;
        hold_to_size(info, path, audio_codec);
        return info;
    } catch (const OddField&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<ProbeInfo> probe_cli(const std::optional<std::string>& ffprobe, const std::string& path) {
    if (!ffprobe || ffprobe->empty()) return std::nullopt;
    try {
        // An absolute path starts with the root, so a file whose name begins with "-" cannot be
        // taken by ffprobe as an option.
        const std::string abs = base::path_str(base::absolute_path(base::to_path(path)));
        base::RunOptions opt;
        // The time limit keeps a stuck ffprobe from holding the caller for ever.
        opt.timeout_s = 180.0;
        const base::RunResult r = base::run({*ffprobe, "-v", "error", "-print_format", "json",
                                             "-show_streams", "-show_format", abs},
                                            opt);
        if (!r.ok()) return std::nullopt;
        return probe_from_ffprobe_json(r.out, path);
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// These descriptor names are the ones ffprobe prints as codec_name, so both routes feed is_cover
// the same spelling. An id without a descriptor gives empty text.
std::string codec_name(AVCodecID id) {
    const AVCodecDescriptor* d = avcodec_descriptor_get(id);
    return d ? d->name : "";
}

// The product is formed in 128 bits because a 64-bit duration times the numerator may not fit in
// 64. A duration of 900000 in units of 1/90000 gives 10 s. The denominator must not be 0, which
// probe_av checks before calling.
double stream_seconds(int64_t duration, AVRational tb) {
    const __int128 num = static_cast<__int128>(duration) * tb.num;
    return static_cast<double>(num) / static_cast<double>(tb.den);
}

}  // namespace

std::optional<ProbeInfo> probe_av(const std::string& path) {
    AvInput in;
    try {
        in = av_open(path);
    } catch (const std::exception& e) {
        base::log_exception("probe " + path, e);
        return std::nullopt;
    }
    try {
        const AVFormatContext* ic = in.get();
        ProbeInfo info;
        AVCodecID audio_codec = AV_CODEC_ID_NONE;
        // FFmpeg gives the container's length in microseconds: 12500000 becomes 12.5 s. An unknown
        // length leaves 0, which the stream loop may fill.
        if (ic->duration != AV_NOPTS_VALUE && ic->duration != 0)
            info.duration = static_cast<double>(ic->duration) / 1000000.0;
        for (unsigned i = 0; i < ic->nb_streams; ++i) {
            AVStream* st = ic->streams[i];
            const AVCodecParameters* par = st->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_VIDEO && !info.video) {
                const std::string codec = codec_name(par->codec_id);
                const bool attached = (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
                // FFmpeg reports 0 frames when the count is unknown, so 0 is treated like 1,
                // matching the JSON route's handling of an absent count.
                if (is_cover(attached, path, codec, st->nb_frames == 0 || st->nb_frames == 1)) continue;
                std::optional<double> rate = av_rate(st->avg_frame_rate.num, st->avg_frame_rate.den);
                if (!rate || *rate == 0) {
                    // FFmpeg's guess comes between the average rate and r_frame_rate; the JSON
                    // route goes straight from the first to the last.
                    const AVRational g = av_guess_frame_rate(const_cast<AVFormatContext*>(ic), st, nullptr);
                    rate = av_rate(g.num, g.den);
                }
                if (!rate || *rate == 0) rate = av_rate(st->r_frame_rate.num, st->r_frame_rate.den);
                // A stream without a width is passed over with info.video still empty, so a later
                // video stream can be chosen.
                if (par->width == 0) continue;
                VideoInfo v;
                v.width = par->width;
                v.height = par->height;
                v.fps = snap_fps(rate).value_or(25.0);
                v.codec = codec;
                info.video = v;
            } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && !info.audio) {
                AudioInfo a;
                a.channels = par->ch_layout.nb_channels > 0 ? par->ch_layout.nb_channels : 1;
                a.rate = par->sample_rate != 0 ? par->sample_rate : 48000;
                a.codec = codec_name(par->codec_id);
                info.audio = a;
                audio_codec = par->codec_id;
            }
            // This stands outside the branches, so while no length is known, a stream of another
            // kind can supply it too; covers and streams without a width have already been
            // skipped.
            if (info.duration == 0 && st->duration != AV_NOPTS_VALUE && st->duration != 0 &&
                st->time_base.num != 0 && st->time_base.den != 0)
                info.duration = stream_seconds(st->duration, st->time_base);
        }
        std::vector<std::pair<std::string, std::string>> kv;
        const AVDictionaryEntry* e = nullptr;
        // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous
        // entry back moves to the next one, so this walks the whole dictionary.
        while ((e = av_dict_get(ic->metadata, "", e, AV_DICT_IGNORE_SUFFIX)))
            kv.emplace_back(meta_text(e->key), meta_text(e->value));
        fill_tags(info, kv);
        hold_to_size(info, path, audio_codec);
        return info;
    } catch (const std::exception& e) {
        base::log_exception("probe " + path, e);
        return std::nullopt;
    } catch (...) {
        base::log_current_exception("probe " + path);
        return std::nullopt;
    }
}

std::optional<ProbeInfo> probe(const std::optional<std::string>& ffprobe, const std::string& path) {
    try {
        // The route depends on whether the libraries are available, not on their result: when
        // probe_av fails, ffprobe is not tried.
        return have_av() ? probe_av(path) : probe_cli(ffprobe, path);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace engine
