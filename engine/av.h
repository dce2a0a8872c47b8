// Ownership of FFmpeg library objects (each freed by its matching function) and the turning of
// library error codes into AvError, for every user of the library route.
#pragma once
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include "engine/media.h"

namespace engine {

struct CodecCtxFree { void operator()(AVCodecContext* p) const { avcodec_free_context(&p); } };
struct FrameFree { void operator()(AVFrame* p) const { av_frame_free(&p); } };
struct PacketFree { void operator()(AVPacket* p) const { av_packet_free(&p); } };
struct SwrFree { void operator()(SwrContext* p) const { swr_free(&p); } };
// An output container: closes its file (when the format has one) and frees the context.
struct OutputFree { void operator()(AVFormatContext* p) const; };

// A channel layout owned for its scope.
struct ChannelLayout {
    AVChannelLayout l{};
    ChannelLayout() = default;
    ChannelLayout(const ChannelLayout&) = delete;
    ChannelLayout& operator=(const ChannelLayout&) = delete;
    ~ChannelLayout() { av_channel_layout_uninit(&l); }
};

using AvCodecCtx = std::unique_ptr<AVCodecContext, CodecCtxFree>;
using AvFrame = std::unique_ptr<AVFrame, FrameFree>;
using AvPacket = std::unique_ptr<AVPacket, PacketFree>;
using AvSwr = std::unique_ptr<SwrContext, SwrFree>;
using AvOutput = std::unique_ptr<AVFormatContext, OutputFree>;

// The library's text for an error code.
std::string av_err_text(int errnum);
// The line written to standard error (the log) when FFmpeg's libraries cannot be used: the
// notice, a line break and the failed load's report (AV_ERROR).
std::string av_load_notice(const std::string& report);
// Throws AvError("<what>: <library text>") when ret < 0; returns ret otherwise.
int av_check(int ret, const char* what);

AvFrame make_frame();    // throws AvError when out of memory
AvPacket make_packet();  // throws AvError when out of memory
// An opened decoder for a stream of an input. Throws AvError when no decoder exists.
AvCodecCtx open_decoder(const AVStream* st);
// An output container of the named format ("wav", "mp4", …) with its file at path opened for
// writing; the caller adds streams and writes the header. Throws AvError.
AvOutput open_output(const std::string& path, const char* format_name);
// Index of the first stream of a kind, or -1.
int first_stream(const AVFormatContext* ic, AVMediaType kind);

}  // namespace engine
