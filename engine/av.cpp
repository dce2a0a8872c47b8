// Loading of FFmpeg's libraries (HAVE_AV, AV_ERROR), opening inputs, and the ownership and
// error helpers of the library route.
#include "engine/av.h"

#include <atomic>
#include <string>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

#include "base/log.h"
#include "base/paths.h"

namespace engine {

namespace {

// Result of the one library check; error stays empty when loaded is true.
struct AvState {
    bool loaded = false;
    std::string error;
};

// The check that stands for loading the libraries: the ones the process runs with must be the
// ones it was built against, and the pieces every route needs must be present.
std::string check_libraries() {
    struct Lib { const char* name; unsigned runtime; unsigned built; };
    const Lib libs[] = {
        {"libavformat", avformat_version(), LIBAVFORMAT_VERSION_INT},
        {"libavcodec", avcodec_version(), LIBAVCODEC_VERSION_INT},
        {"libavutil", avutil_version(), LIBAVUTIL_VERSION_INT},
        {"libswresample", swresample_version(), LIBSWRESAMPLE_VERSION_INT},
    };
    // Only major versions are compared, since FFmpeg keeps its binary interface within a major
    // version. Built against 60 and run with 61, the report reads "libavformat 61 found, 60
    // needed"; a different minor version passes.
    for (const Lib& l : libs) {
        if (AV_VERSION_MAJOR(l.runtime) != AV_VERSION_MAJOR(l.built)) {
            return std::string("ImportError: ") + l.name + " " +
                   std::to_string(AV_VERSION_MAJOR(l.runtime)) + " found, " +
                   std::to_string(AV_VERSION_MAJOR(l.built)) + " needed";
        }
    }
    // FFmpeg can be built without individual muxers and encoders, so matching versions do not
    // prove that these exist.
    if (!av_guess_format("wav", nullptr, nullptr))
        return "ImportError: the WAV muxer of libavformat is missing";
    if (!avcodec_find_encoder_by_name("pcm_s24le") || !avcodec_find_encoder_by_name("pcm_f32le"))
        return "ImportError: the PCM encoders of libavcodec are missing";
    return "";
}

// The static local runs the check on the first call and keeps its result for the life of the
// process, even with several threads calling at once. A failure is therefore logged once and not
// retried.
const AvState& state() {
    static const AvState s = [] {
        AvState st;
        // Damaged recordings make the decoders complain for every packet; what matters is
        // reported by the callers themselves.
        av_log_set_level(AV_LOG_FATAL);
        std::string err = check_libraries();
        if (err.empty()) {
            st.loaded = true;
        } else {
            st.error = "Traceback: loading FFmpeg's libraries\n" + err;
            base::log_line(av_load_notice(st.error));
        }
        return st;
    }();
    return s;
}

// Kept outside AvState, which is constant once computed, so the library route can be switched off
// and on at run time.
std::atomic<bool> g_force_program{false};

}  // namespace

std::string av_load_notice(const std::string& report) { return "Lector de vídeo interno no disponible:\n" + report; }

// The check runs even while the program route is forced. In that case this returns false although
// av_error may be empty.
bool have_av() { return state().loaded && !g_force_program.load(); }
const std::string& av_error() { return state().error; }
void force_program_route(bool on) { g_force_program.store(on); }

void FormatCloser::operator()(AVFormatContext* p) const { avformat_close_input(&p); }

// The file is closed first because avformat_free_context does not close pb, and pb is out of reach
// once the context is gone. No trailer is written here; a caller that wants a complete file writes
// it before releasing the output.
void OutputFree::operator()(AVFormatContext* p) const {
    if (!p) return;
    if (p->oformat && !(p->oformat->flags & AVFMT_NOFILE) && p->pb) avio_closep(&p->pb);
    avformat_free_context(p);
}

std::string av_err_text(int errnum) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    // av_strerror returns a negative value for a code it does not know, so the number itself is
    // reported.
    if (av_strerror(errnum, buf, sizeof buf) < 0) return "error " + std::to_string(errnum);
    return buf;
}

