// Putting the mastered sound into a copy of the film, by the libraries or by the ffmpeg program.
#include "audio/master_mux.h"

#include <cmath>
#include <deque>
#include <filesystem>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
}

#include "audio/cancel.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "engine/av.h"
#include "engine/media.h"

namespace audio {

namespace fs = std::filesystem;

namespace {

// Joins a film's picture with a new sound track under a temporary name, then renames the result
// into place. juntar picks the route. On the library route a constructor opens both inputs, the
// encoder and the output and writes the header, and run then drives everything from the film's
// picture packets. Before a picture packet is written, sound is pulled through decoder, resampler,
// FIFO and encoder until it is half a second ahead, so the two streams stay interleaved. The
// program route first measures where the film's sound starts with ffprobe and hands that offset to
// ffmpeg. Both routes place the new sound by that start, not by the sound file's own timestamps.
struct FifoFree { void operator()(AVAudioFifo* p) const { av_audio_fifo_free(p); } };
using AvFifo = std::unique_ptr<AVAudioFifo, FifoFree>;
// avformat_write_header swaps the dictionary for one holding the options it did not use, so
// whatever d points to afterwards is freed here, also when an exception leaves the scope.
struct DictGuard {
    AVDictionary* d = nullptr;
    ~DictGuard() { av_dict_free(&d); }
};

// Works in double, so a large timestamp times the numerator cannot overflow: 45000 at 1/90000
// gives 0.5. The callers rule out AV_NOPTS_VALUE first, as it would come out as a huge negative
// time.
double segundos(int64_t ts, AVRational tb) {
    return static_cast<double>(ts) * static_cast<double>(tb.num) / static_cast<double>(tb.den);
}

// Time in seconds of the first decoded sample of the film's first audio stream (its first
// frame's timestamp, as the decoders give it), else the stream's start time, else 0.
double inicio_sonido_av(const std::string& src) {
    engine::AvInput in = engine::av_open(src);
    const int ai = engine::first_stream(in.get(), AVMEDIA_TYPE_AUDIO);
    if (ai < 0) return 0.0;
    AVStream* st = in->streams[ai];
    const double inicio = st->start_time != AV_NOPTS_VALUE ? segundos(st->start_time, st->time_base) : 0.0;
    // An AvError in here, such as a decoder that cannot be opened, falls back to the stream's
    // start time instead of stopping the job.
    try {
        engine::AvCodecCtx dec = engine::open_decoder(st);
        engine::AvPacket pkt = engine::make_packet();
        engine::AvFrame fr = engine::make_frame();
        // The limit of 500 counts packets of every stream, picture included, so a film without
        // early sound costs a bounded read before the fallback is used.
        for (int leidos = 0; leidos < 500; ++leidos) {
            const int ret = av_read_frame(in.get(), pkt.get());
            if (ret < 0) break;
            if (pkt->stream_index != ai) {
                av_packet_unref(pkt.get());
                continue;
            }
            const int sent = avcodec_send_packet(dec.get(), pkt.get());
            av_packet_unref(pkt.get());
            // EAGAIN means the decoder has output waiting, so the loop goes on to fetch that
            // frame; other errors end the search.
            if (sent < 0 && sent != AVERROR(EAGAIN)) break;
            if (avcodec_receive_frame(dec.get(), fr.get()) == 0) {
                if (fr->best_effort_timestamp != AV_NOPTS_VALUE)
                    return segundos(fr->best_effort_timestamp, st->time_base);
                // A first frame without a timestamp ends the search too, because a later frame's
                // time would place the sound too late.
                break;
            }
        }
    } catch (const engine::AvError&) {
    }
    return inicio;
}

// The library route's state for one call.
class Mezclador {
public:
    // The order matters: streams and encoder must be complete before the header is written, and
    // the header must exist before run writes a packet. A throw at any step releases what the
    // members already hold.
    Mezclador(const std::string& src, const std::string& wav, const std::string& dst) {
        const auto [ext, fmt] = contenedor(src);
        (void)ext;
        film_ = engine::av_open(src);
        snd_ = engine::av_open(wav);
        vi_ = engine::first_stream(film_.get(), AVMEDIA_TYPE_VIDEO);
        if (vi_ < 0) throw engine::AvError("la película no tiene vídeo: '" + src + "'");
        ai_ = engine::first_stream(snd_.get(), AVMEDIA_TYPE_AUDIO);
        if (ai_ < 0) throw engine::AvError("el sonido no tiene audio: '" + wav + "'");
        AVStream* ivs = film_->streams[vi_];
        AVStream* ias = snd_->streams[ai_];
        rate_ = ias->codecpar->sample_rate;
        const bool mov = fmt == "mov";

        // The new sound starts where the film's own sound starts on the picture's clock.
        pts0_ = static_cast<int64_t>(base::round_half_even(inicio_sonido_av(src) * rate_));

        // The format is passed by name because juntar's temporary name ends in ".parcial", which
        // tells nothing about the container.
        out_ = engine::open_output(dst, fmt.c_str());
        AVStream* ovs = avformat_new_stream(out_.get(), nullptr);
        if (!ovs) throw engine::AvError("avformat_new_stream: sin memoria");
        engine::av_check(avcodec_parameters_copy(ovs->codecpar, ivs->codecpar), "avcodec_parameters_copy");
        // The tag belongs to the source container and may be invalid in the new one; zero lets the
        // muxer choose its own for the codec.
        ovs->codecpar->codec_tag = 0;
        ovs->time_base = ivs->time_base;

        const AVCodec* codec = avcodec_find_encoder_by_name(mov ? "pcm_s24le" : "aac");
        if (!codec) throw engine::AvError(std::string("no hay codificador ") + (mov ? "pcm_s24le" : "aac"));
        enc_.reset(avcodec_alloc_context3(codec));
        if (!enc_) throw engine::AvError("avcodec_alloc_context3: sin memoria");
        // pcm_s24le takes its samples in 32-bit integers, FFmpeg's AAC encoder takes planar
        // floats. The resampler and the FIFO below are set up with the same format.
        fmt_ = mov ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_FLTP;
        enc_->sample_fmt = fmt_;
        enc_->sample_rate = rate_;
        AVChannelLayout st = AV_CHANNEL_LAYOUT_STEREO;
        engine::av_check(av_channel_layout_copy(&enc_->ch_layout, &st), "av_channel_layout_copy");
        enc_->time_base = AVRational{1, rate_};
        if (!mov) enc_->bit_rate = 320000;
        // Must be set before avcodec_open2: the encoder then puts its setup data in extradata,
        // where the container header needs it, rather than in the packets.
        if (out_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        engine::av_check(avcodec_open2(enc_.get(), codec, nullptr), "avcodec_open2");
        AVStream* oas = avformat_new_stream(out_.get(), nullptr);
        if (!oas) throw engine::AvError("avformat_new_stream: sin memoria");
        // Copied after opening, since extradata and frame size are filled in by avcodec_open2.
        engine::av_check(avcodec_parameters_from_context(oas->codecpar, enc_.get()), "avcodec_parameters_from_context");
        oas->time_base = enc_->time_base;

        DictGuard opts;
        av_dict_set(&opts.d, "movflags", "faststart", 0);
        engine::av_check(avformat_write_header(out_.get(), &opts.d), "avformat_write_header");

        // The container's duration is in microseconds; 0 stands for unknown and turns progress
        // reports off in run.
        dur_ = film_->duration > 0 ? static_cast<double>(film_->duration) / 1000000.0 : 0.0;
        dec_ = engine::open_decoder(ias);
        SwrContext* s = nullptr;
        engine::av_check(swr_alloc_set_opts2(&s, &enc_->ch_layout, fmt_, rate_, &dec_->ch_layout,
                                             dec_->sample_fmt, dec_->sample_rate, 0, nullptr),
                         "swr_alloc_set_opts2");
        swr_.reset(s);
        engine::av_check(swr_init(swr_.get()), "swr_init");
        // 4096 samples is just the starting size, as av_audio_fifo_write enlarges the FIFO when
        // needed.
        fifo_.reset(av_audio_fifo_alloc(fmt_, 2, 4096));
        if (!fifo_) throw engine::AvError("av_audio_fifo_alloc: sin memoria");
        // PCM encoders report a frame size of 0, meaning any length will do, so blocks of 1024 are
        // used; AAC demands its own size.
        frame_size_ = enc_->frame_size > 0 ? enc_->frame_size : 1024;
        // The film time of the first sample not yet encoded: a pts0_ of 24000 at 48000 Hz starts
        // it at 0.5 s.
        fifo_t_ = static_cast<double>(pts0_) / rate_;
        pkt_ = engine::make_packet();
        apkt_ = engine::make_packet();
        dframe_ = engine::make_frame();
    }

    // Copies the picture packets in the order read and lets their decoding times set the pace of
    // the sound. Packets without a decoding time are held until one that has it arrives, as the
    // muxer needs rising times. May be called once per object, since it drains the encoder and
    // writes the trailer.
    void run(const base::Event* cancel, const ProgresoFraccion& progreso) {
        AVStream* ivs = film_->streams[vi_];
        const AVRational tb = ivs->time_base;
        std::deque<engine::AvPacket> sin_dts;  // packets waiting for a later decoding time
        int64_t k = 0;
        while (true) {
            int ret = av_read_frame(film_.get(), pkt_.get());
            if (ret == AVERROR_EOF) break;
            engine::av_check(ret, "av_read_frame");
            if (pkt_->stream_index != vi_) {
                av_packet_unref(pkt_.get());
                continue;
            }
            // Cancel and progress are looked at on the first picture packet and then every 200, so
            // packets of other streams do not count.
            if (k % 200 == 0) {
                chk(cancel);
                if (progreso && dur_ != 0)
                    progreso(pkt_->pts == AV_NOPTS_VALUE ? 0.0 : std::min(1.0, segundos(pkt_->pts, tb) / dur_));
            }
            ++k;
            if (pkt_->size == 0 && pkt_->side_data_elems == 0) {
                av_packet_unref(pkt_.get());
                continue;
            }
            engine::AvPacket p = engine::make_packet();
            // Moving the reference leaves pkt_ blank for the next read, while p owns the data and
            // can wait in the queue.
            av_packet_move_ref(p.get(), pkt_.get());
            if (p->dts == AV_NOPTS_VALUE) {
                sin_dts.push_back(std::move(p));
                continue;
            }
            // Give the waiting packets decoding times below this one, never above their own
            // presentation times, counting back one tick at a time.
            int64_t next = p->dts;
            // Worked backwards from the known time. With 10 known and waiting presentation times 5
            // and 12, the second gets min(9, 12) = 9 and the first min(8, 5) = 5, so the three go
            // out as 5, 9, 10.
            for (auto it = sin_dts.rbegin(); it != sin_dts.rend(); ++it) {
                int64_t d = next - 1;
                if ((*it)->pts != AV_NOPTS_VALUE) d = std::min(d, (*it)->pts);
                (*it)->dts = d;
                next = d;
            }
            for (auto& q : sin_dts) escribir_video(q.get());
            sin_dts.clear();
            escribir_video(p.get());
        }
        for (auto& q : sin_dts) {  // never followed by a decoding time: count on from the last
            // After a last written time of 20 the next packet gets 21; if nothing was written yet,
            // it starts at its own presentation time, or at 0 without one.
            int64_t d = last_dts_ == AV_NOPTS_VALUE ? (q->pts != AV_NOPTS_VALUE ? q->pts : 0) : last_dts_ + 1;
            if (q->pts != AV_NOPTS_VALUE && last_dts_ != AV_NOPTS_VALUE && q->pts > last_dts_) d = std::min(d, q->pts);
            q->dts = d;
            escribir_video(q.get());
        }
        // A time beyond the length of any sound, so the loop stops only at the end of the sound
        // file. Sound longer than the picture is therefore written in full.
        audio_hasta(1e12);
        // Flush: what the resampler holds, the short last frame, then the encoder.
        convertir(nullptr, 0);
        // What remains is a block shorter than the encoder's frame, which AAC accepts only as the
        // very last one; hence it follows the resampler flush and precedes the encoder flush.
        const int resto = av_audio_fifo_size(fifo_.get());
        if (resto > 0) codificar_de_fifo(resto);
        codificar(nullptr);
        engine::av_check(av_write_trailer(out_.get()), "av_write_trailer");
    }

private:
    // Expects p to have a decoding time in the film's time base. last_dts_ is kept in that base,
    // before rescaling, because run compares it with the film's own timestamps. The sound goes
    // first so that the muxer has little to buffer while it orders the streams. Writing takes over
    // the packet's reference.
    void escribir_video(AVPacket* p) {
        AVStream* ivs = film_->streams[vi_];
        last_dts_ = p->dts;
        audio_hasta(segundos(p->dts, ivs->time_base) + 0.5);
        p->stream_index = 0;
        // The byte position refers to the source file and means nothing in the new one; -1 marks
        // it unknown.
        p->pos = -1;
        av_packet_rescale_ts(p, ivs->time_base, out_->streams[0]->time_base);
        engine::av_check(av_interleaved_write_frame(out_.get(), p), "av_interleaved_write_frame");
    }

    // Encodes sound until the next sample due lies at t or later, or the sound ends. fifo_t_ moves
    // by whole blocks, about 0.0213 s for 1024 samples at 48000 Hz, so a decoded frame too short
    // to fill a block leaves it in place and another is read.
    void audio_hasta(double t) {
        while (!fin_audio_ && fifo_t_ < t) {
            if (!siguiente_trama()) {
                // Remembered so that later calls with a larger t return at once instead of asking
                // a finished decoder again.
                fin_audio_ = true;
                return;
            }
            dframe_->pts = AV_NOPTS_VALUE;
            convertir(const_cast<const uint8_t**>(dframe_->extended_data), dframe_->nb_samples);
            av_frame_unref(dframe_.get());
            while (av_audio_fifo_size(fifo_.get()) >= frame_size_) {
                codificar_de_fifo(frame_size_);
                fifo_t_ += static_cast<double>(frame_size_) / rate_;
            }
        }
    }

    // The next decoded frame of the sound file into dframe_; false at its end.
    bool siguiente_trama() {
        // Asks the decoder first and reads the file only when it wants input. A packet is thus
        // sent just after EAGAIN, when the decoder has room for it.
        while (true) {
            int r = avcodec_receive_frame(dec_.get(), dframe_.get());
            if (r == 0) return true;
            if (r == AVERROR_EOF) return false;
            if (r != AVERROR(EAGAIN)) engine::av_check(r, "avcodec_receive_frame");
            if (dec_eof_) return false;
            int ret = av_read_frame(snd_.get(), apkt_.get());
            if (ret == AVERROR_EOF) {
                dec_eof_ = true;
                // The null packet starts draining; the loop then returns the frames the decoder
                // still held before it reports the end.
                engine::av_check(avcodec_send_packet(dec_.get(), nullptr), "avcodec_send_packet");
                continue;
            }
            engine::av_check(ret, "av_read_frame");
            if (apkt_->stream_index == ai_) {
                ret = avcodec_send_packet(dec_.get(), apkt_.get());
                av_packet_unref(apkt_.get());
                engine::av_check(ret, "avcodec_send_packet");
            } else {
                av_packet_unref(apkt_.get());
            }
        }
    }

    // Appends n input samples to the FIFO as stereo in the encoder's format. A null input with n =
    // 0 makes the resampler give up what it still holds. The 16 spare samples keep the buffer size
    // above zero when the estimate is 0.
    void convertir(const uint8_t** in, int n) {
        const int cap = swr_get_out_samples(swr_.get(), n) + 16;
        if (cap <= 0) return;
        engine::AvFrame tmp = engine::make_frame();
        tmp->format = fmt_;
        tmp->nb_samples = cap;
        engine::av_check(av_channel_layout_copy(&tmp->ch_layout, &enc_->ch_layout), "av_channel_layout_copy");
        engine::av_check(av_frame_get_buffer(tmp.get(), 0), "av_frame_get_buffer");
        const int got = engine::av_check(swr_convert(swr_.get(), tmp->data, cap, in, n), "swr_convert");
        if (got > 0)
            engine::av_check(av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(tmp->data), got),
                             "av_audio_fifo_write");
    }

