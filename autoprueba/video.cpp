/*
 * Makes small clips with a known sound for the tests and fingerprints the picture stream of a
 * file. _write_video chooses the route: with FFmpeg's libraries, _write_video_av encodes picture
 * and sound itself through encode_write; otherwise _write_video_cli stores the sound as a
 * temporary WAV and runs the ffmpeg program. _vhash digests compressed packets and not decoded
 * pictures, so it tells whether a stream was carried over byte for byte.
 */
#include "autoprueba/video.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <openssl/evp.h>

#include "autoprueba/senales.h"
#include "base/process.h"
#include "engine/av.h"
#include "engine/media.h"

namespace autoprueba {

namespace {

// Lets unique_ptr release the scaler on a throw as well as on a normal return.
struct SwsFree { void operator()(SwsContext* p) const { sws_freeContext(p); } };

std::string lower_ext(const std::string& path) {
    std::string e = std::filesystem::path(path).extension().string();
    // tolower is undefined for negative values, hence the cast through unsigned char. "CLIP.MOV"
    // gives ".mov", dot included.
    for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

// One encoder with its stream: sends a frame (null drains) and writes every packet at once.
void encode_write(AVFormatContext* oc, AVCodecContext* cc, AVStream* st, const AVFrame* fr) {
    engine::av_check(avcodec_send_frame(cc, fr), "avcodec_send_frame");
    engine::AvPacket pkt = engine::make_packet();
    while (true) {
        const int r = avcodec_receive_packet(cc, pkt.get());
        // EAGAIN means the encoder wants another frame before it gives more, EOF that it is fully
        // drained. One frame may thus yield no packet, or several.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
        engine::av_check(r, "avcodec_receive_packet");
        // A picture lasts one frame; without it the container trims the last one away.
        if (cc->codec_type == AVMEDIA_TYPE_VIDEO && pkt->duration == 0) pkt->duration = 1;
        // Encoder and stream may count time in different units: at 25 fps, picture 3 becomes 1536
        // if the container works in 1/12800 s. The duration above is set first because it is in
        // encoder units.
        av_packet_rescale_ts(pkt.get(), cc->time_base, st->time_base);
        pkt->stream_index = st->index;
        // The muxer takes over the packet's data and leaves the packet blank, so the loop can fill
        // it again.
        engine::av_check(av_interleaved_write_frame(oc, pkt.get()), "av_interleaved_write_frame");
    }
}

}  // namespace

// The order matters: both streams and encoders are set up before the header, which records their
// parameters; then all pictures go in, then all sound, each encoder being drained with a null
// frame, and the trailer comes last.
void _write_video_av(const std::string& path, const std::vector<float>& x, int fps, const std::string& acodec) {
    const std::string ext = lower_ext(path);
    const char* fmt = ext == ".mov" ? "mov" : ext == ".mp4" ? "mp4" : nullptr;
    engine::AvOutput oc = engine::open_output(path, fmt);

    const AVCodec* vcodec = avcodec_find_encoder_by_name("mpeg4");
    if (!vcodec) throw engine::AvError("no existe el codificador mpeg4");
    AVStream* vs = avformat_new_stream(oc.get(), nullptr);
    if (!vs) throw engine::AvError("avformat_new_stream");
    engine::AvCodecCtx vc(avcodec_alloc_context3(vcodec));
    vc->width = 96;
    vc->height = 64;
    vc->pix_fmt = AV_PIX_FMT_YUV420P;
    vc->time_base = AVRational{1, fps};
    vc->framerate = AVRational{fps, 1};
    // Such containers keep the codec's setup data in the file header instead of in the packets.
    // The flag works only if set before the encoder is opened.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) vc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    engine::av_check(avcodec_open2(vc.get(), vcodec, nullptr), "avcodec_open2 (vídeo)");
    engine::av_check(avcodec_parameters_from_context(vs->codecpar, vc.get()), "avcodec_parameters_from_context");
    // This is a request: writing the header may replace it, so encode_write reads the stream's
    // value afresh for each packet.
    vs->time_base = vc->time_base;

    const AVCodec* acod = avcodec_find_encoder_by_name(acodec.c_str());
    if (!acod) throw engine::AvError("no existe el codificador " + acodec);
    AVStream* as = avformat_new_stream(oc.get(), nullptr);
    if (!as) throw engine::AvError("avformat_new_stream");
    engine::AvCodecCtx ac(avcodec_alloc_context3(acod));
    ac->sample_rate = FS;
    if (acodec == "aac") ac->bit_rate = 192000;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (av_channel_layout_copy(&ac->ch_layout, &stereo) < 0) { /* the encoder's default stands */ }
    // The encoder's own sample format: planar float for AAC, 16-bit (planar or not) for PCM.
    const AVSampleFormat want = acodec == "aac" ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16P;
    // The wanted format is used if the encoder lists it, or has no list; otherwise the first
    // listed one. For "aac" that is planar float; pcm_s16le does not list planar 16-bit, so it
    // falls back to interleaved 16-bit.
    AVSampleFormat sf = want;
    if (acod->sample_fmts) {
        sf = acod->sample_fmts[0];
        for (const AVSampleFormat* p = acod->sample_fmts; *p != AV_SAMPLE_FMT_NONE; ++p)
            if (*p == want) sf = want;
    }
    ac->sample_fmt = sf;
    ac->time_base = AVRational{1, FS};
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) ac->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    engine::av_check(avcodec_open2(ac.get(), acod, nullptr), "avcodec_open2 (audio)");
    engine::av_check(avcodec_parameters_from_context(as->codecpar, ac.get()), "avcodec_parameters_from_context");
    as->time_base = ac->time_base;

