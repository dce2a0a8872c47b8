/*
 * Turns a mono float snippet into a complete MP3 held in a string, by one of two routes that both
 * start by limiting the peak. The library route converts the samples to 16-bit, queues them in a
 * fifo, cuts encoder frames from it and muxes the packets into memory; header, frames, drain,
 * trailer and buffer close must keep that order. The program route pipes the raw floats through
 * ffmpeg and takes its whole output.
 */
#include "songs/mp3.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
}

#include "base/format.h"
#include "base/process.h"
#include "base/text.h"
#include "engine/av.h"

namespace songs {

namespace {

using engine::av_check;

// The in-memory output: the muxer writes into a growable buffer that is ours to free.
struct SalidaMemoria {
    AVFormatContext* oc = nullptr;
    ~SalidaMemoria() {
        if (!oc) return;
        // pb is still open here only when an exception cut the encoding short;
        // avformat_free_context does not close it, so its buffer is released first.
        if (oc->pb) {
            uint8_t* buf = nullptr;
            avio_close_dyn_buf(oc->pb, &buf);
            av_free(buf);
            oc->pb = nullptr;
        }
        avformat_free_context(oc);
    }
};

struct FifoFree { void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); } };

}  // namespace

std::vector<float> _limitar_pico(std::span<const float> x) {
    std::vector<float> y(x.begin(), x.end());
    if (y.empty()) return y;
    float p = 0.0f;
    for (float v : y) p = std::max(p, std::fabs(v));
    // The divisor never drops below 1, so quiet snippets are not amplified: a peak of 1.78 gives 2
    // and halves the samples, a peak of 0.5 gives 1.
    const float div = std::max(1.0f, p / 0.89f);
    for (float& v : y) v = v / div;
    return y;
}

std::string _mp3_bytes_av(std::span<const float> x_in, int sr, int kbps) {
    std::vector<float> x = _limitar_pico(x_in);
    SalidaMemoria out;
    av_check(avformat_alloc_output_context2(&out.oc, nullptr, "mp3", nullptr), "salida mp3");
    const AVCodec* codec = avcodec_find_encoder_by_name("libmp3lame");
    if (!codec) throw engine::AvError("no hay codificador libmp3lame");
    AVStream* st = avformat_new_stream(out.oc, nullptr);
    if (!st) throw engine::AvError("no se pudo crear el flujo mp3");
    engine::AvCodecCtx enc(avcodec_alloc_context3(codec));
    if (!enc) throw engine::AvError("sin memoria");
    enc->sample_rate = sr;
    enc->bit_rate = static_cast<int64_t>(kbps) * 1000;
    enc->sample_fmt = AV_SAMPLE_FMT_S16P;
    enc->time_base = AVRational{1, sr};
    // A refused layout is not fatal: the encoder's mono default stands.
    (void)av_channel_layout_from_string(&enc->ch_layout, "mono");
    if (out.oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_check(avcodec_open2(enc.get(), codec, nullptr), "codificador mp3");
    // The muxer reads the stream's parameters, not the encoder's, so they are copied after the
    // encoder is opened and before the header is written.
    av_check(avcodec_parameters_from_context(st->codecpar, enc.get()), "parámetros mp3");
    st->time_base = enc->time_base;
    av_check(avio_open_dyn_buf(&out.oc->pb), "búfer mp3");
    av_check(avformat_write_header(out.oc, nullptr), "cabecera mp3");

    engine::AvPacket pkt = engine::make_packet();
    // Sends one frame and writes the packets that are ready; a null frame starts the final drain.
    // The encoder may hold input back: EAGAIN means it wants another frame, AVERROR_EOF that the
    // drain is complete.
    auto vaciar = [&](const AVFrame* fr) {
        av_check(avcodec_send_frame(enc.get(), fr), "codificar mp3");
        for (;;) {
            int r = avcodec_receive_packet(enc.get(), pkt.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
            av_check(r, "codificar mp3");
            // avformat_write_header may have replaced the stream's time base, so timestamps are
            // converted from the encoder's units.
            av_packet_rescale_ts(pkt.get(), enc->time_base, st->time_base);
            pkt->stream_index = st->index;
            av_check(av_interleaved_write_frame(out.oc, pkt.get()), "escribir mp3");
        }
    };

    const int n = static_cast<int>(x.size());
    // At least one sample of room, because a fifo of zero samples cannot be allocated and an empty
    // snippet still reaches the drain and trailer.
    std::unique_ptr<AVAudioFifo, FifoFree> fifo(av_audio_fifo_alloc(AV_SAMPLE_FMT_S16P, 1, std::max(1, n)));
    if (!fifo) throw engine::AvError("sin memoria");
    if (n > 0) {
        engine::AvSwr swr;
        {
            SwrContext* s = nullptr;
            engine::ChannelLayout mono;
            av_channel_layout_from_mask(&mono.l, AV_CH_LAYOUT_MONO);
            av_check(swr_alloc_set_opts2(&s, &mono.l, AV_SAMPLE_FMT_S16P, sr, &mono.l, AV_SAMPLE_FMT_FLT, sr, 0,
                                         nullptr),
                     "conversor");
            swr.reset(s);
        }
        av_check(swr_init(swr.get()), "conversor");
        std::vector<int16_t> s16(static_cast<size_t>(n) + 64);
        uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(s16.data())};
        const uint8_t* src[1] = {reinterpret_cast<const uint8_t*>(x.data())};
        int got = av_check(swr_convert(swr.get(), dst, static_cast<int>(s16.size()), src, n), "conversor");
        int more = av_check(swr_convert(swr.get(), dst, 0, nullptr, 0), "conversor");
        (void)more;
        void* planes[1] = {s16.data()};
        if (av_audio_fifo_write(fifo.get(), planes, got) < got) throw engine::AvError("búfer de audio");
    }
    // With 1152, a snippet of 3000 samples leaves as frames of 1152, 1152 and 696, with pts 0,
    // 1152 and 2304; only the last may be shorter.
    const int fs = enc->frame_size > 0 ? enc->frame_size : 1152;
    int64_t pts = 0;
    while (av_audio_fifo_size(fifo.get()) > 0) {
        const int k = std::min(fs, av_audio_fifo_size(fifo.get()));
        engine::AvFrame fr = engine::make_frame();
        fr->nb_samples = k;
        fr->format = AV_SAMPLE_FMT_S16P;
        fr->sample_rate = sr;
        av_check(av_channel_layout_copy(&fr->ch_layout, &enc->ch_layout), "disposición");
        av_check(av_frame_get_buffer(fr.get(), 0), "marco de audio");
        if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(fr->data), k) < k)
            throw engine::AvError("búfer de audio");
        fr->pts = pts;
        pts += k;
        vaciar(fr.get());
    }
    // Packets still held by the encoder would be lost without this drain, which has to come before
    // the trailer.
    vaciar(nullptr);
    av_check(av_write_trailer(out.oc), "cierre mp3");
    uint8_t* buf = nullptr;
    int size = avio_close_dyn_buf(out.oc->pb, &buf);
    // The buffer now belongs to buf; clearing pb keeps the destructor of out from closing it a
    // second time.
    out.oc->pb = nullptr;
    std::string bytes(reinterpret_cast<const char*>(buf), static_cast<size_t>(std::max(0, size)));
    av_free(buf);
    return bytes;
}

