// Clock-corrected copies of recordings, by FFmpeg's libraries or by the ffprobe and ffmpeg
// programs: written under a partial name, moved onto the final name only when complete.
#include "engine/corrected.h"

#include <filesystem>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "base/threads.h"
#include "engine/av.h"
#include "engine/media.h"

namespace engine {

namespace fs = std::filesystem;

int corrected_rate(int rate, double k) {
    return static_cast<int>(base::round_half_even(static_cast<double>(rate) * k));
}

namespace {

const char* const kPartialSuffix = ".parcial.wav";

[[noreturn]] void refuse_path() { throw std::runtime_error("ruta de salida no válida"); }

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool eq = fs::equivalent(a, b, ec);
    return !ec && eq;
}

// The copy may never be written over the source, whether dst names it by the same text, through
// a link, as a hard link or in another letter case; nor may its partial file.
void check_paths(const fs::path& src, const fs::path& dst, const fs::path& partial) {
    if (src == dst || src == partial) refuse_path();
    if (same_file(src, dst) || same_file(src, partial)) refuse_path();
}

void check_cancel(const base::Event* cancel) {
    if (cancel && cancel->is_set()) throw std::runtime_error("cancelado");
}

// ---------------------------------------------------------------------------------------------
// Program route

std::string tail_chars(const std::string& s, long n) {
    const long len = static_cast<long>(base::cp_len(s));
    return len <= n ? s : base::cp_slice(s, len - n);
}

double write_corrected_cli(const std::optional<std::string>& ffmpeg, const std::optional<std::string>& ffprobe,
                           const fs::path& src, const fs::path& dst, double k, const base::Event* cancel) {
    if (!ffprobe || ffprobe->empty()) throw std::runtime_error("no se encuentra el programa ffprobe");
    if (!ffmpeg || ffmpeg->empty()) throw std::runtime_error("no se encuentra el programa ffmpeg");
    const std::string src_s = base::path_str(src);

    base::RunOptions popt;
    popt.timeout_s = 180.0;
    popt.cancel = cancel;
    const base::RunResult pr = base::run({*ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries",
                                          "stream=sample_rate,codec_name,bits_per_raw_sample,bits_per_sample",
                                          "-of", "json", src_s},
                                         popt);
    check_cancel(cancel);
    if (!pr.started) throw std::runtime_error("no se pudo ejecutar " + *ffprobe);
    if (pr.timed_out) throw std::runtime_error("ffprobe no terminó en 180 s: " + src_s);
    if (pr.code != 0)
        throw std::runtime_error("ffmpeg no pudo crear la copia corregida: " + tail_chars(pr.err, 300));

    const nlohmann::json data = nlohmann::json::parse(pr.out.empty() ? std::string("{}") : pr.out);
    nlohmann::json entry = nlohmann::json::object();
    if (data.is_object() && data.contains("streams") && data["streams"].is_array() && !data["streams"].empty())
        entry = data["streams"][0];
    int rate = 48000;
    if (entry.is_object() && entry.contains("sample_rate")) {
        const auto& v = entry["sample_rate"];
        int64_t r = 0;
        if (v.is_number_integer()) r = v.get<int64_t>();
        else if (v.is_string() && !v.get<std::string>().empty() && !base::parse_int(v.get<std::string>(), r))
            throw std::runtime_error("frecuencia de muestreo ilegible: " + v.dump());
        if (r > 0 && r < (1 << 30)) rate = static_cast<int>(r);
    }
    std::string codec = "pcm_s24le";
    if (entry.is_object() && entry.contains("codec_name") && entry["codec_name"].is_string() &&
        entry["codec_name"].get<std::string>().find("f32") != std::string::npos)
        codec = "pcm_f32le";

    const int r_int = corrected_rate(rate, k);
    base::PartialFile part(dst, kPartialSuffix);
    base::RunOptions opt;
    opt.timeout_s = 14400.0;
    opt.cancel = cancel;
    const std::string filter = base::format("asetrate=%d,aresample=%d:filter_size=64:phase_shift=10", r_int, rate);
    const base::RunResult r = base::run({*ffmpeg, "-nostdin", "-v", "error", "-y", "-i", src_s, "-map", "0:a:0",
                                         "-vn", "-af", filter, "-c:a", codec, "-rf64", "auto", "-map_metadata",
                                         "-1", base::path_str(part.partial())},
                                        opt);
    check_cancel(cancel);
    if (!r.started) throw std::runtime_error("no se pudo ejecutar " + *ffmpeg);
    if (r.timed_out) throw std::runtime_error("ffmpeg no terminó en 14400 s: " + src_s);
    std::error_code ec;
    if (r.code != 0 || !fs::exists(part.partial(), ec))
        throw std::runtime_error("ffmpeg no pudo crear la copia corregida: " + tail_chars(r.err, 300));
    part.commit();
    return static_cast<double>(r_int) / static_cast<double>(rate);
}

// ---------------------------------------------------------------------------------------------
// Library route

// Encodes one block of resampled samples (nullptr flushes the encoder) and writes its packets.
class PcmSink {
public:
    PcmSink(AVFormatContext* oc, AVStream* st, AVCodecContext* enc) : oc_(oc), st_(st), enc_(enc) {
        pkt_ = make_packet();
    }