    engine::av_check(avformat_write_header(oc.get(), nullptr), "avformat_write_header");

    // Pictures: flat grey (3k mod 255) converted from RGB.
    std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(96, 64, AV_PIX_FMT_RGB24, 96, 64, AV_PIX_FMT_YUV420P,
                                                             SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!sws) throw engine::AvError("sws_getContext");
    engine::AvFrame vf = engine::make_frame();
    vf->format = AV_PIX_FMT_YUV420P;
    vf->width = 96;
    vf->height = 64;
    engine::av_check(av_frame_get_buffer(vf.get(), 0), "av_frame_get_buffer");
    std::vector<uint8_t> rgb(96 * 64 * 3);
    // A partial last picture is dropped, so the sound may outlast the picture by less than one
    // frame: 72000 samples at 25 fps make 37 pictures, not 37.5.
    const int64_t nframes = static_cast<int64_t>(static_cast<double>(x.size()) / FS * fps);
    for (int64_t k = 0; k < nframes; ++k) {
        // The grey rises by 3 per picture and returns to 0 after 85, so neighbouring pictures
        // always differ.
        std::fill(rgb.begin(), rgb.end(), static_cast<uint8_t>((3 * k) % 255));
        // The encoder may still hold the previous picture's buffer; this gives the frame its own
        // copy in that case, so drawing does not alter a picture in use.
        engine::av_check(av_frame_make_writable(vf.get()), "av_frame_make_writable");
        const uint8_t* src[1] = {rgb.data()};
        const int stride[1] = {96 * 3};
        sws_scale(sws.get(), src, stride, 0, 64, vf->data, vf->linesize);
        // Time is counted in units of 1/fps, so the picture's index is its timestamp.
        vf->pts = k;
        encode_write(oc.get(), vc.get(), vs, vf.get());
    }
    encode_write(oc.get(), vc.get(), vs, nullptr);