int av_check(int ret, const char* what) {
    if (ret < 0) throw AvError(std::string(what) + ": " + av_err_text(ret));
    return ret;
}

AvFrame make_frame() {
    // Allocates the frame structure only; its data buffers come later, from a decoder or the
    // caller.
    AvFrame f(av_frame_alloc());
    if (!f) throw AvError("av_frame_alloc: out of memory");
    return f;
}

AvPacket make_packet() {
    AvPacket p(av_packet_alloc());
    if (!p) throw AvError("av_packet_alloc: out of memory");
    return p;
}

AvCodecCtx open_decoder(const AVStream* st) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec)
        throw AvError(std::string("no decoder for codec ") + avcodec_get_name(st->codecpar->codec_id));
    // Owned from the moment it exists, so a throw from any later step frees it.
    AvCodecCtx ctx(avcodec_alloc_context3(codec));
    if (!ctx) throw AvError("avcodec_alloc_context3: out of memory");
    // The stream's parameters, including codec setup data, must be in the context before
    // avcodec_open2. They are copied, so the decoder does not point into the stream.
    av_check(avcodec_parameters_to_context(ctx.get(), st->codecpar), "avcodec_parameters_to_context");
    // Tells the decoder the unit of the packets' timestamps, which the copied parameters do not
    // carry.
    ctx->pkt_timebase = st->time_base;
    av_check(avcodec_open2(ctx.get(), codec, nullptr), "avcodec_open2");
    return ctx;
}

AvOutput open_output(const std::string& path, const char* format_name) {
    AVFormatContext* raw = nullptr;
    av_check(avformat_alloc_output_context2(&raw, nullptr, format_name, path.c_str()),
             "avformat_alloc_output_context2");
    // Ownership starts before the file is opened, so a failed avio_open still frees the context;
    // pb is then null and OutputFree has nothing to close.
    AvOutput oc(raw);
    if (!(oc->oformat->flags & AVFMT_NOFILE))
        av_check(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), "avio_open");
    return oc;
}

int first_stream(const AVFormatContext* ic, AVMediaType kind) {
    for (unsigned i = 0; i < ic->nb_streams; ++i)
        if (ic->streams[i]->codecpar->codec_type == kind) return static_cast<int>(i);
    return -1;
}

AvInput av_open(const std::string& path) {
    if (!have_av()) {
        // With the program route forced the libraries may have loaded well, leaving no stored
        // error to show.
        throw AvError(state().error.empty() ? "FFmpeg's libraries are not in use"
                                            : state().error);
    }
    // An absolute path keeps a name such as "http:x" or "pipe:1" from being taken as a protocol.
    const std::string abs = base::path_str(base::absolute_path(base::to_path(path)));
    AVFormatContext* raw = nullptr;
    int ret = avformat_open_input(&raw, abs.c_str(), nullptr, nullptr);
    if (ret < 0) throw AvError(av_err_text(ret) + ": '" + path + "'");
    // A failed avformat_open_input frees its own context, so ownership is taken only after
    // success. From here on a failed stream probe closes the input.
    AvInput in(raw);
    ret = avformat_find_stream_info(in.get(), nullptr);
    if (ret < 0) throw AvError(av_err_text(ret) + ": '" + path + "'");
    return in;
}

// Copies the valid UTF-8 sequences of a C string and drops other bytes one at a time; null gives
// an empty string. For example, 'a', FF, 'b' gives "ab".
std::string meta_text(const char* s) {
    std::string out;
    if (!s) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        unsigned char c = *p;
        // The lead byte sets the length: C3 starts two bytes, and C3 A9 gives (3 << 6) | 29 hex =
        // U+00E9. A stray continuation byte gets length 0 and is dropped.
        int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        // The terminating NUL is not a continuation byte, so a sequence cut off at the end of the
        // string stops the loop there and nothing past it is read.
        for (int i = 1; ok && i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (ok) {
            // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
            if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
                ok = false;
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
            p += len;
        } else {
            ++p;  // drop one undecodable byte and resynchronise
        }
    }
    return out;
}

}  // namespace engine