    void send(AVFrame* frame) {
        if (frame) {
            frame->pts = next_pts_;
            next_pts_ += frame->nb_samples;
        }
        av_check(avcodec_send_frame(enc_, frame), "avcodec_send_frame");
        for (;;) {
            const int ret = avcodec_receive_packet(enc_, pkt_.get());
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
            av_check(ret, "avcodec_receive_packet");
            av_packet_rescale_ts(pkt_.get(), enc_->time_base, st_->time_base);
            pkt_->stream_index = st_->index;
            av_check(av_write_frame(oc_, pkt_.get()), "av_write_frame");
        }
    }

private:
    AVFormatContext* oc_;
    AVStream* st_;
    AVCodecContext* enc_;
    AvPacket pkt_;
    int64_t next_pts_ = 0;
};

double write_corrected_av(const fs::path& src, const fs::path& dst, double k, const base::Event* cancel) {
    AvInput in = av_open(base::path_str(src));
    AVFormatContext* ic = in.get();
    const int idx = first_stream(ic, AVMEDIA_TYPE_AUDIO);
    if (idx < 0) throw AvError("el archivo no tiene audio");
    for (unsigned i = 0; i < ic->nb_streams; ++i)
        ic->streams[i]->discard = static_cast<int>(i) == idx ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    AvCodecCtx dec = open_decoder(ic->streams[idx]);

    const int rate = dec->sample_rate > 0 ? dec->sample_rate : 48000;
    const int r_int = corrected_rate(rate, k);
    if (r_int <= 0) throw AvError("factor de reloj no válido");

    // The decoder's own layout; without one, the usual layout for its channel count, so a
    // recorder's tracks are never folded or spread to stereo.
    AVChannelLayout layout{};
    struct LayoutFree {
        AVChannelLayout* l;
        ~LayoutFree() { av_channel_layout_uninit(l); }
    } layout_free{&layout};
    if (dec->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && dec->ch_layout.nb_channels > 0)
        av_check(av_channel_layout_copy(&layout, &dec->ch_layout), "av_channel_layout_copy");
    else if (dec->ch_layout.nb_channels > 0)
        av_channel_layout_default(&layout, dec->ch_layout.nb_channels);
    else
        av_channel_layout_default(&layout, 2);

    const char* fmt_name = dec->sample_fmt != AV_SAMPLE_FMT_NONE ? av_get_sample_fmt_name(dec->sample_fmt) : "";
    const std::string dec_fmt = fmt_name ? fmt_name : "";
    const char* cname = avcodec_get_name(dec->codec_id);
    const bool is_float = dec_fmt.find("flt") != std::string::npos ||
                          std::string(cname ? cname : "").find("f32") != std::string::npos;
    const char* codec_name = is_float ? "pcm_f32le" : "pcm_s24le";
    const AVSampleFormat enc_fmt = is_float ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S32;

    base::PartialFile part(dst, kPartialSuffix);
    const std::string partial = base::path_str(part.partial());
    {
        AvOutput oc = open_output(partial, "wav");
        const AVCodec* codec = avcodec_find_encoder_by_name(codec_name);
        if (!codec) throw AvError(std::string("no encoder ") + codec_name);
        AVStream* st = avformat_new_stream(oc.get(), nullptr);
        if (!st) throw AvError("avformat_new_stream: out of memory");
        AvCodecCtx enc(avcodec_alloc_context3(codec));
        if (!enc) throw AvError("avcodec_alloc_context3: out of memory");
        enc->sample_rate = rate;
        enc->sample_fmt = enc_fmt;
        enc->time_base = AVRational{1, rate};
        if (av_channel_layout_copy(&enc->ch_layout, &layout) < 0)
            av_channel_layout_default(&enc->ch_layout, layout.nb_channels);
        av_check(avcodec_open2(enc.get(), codec, nullptr), "avcodec_open2");
        av_check(avcodec_parameters_from_context(st->codecpar, enc.get()), "avcodec_parameters_from_context");
        st->time_base = enc->time_base;
        AVDictionary* mux_opts = nullptr;
        av_dict_set(&mux_opts, "rf64", "auto", 0);
        const int hret = avformat_write_header(oc.get(), &mux_opts);
        av_dict_free(&mux_opts);
        av_check(hret, "avformat_write_header");

        PcmSink sink(oc.get(), st, enc.get());
        AvSwr swr;
        AvFrame out = make_frame();
        int in_fmt = -1;
        auto resample = [&](const AVFrame* f) {
            if (f && !swr) {
                AVChannelLayout in_layout{};
                if (f->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && f->ch_layout.nb_channels > 0)
                    av_check(av_channel_layout_copy(&in_layout, &f->ch_layout), "av_channel_layout_copy");
                else
                    av_channel_layout_default(&in_layout, f->ch_layout.nb_channels > 0 ? f->ch_layout.nb_channels : 2);
                SwrContext* s = nullptr;
                const int ret = swr_alloc_set_opts2(&s, &enc->ch_layout, enc_fmt, rate, &in_layout,
                                                    static_cast<AVSampleFormat>(f->format), r_int, 0, nullptr);
                av_channel_layout_uninit(&in_layout);
                av_check(ret, "swr_alloc_set_opts2");
                swr.reset(s);
                av_check(swr_init(swr.get()), "swr_init");
                in_fmt = f->format;
            } else if (f && f->format != in_fmt) {
                throw AvError("the frame does not match the resampler set-up");
            }
            if (!swr) return;
            const int in_n = f ? f->nb_samples : 0;
            for (;;) {
                av_frame_unref(out.get());
                out->format = enc_fmt;
                out->sample_rate = rate;
                av_check(av_channel_layout_copy(&out->ch_layout, &enc->ch_layout), "av_channel_layout_copy");
                out->nb_samples = swr_get_out_samples(swr.get(), in_n) + 32;
                av_check(av_frame_get_buffer(out.get(), 0), "av_frame_get_buffer");
                const int got = swr_convert(swr.get(), out->extended_data, out->nb_samples,
                                            f ? const_cast<const uint8_t**>(f->extended_data) : nullptr, in_n);
                av_check(got, "swr_convert");
                out->nb_samples = got;
                if (got > 0) sink.send(out.get());
                if (f || got == 0) break;
            }
        };

        AvPacket pkt = make_packet();
        AvFrame frame = make_frame();
        auto decode = [&](const AVPacket* p) {
            av_check(avcodec_send_packet(dec.get(), p), "avcodec_send_packet");
            for (;;) {
                const int ret = avcodec_receive_frame(dec.get(), frame.get());
                if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
                av_check(ret, "avcodec_receive_frame");
                // The samples stay as they are; only the clock they are read at changes.
                frame->pts = AV_NOPTS_VALUE;
                frame->sample_rate = r_int;
                resample(frame.get());
                av_frame_unref(frame.get());
            }
        };
        for (;;) {
            check_cancel(cancel);
            const int ret = av_read_frame(ic, pkt.get());
            if (ret == AVERROR_EOF) break;
            av_check(ret, "av_read_frame");
            if (pkt->stream_index == idx) decode(pkt.get());
            av_packet_unref(pkt.get());
        }
        decode(nullptr);
        resample(nullptr);
        sink.send(nullptr);
        av_check(av_write_trailer(oc.get()), "av_write_trailer");
        av_check(avio_closep(&oc->pb), "avio_closep");
    }
    in.reset();
    part.commit();
    return static_cast<double>(r_int) / static_cast<double>(rate);
}

}  // namespace

double write_corrected(const std::optional<std::string>& ffmpeg, const std::optional<std::string>& ffprobe,
                       const std::string& src, const std::string& dst, double k, const base::Event* cancel) {
    const fs::path s = base::absolute_path(base::to_path(src));
    const fs::path d = base::absolute_path(base::to_path(dst));
    check_paths(s, d, base::to_path(base::path_str(d) + kPartialSuffix));
    if (have_av()) return write_corrected_av(s, d, k, cancel);
    return write_corrected_cli(ffmpeg, ffprobe, s, d, k, cancel);
}

}  // namespace engine