std::string _mp3_bytes_cli(std::span<const float> x_in, int sr, int kbps) {
    std::vector<float> x = _limitar_pico(x_in);
    auto ff = engine::find_tool("ffmpeg");
    if (!ff) throw std::runtime_error("no se encuentra el programa ffmpeg");
    base::RunOptions opt;
    opt.timeout_s = 60.0;
    opt.input = std::string(reinterpret_cast<const char*>(x.data()), x.size() * sizeof(float));
    // The piped samples have no header, so the format, rate and channel options before "-i" must
    // describe them exactly. "-nostdin" only turns off keyboard control; "-i -" still reads the
    // pipe.
    base::RunResult r = base::run_raw({*ff, "-nostdin", "-v", "error", "-f", "f32le", "-ar", base::itos(sr), "-ac",
                                       "1", "-i", "-", "-c:a", "libmp3lame", "-b:a", base::format("%dk", kbps),
                                       "-f", "mp3", "-"},
                                      opt);
    // An empty or broken file would still be paid for by the service: refuse it here.
    if (!r.ok() || r.out.empty()) {
        std::string why = base::strip(r.err);
        // A timeout replaces whatever ffmpeg printed; with no message at all, the reason becomes
        // the empty output or the exit code.
        if (r.timed_out) why = "tiempo agotado";
        if (why.empty()) why = r.out.empty() ? "no ha escrito nada" : base::format("código %d", r.code);
        throw std::runtime_error("ffmpeg no ha podido hacer el MP3: " + base::cp_left(why, 200));
    }
    return r.out;
}

// The choice is made once: an error on the library route reaches the caller and is not retried
// with the program.
std::string _mp3_bytes(std::span<const float> x, int sr, int kbps) {
    return engine::have_av() ? _mp3_bytes_av(x, sr, kbps) : _mp3_bytes_cli(x, sr, kbps);
}

}  // namespace songs