    // Needs at least n samples in the FIFO. It does not advance fifo_t_; audio_hasta does that for
    // its full blocks.
    void codificar_de_fifo(int n) {
        engine::AvFrame f = engine::make_frame();
        f->format = fmt_;
        f->nb_samples = n;
        f->sample_rate = rate_;
        engine::av_check(av_channel_layout_copy(&f->ch_layout, &enc_->ch_layout), "av_channel_layout_copy");
        engine::av_check(av_frame_get_buffer(f.get(), 0), "av_frame_get_buffer");
        engine::av_check(av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(f->data), n), "av_audio_fifo_read");
        // Counting samples keeps blocks gapless without rounding drift: with pts0_ = 24000 and
        // blocks of 1024, the times are 24000, 25024, 26048, in units of 1/rate_.
        f->pts = pts0_ + enviadas_;
        enviadas_ += n;
        codificar(f.get());
    }

    // Sends one frame, or null to start draining, then takes out every packet that is ready, so
    // the encoder has room at the next call. apkt_ is shared with siguiente_trama, which is
    // possible because both leave it blank when they are done.
    void codificar(AVFrame* f) {
        engine::av_check(avcodec_send_frame(enc_.get(), f), "avcodec_send_frame");
        while (true) {
            int r = avcodec_receive_packet(enc_.get(), apkt_.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            engine::av_check(r, "avcodec_receive_packet");
            apkt_->stream_index = 1;
            // Read from the stream at this point because avformat_write_header may have replaced
            // the time base asked for.
            av_packet_rescale_ts(apkt_.get(), enc_->time_base, out_->streams[1]->time_base);
            engine::av_check(av_interleaved_write_frame(out_.get(), apkt_.get()), "av_interleaved_write_frame");
        }
    }

    // Closed in reverse order of declaration: the output first, then the sound, then the film.
    engine::AvInput film_, snd_;
    engine::AvCodecCtx dec_;
    engine::AvSwr swr_;
    AvFifo fifo_;
    engine::AvPacket pkt_, apkt_;
    engine::AvFrame dframe_;
    engine::AvCodecCtx enc_;
    engine::AvOutput out_;
    int vi_ = -1, ai_ = -1, rate_ = 48000, frame_size_ = 1024;
    AVSampleFormat fmt_ = AV_SAMPLE_FMT_FLTP;
    // pts0_ and enviadas_ count samples at rate_, whereas last_dts_ is in the film's picture time
    // base, so they cannot be compared directly.
    int64_t pts0_ = 0, enviadas_ = 0, last_dts_ = AV_NOPTS_VALUE;
    double dur_ = 0, fifo_t_ = 0;
    bool fin_audio_ = false, dec_eof_ = false;
};

const char* const SIN_INICIO = "no se ha podido crear el vídeo: no se puede leer dónde empieza el sonido de la película";

// Seconds from the film's start (its container's start time, where the ffmpeg program puts
// time zero) to the first decoded sample of its first audio stream, read with ffprobe; 0 for a
// film without sound. Guessing 0 for a film whose sound starts later would put the new sound
// early by that much, so a start that cannot be read refuses (SIN_INICIO) instead.
double desfase_sonido(const std::optional<std::string>& ffprobe, const std::string& src) {
    if (!ffprobe) throw std::runtime_error("no encuentro el lector de vídeo");
    base::RunOptions o;
    o.timeout_s = 60;
    // The first 30 s: the first packets read may all be picture, so a packet count from the
    // start can hold no sound at all.
    auto r = base::run({*ffprobe, "-v", "error", "-select_streams", "a:0", "-read_intervals", "%+30", "-show_entries",
                        "stream=index:frame=best_effort_timestamp_time:format=start_time", "-of", "json", src},
                       o);
    if (!r.ok()) throw std::runtime_error(SIN_INICIO);
    // f0 stays 0 when the container gives no start time; a missing sound time, by contrast, is
    // refused below.
    double f0 = 0, a0 = 0;
    try {
        base::json j = base::loads(r.out);
        // With no sound stream selected there is nothing to line up with, so the new sound starts
        // with the film.
        if (!j.contains("streams") || j.at("streams").empty()) return 0.0;
        const auto& fmt = j.at("format");
        if (fmt.contains("start_time") && !base::parse_double(fmt.at("start_time").get<std::string>(), f0))
            throw std::runtime_error(SIN_INICIO);
        const auto& fr = j.at("frames");
        if (fr.empty() || !base::parse_double(fr.at(0).at("best_effort_timestamp_time").get<std::string>(), a0))
            throw std::runtime_error(SIN_INICIO);
    } catch (const std::exception&) {
        // Broken JSON, absent keys, values of the wrong type and the throws above all end in the
        // same message.
        throw std::runtime_error(SIN_INICIO);
    }
    // Sound first heard at 1.5 s in a container starting at 1.4 s gives 0.1 s.
    return a0 - f0;
}

}  // namespace

// Looks at the file name alone, so a folder called "x.mov" has no effect: "x.mov/film.mkv" gives
// MP4.
std::pair<std::string, std::string> contenedor(const std::string& src) {
    const std::string name = fs::path(src).filename().string();
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && base::lower(name.substr(dot)) == ".mov") return {".mov", "mov"};
    return {".mp4", "mp4"};
}