    // Sound: 1024-sample stereo frames, both channels equal.
    const bool planar = av_sample_fmt_is_planar(sf);
    for (size_t i0 = 0; i0 < x.size(); i0 += 1024) {
        // Only the last frame may be shorter, as AAC accepts: 48000 samples make 46 full frames
        // and one of 896.
        const int n = static_cast<int>(std::min<size_t>(1024, x.size() - i0));
        engine::AvFrame af = engine::make_frame();
        af->format = sf;
        af->nb_samples = n;
        af->sample_rate = FS;
        engine::av_check(av_channel_layout_copy(&af->ch_layout, &ac->ch_layout), "av_channel_layout_copy");
        engine::av_check(av_frame_get_buffer(af.get(), 0), "av_frame_get_buffer");
        const int ch = ac->ch_layout.nb_channels;
        for (int j = 0; j < n; ++j) {
            const float v = x[i0 + static_cast<size_t>(j)];
            for (int c = 0; c < ch; ++c) {
                // Planar formats have one array per channel; interleaved ones put everything in
                // data[0], where sample 5 of the second of two channels is item 11. The two
                // integer branches assume 16-bit samples, so another format in sf would need its
                // own branch.
                if (sf == AV_SAMPLE_FMT_FLTP) {
                    reinterpret_cast<float*>(af->data[c])[j] = v;
                } else if (sf == AV_SAMPLE_FMT_FLT) {
                    reinterpret_cast<float*>(af->data[0])[j * ch + c] = v;
                } else if (planar) {
                    reinterpret_cast<int16_t*>(af->data[c])[j] = pcm16(v);
                } else {
                    reinterpret_cast<int16_t*>(af->data[0])[j * ch + c] = pcm16(v);
                }
            }
        }
        // The audio time base is 1/FS, so the position of the first sample is the timestamp.
        af->pts = static_cast<int64_t>(i0);
        encode_write(oc.get(), ac.get(), as, af.get());
    }
    encode_write(oc.get(), ac.get(), as, nullptr);
    // Must follow both drains: it writes out packets still queued for interleaving and completes
    // the file's index.
    engine::av_check(av_write_trailer(oc.get()), "av_write_trailer");
}

std::vector<std::string> video_cli_args(const std::string& ffmpeg, const std::string& path,
                                        const std::string& wav, int fps, const std::string& acodec) {
    // The generated picture has no end, so -shortest stops the clip where the WAV ends. It is
    // ffmpeg's test pattern, not the flat grey of the library route. Any acodec other than "aac"
    // gives pcm_s16le.
    return {ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=" + std::to_string(fps),
            "-i", wav, "-shortest", "-c:v", "mpeg4", "-c:a", acodec == "aac" ? "aac" : "pcm_s16le", path};
}

void _write_video_cli(const std::string& path, const std::vector<float>& x, int fps, const std::string& acodec,
                      const std::optional<std::string>& ffmpeg) {
    // The suffix is appended, not swapped: "clip.mp4" uses "clip.mp4.wav", which cannot collide
    // with the clip itself.
    const std::string wav = path + ".wav";
    _write_wav(wav, x);
    if (!ffmpeg) throw std::runtime_error("no se encuentra el programa ffmpeg");
    base::RunOptions opt;
    opt.timeout_s = 0;
    const base::RunResult r = base::run(video_cli_args(*ffmpeg, path, wav, fps, acodec), opt);
    if (!r.ok())
        throw std::runtime_error("ffmpeg terminó con el código " + std::to_string(r.code) + ": " + r.err + r.out);
    // With an error code, a failed removal does not throw: the clip is already complete.
    std::error_code ec;
    std::filesystem::remove(wav, ec);
}

void _write_video(const std::string& path, const std::vector<float>& x, int fps, const std::string& acodec) {
    if (engine::have_av())
        _write_video_av(path, x, fps, acodec);
    else
        _write_video_cli(path, x, fps, acodec, engine::find_tool("ffmpeg"));
}

std::optional<std::string> _vhash(const std::string& f) {
    if (!engine::have_av()) return std::nullopt;
    engine::AvInput in = engine::av_open(f);
    const int vi = engine::first_stream(in.get(), AVMEDIA_TYPE_VIDEO);
    if (vi < 0) throw std::runtime_error("el archivo no tiene vídeo: " + f);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    engine::AvPacket pkt = engine::make_packet();
    while (true) {
        const int r = av_read_frame(in.get(), pkt.get());
        // Only a regular end of file stops the loop; other read errors throw, so a partial digest
        // is not returned.
        if (r == AVERROR_EOF) break;
        engine::av_check(r, "av_read_frame");
        // Packets of other streams are skipped and timestamps are left out, so replacing the sound
        // or shifting times does not change the result.
        if (pkt->stream_index == vi && pkt->size > 0) EVP_DigestUpdate(ctx.get(), pkt->data, static_cast<size_t>(pkt->size));
        // Releases the packet's data before the next read, for skipped packets too; otherwise each
        // read would leak its buffer.
        av_packet_unref(pkt.get());
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return hex_digest(md, len);
}

}  // namespace autoprueba
