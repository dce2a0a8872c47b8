/*
 * Decodes a stretch of a media file into mono float samples, and works out when a recording began
 * from its tags. fragmento picks one of two routes: the library route, where leer_audio_av pushes
 * decoded pieces to a sink that fragmento_av collects, or the ffmpeg program, whose raw output
 * fragmento_cli copies. On both routes the details of an unreadable file go to the log and the
 * caller gets one plain sentence. The start time comes from a separate path that shares nothing
 * with the decoding.
 */
#include "audio/fragmento.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "base/format.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/process.h"
#include "base/text.h"
#include "engine/av.h"

namespace audio {

namespace {

// "%Y-%m-%d %H:%M:%S" over the whole text, fields in range; none otherwise.
std::optional<std::tm> leer_fecha_hora(const std::string& s) {
    // strptime leaves fields it does not set untouched, so the struct starts zeroed.
    std::tm tm{};
    const char* end = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    // Text left over after the seconds makes the whole value invalid.
    if (!end || *end != '\0') return std::nullopt;
    static const int dias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int y = tm.tm_year + 1900;
    const bool bis = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // strptime checks the day against 31 whatever the month. Without this limit mktime would roll
    // 2023-02-30 over to 2 March instead of the value being refused. Month 1 is February, which
    // gets its 29th day in leap years.
    const int dmax = dias[tm.tm_mon] + (tm.tm_mon == 1 && bis ? 1 : 0);
    if (tm.tm_mday < 1 || tm.tm_mday > dmax || tm.tm_sec > 59) return std::nullopt;
    return tm;
}

}  // namespace

std::optional<double> hora_inicio(const std::string& created, const std::string& fecha) {
    const std::string c = base::strip(created);
    const std::string f = base::strip(fecha);
    // A bare time such as "14:03:07" has 8 characters and two colons. A full timestamp also has
    // two colons but is longer, so it goes to parse_ts, as does a bare time without a date.
    if (!c.empty() && base::cp_len(c) <= 8 && std::count(c.begin(), c.end(), ':') == 2 && !f.empty()) {
        auto tm = leer_fecha_hora(f + " " + c);
        if (!tm) return std::nullopt;
        // A negative value lets mktime decide whether summer time applied on that date.
        tm->tm_isdst = -1;
        errno = 0;
        std::time_t t = std::mktime(&*tm);
        // -1 is also a valid time, one second before the epoch, so only -1 together with errno set
        // counts as failure. That is why errno is cleared first.
        if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
        return static_cast<double>(t);
    }
    return engine::parse_ts(c);
}

std::optional<double> hora_inicio(const engine::ProbeInfo& info) { return hora_inicio(info.created, info.fecha); }

void leer_audio_av(const std::string& path, double ss, double dur, int sr,
                   const std::function<void(std::span<const float>)>& sink) {
    engine::AvInput ic = engine::av_open(path);
    const int idx = engine::first_stream(ic.get(), AVMEDIA_TYPE_AUDIO);
    if (idx < 0) throw std::runtime_error("el archivo no tiene audio");
    AVStream* st = ic->streams[idx];
    const double tb = av_q2d(st->time_base);
    // Start times count from the audio stream's own beginning, as the program's input seek does:
    // a camcorder stream that starts at 1.4 s still gives its first seconds for ss 0.
    const double t0 = st->start_time != AV_NOPTS_VALUE ? static_cast<double>(st->start_time) * tb : 0.0;
    const double objetivo = ss + t0;
    // Seeking aims one second early and lands at or before that point, so the decoder has settled
    // by the target; the surplus is cut below. With ss 10 and t0 1.4 the target is 11.4 s and the
    // seek asks for 10.4 s. Up to ss 1, decoding simply runs from the beginning.
    if (ss > 1) {
        const int64_t ts = static_cast<int64_t>((objetivo - 1.0) / tb);
        engine::av_check(av_seek_frame(ic.get(), idx, ts, AVSEEK_FLAG_BACKWARD), "buscar");
    }
    engine::AvCodecCtx dec = engine::open_decoder(st);
    engine::AvSwr swr;
    engine::ChannelLayout mono;
    av_channel_layout_from_mask(&mono.l, AV_CH_LAYOUT_MONO);
    const int64_t n_need = base::trunc_int(dur * sr);
    int64_t got = 0;
    // An empty request ends here, after the checks above, so a file without audio still throws.
    if (n_need <= 0) return;
    std::vector<float> buf;
    engine::AvPacket pkt = engine::make_packet();
    engine::AvFrame fr = engine::make_frame();
    while (got < n_need) {
        int r = av_read_frame(ic.get(), pkt.get());
        if (r < 0) break;
        if (pkt->stream_index != idx) {
            av_packet_unref(pkt.get());
            continue;
        }
        int s = avcodec_send_packet(dec.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (s < 0) continue;  // a damaged packet is skipped
        // One packet may yield several frames or none; a negative result means the decoder wants
        // more input or has stopped.
        for (;;) {
            int q = avcodec_receive_frame(dec.get(), fr.get());
            if (q < 0) break;
            std::optional<double> t;
            if (fr->pts != AV_NOPTS_VALUE) t = static_cast<double>(fr->pts) * tb;
            // The converter is built from the first decoded frame, when the real sample format,
            // layout and rate are known, and is kept for the rest.
            if (!swr) {
                SwrContext* sc = nullptr;
                engine::av_check(swr_alloc_set_opts2(&sc, &mono.l, AV_SAMPLE_FMT_FLT, sr, &fr->ch_layout,
                                                     static_cast<AVSampleFormat>(fr->format), fr->sample_rate, 0,
                                                     nullptr),
                                 "conversor");
                swr.reset(sc);
                engine::av_check(swr_init(swr.get()), "conversor");
            }
            fr->pts = AV_NOPTS_VALUE;
            // An upper bound that includes samples still held inside the converter; k below is the
            // number actually written and may be smaller.
            const int cap = swr_get_out_samples(swr.get(), fr->nb_samples);
            buf.resize(static_cast<size_t>(std::max(cap, 1)));
            uint8_t* o = reinterpret_cast<uint8_t*>(buf.data());
            int k = engine::av_check(swr_convert(swr.get(), &o, static_cast<int>(buf.size()),
                                                 const_cast<const uint8_t**>(fr->extended_data), fr->nb_samples),
                                     "conversor");
            av_frame_unref(fr.get());
            size_t from = 0;
            // Drops what lies before the target. With the target at 11.5 s, a frame at 11.25 s and
            // sr 22050, cut is 5512, so a frame that gave 1024 samples is dropped whole. A frame
            // without a timestamp is kept whole.
            if (t && *t < objetivo) {
                const int64_t cut = base::trunc_int((objetivo - *t) * sr);
                if (cut < k) {
                    from = static_cast<size_t>(cut);
                } else {
                    from = static_cast<size_t>(k);
                }
            }
            if (static_cast<size_t>(k) > from) {
                const int64_t take = std::min<int64_t>(k - static_cast<int64_t>(from), n_need - got);
                if (take > 0) sink(std::span<const float>(buf.data() + from, static_cast<size_t>(take)));
                // got counts the surplus too, so it can pass n_need. Frames still waiting in the
                // decoder then give a take of zero or less, and the sink is not called again.
                got += k - static_cast<int64_t>(from);
            }
        }
    }
}

// What the user reads of a file the library or the program cannot read; their words go to the log.
const char* const ILEGIBLE = "el archivo no se puede leer como audio";

std::pair<std::vector<float>, int> fragmento_av(const std::string& path, double ss, double dur, int sr) {
    std::vector<float> out;
    try {
        leer_audio_av(path, ss, dur, sr, [&](std::span<const float> p) { out.insert(out.end(), p.begin(), p.end()); });
    } catch (const engine::AvError& e) {
        base::log_line("Fragmento de «" + path + "»: " + e.what());
        throw std::runtime_error(ILEGIBLE);
    }
    return {std::move(out), sr};
}

std::pair<std::vector<float>, int> fragmento_cli(const std::string& path, double ss, double dur, int sr) {
    auto ff = engine::find_tool("ffmpeg");
    if (!ff) throw std::runtime_error("no se encuentra el programa ffmpeg");
    base::RunOptions opt;
    // The limit grows with the length asked for: 600 s of audio allows 240 s. A negative dur adds
    // nothing.
    opt.timeout_s = 120.0 + std::max(0.0, dur) / 5.0;
    // -ss and -t stand before -i, so they act on the input: the program seeks first and reads only
    // that stretch. The samples arrive as raw floats on standard output.
    base::RunResult r = base::run_raw({*ff, "-nostdin", "-v", "error", "-ss", base::repr(ss), "-t", base::repr(dur),
                                       "-i", path, "-vn", "-ac", "1", "-ar", base::itos(sr), "-f", "f32le", "-"},
                                      opt);
    if (!r.ok()) {
        if (r.timed_out) throw std::runtime_error("ffmpeg no ha podido leer el audio: tiempo agotado");
        base::log_line("Fragmento de «" + path + "» (código " + base::itos(r.code) + "): " + base::cp_left(base::strip(r.err), 200));
        throw std::runtime_error(ILEGIBLE);
    }
    // The division drops an incomplete last sample: 4098 bytes give 1024 floats.
    std::vector<float> x(r.out.size() / sizeof(float));
    if (!x.empty()) std::memcpy(x.data(), r.out.data(), x.size() * sizeof(float));
    return {std::move(x), sr};
}

std::pair<std::vector<float>, int> fragmento(const std::string& path, double ss, double dur, int sr) {
    return engine::have_av() ? fragmento_av(path, ss, dur, sr) : fragmento_cli(path, ss, dur, sr);
}

}  // namespace audio