void mux_av(const std::string& src, const std::string& wav, const std::string& dst, const base::Event* cancel,
            const ProgresoFraccion& progreso) {
    // m is destroyed before an exception reaches juntar, so the output is closed by the time the
    // partial file is removed.
    Mezclador m(src, wav, dst);
    m.run(cancel, progreso);
}

std::vector<std::string> args_mux_cli(const std::string& ffmpeg, const std::string& src, const std::string& wav,
                                      const std::string& dst, double desfase_s) {
    const auto [ext, fmt] = contenedor(src);
    (void)ext;
    // "-v error" limits the program's messages to errors, from which mux_cli_con takes the last
    // line, and "-nostdin" stops it from waiting for keys.
    std::vector<std::string> a = {ffmpeg, "-nostdin", "-v", "error", "-y", "-i", src};
    // -itsoffset acts on the input that follows it, so it has to stand after the film and before
    // the sound's -i.
    if (desfase_s != 0.0) {
        a.push_back("-itsoffset");
        a.push_back(base::fixed(desfase_s, 6));
    }
    for (const char* s : {"-i"}) a.push_back(s);
    a.push_back(wav);
    for (const char* s : {"-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy"}) a.push_back(s);
    if (fmt == "mov") {
        for (const char* s : {"-c:a", "pcm_s24le"}) a.push_back(s);
    } else {
        for (const char* s : {"-c:a", "aac", "-b:a", "320k"}) a.push_back(s);
    }
    // The film's time code tag would otherwise come back as a third (data) stream.
    for (const char* s : {"-write_tmcd", "0", "-movflags", "+faststart", "-f"}) a.push_back(s);
    // Named outright, since ffmpeg cannot tell a container from a name ending in ".parcial".
    a.push_back(fmt);
    a.push_back(dst);
    return a;
}

void mux_cli(const std::string& src, const std::string& wav, const std::string& dst, const base::Event* cancel) {
    mux_cli_con(engine::find_tool("ffmpeg"), engine::find_tool("ffprobe"), src, wav, dst, cancel);
}

void mux_cli_con(const std::optional<std::string>& ffmpeg, const std::optional<std::string>& ffprobe,
                 const std::string& src, const std::string& wav, const std::string& dst, const base::Event* cancel) {
    if (!ffmpeg) throw std::runtime_error("no encuentro el lector de vídeo");
    const double desfase = desfase_sonido(ffprobe, src);
    base::RunOptions o;
    o.timeout_s = 0;  // copying the picture of a long film takes as long as the disk needs
    o.cancel = cancel;
    auto r = base::run(args_mux_cli(*ffmpeg, src, wav, dst, desfase), o);
    // Tested before the exit code, because a program killed on cancel would otherwise be reported
    // as a failure.
    if (r.cancelled) throw Cancelado();
    if (!r.started || r.code != 0) {
        std::string err = base::strip(r.err);
        // Stripping first keeps a trailing line break from leaving an empty message: "a\nb\n"
        // gives "b".
        const size_t nl = err.find_last_of("\r\n");
        throw std::runtime_error("no se ha podido crear el vídeo: " +
                                 (nl == std::string::npos ? err : err.substr(nl + 1)));
    }
}

void juntar(const std::string& src, const std::string& wav, const std::string& dst, const base::Event* cancel,
            const ProgresoFraccion& progreso) {
    // Lies in the same folder as dst, so the rename needs no copying and dst appears under its
    // name only when complete.
    const std::string tmp = dst + ".parcial";
    try {
        base::free_own_name(base::to_path(tmp));
        if (engine::have_av()) mux_av(src, wav, tmp, cancel, progreso);
        else mux_cli(src, wav, tmp, cancel);
        fs::rename(base::to_path(tmp), base::to_path(dst));
    } catch (...) {
        // The error_code form does not throw, so a failed removal cannot replace the original
        // exception, which is rethrown with its type intact.
        std::error_code ec;
        fs::remove(base::to_path(tmp), ec);
        throw;
    }
}

}  // namespace audio
