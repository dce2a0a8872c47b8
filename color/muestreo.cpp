/*
 * Reads stills and videos through FFmpeg and hands them back as small float RGB images. A still is
 * decoded once; a video is visited at a list of times, each going through seek, key-frame decode,
 * scaling and band cutting. One demuxer and one decoder serve all the times, so each visit must
 * seek and flush before it decodes. A sample that fails is left out and the rest go on.
 */
#include "color/muestreo.h"

#include <cmath>
#include <memory>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "base/errors.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "engine/av.h"
#include "engine/media.h"

namespace color {

namespace {

// Frees the scaler context on every way out, including the throws after a failed scale.
struct SwsFree { void operator()(SwsContext* p) const { sws_freeContext(p); } };
using AvSws = std::unique_ptr<SwsContext, SwsFree>;

// Accurate rounding and full horizontal chroma interpolation cost speed but keep colours closer,
// which matters because statistics and previews are made from these pixels.
constexpr int FLAGS_ESCALA = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;

// Full range is signalled either by the frame's tag or by the older YUVJ formats, which imply it.
// An untagged frame in another format counts as limited range.
bool rango_completo(const AVFrame* fr) {
    if (fr->color_range == AVCOL_RANGE_JPEG) return true;
    const auto f = AVPixelFormat(fr->format);
    return f == AV_PIX_FMT_YUVJ420P || f == AV_PIX_FMT_YUVJ422P || f == AV_PIX_FMT_YUVJ444P ||
           f == AV_PIX_FMT_YUVJ440P || f == AV_PIX_FMT_YUVJ411P;
}

// Asking for three components leaves out grey formats, which have no chroma for a matrix to act
// on. An unknown format has no descriptor and gives false.
bool es_yuv(AVPixelFormat f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(f);
    return d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->nb_components >= 3;
}

// A decoded frame as an RGB image of w × h; bt709 sets the render's matrix for YUV input.
Imagen a_rgb(const AVFrame* fr, int w, int h, bool bt709) {
    const auto fmt = AVPixelFormat(fr->format);
    AvSws sws(sws_getContext(fr->width, fr->height, fmt, w, h, AV_PIX_FMT_RGB24, FLAGS_ESCALA,
                             nullptr, nullptr, nullptr));
    if (!sws) throw engine::AvError("sws_getContext failed");
    if (bt709 && es_yuv(fmt)) {
        const int* coef = sws_getCoefficients(SWS_CS_ITU709);
        // The source uses BT.709 at the frame's own range and the output is full range. The last
        // three arguments are neutral: brightness 0, and contrast and saturation 1.0 in 16.16
        // fixed point.
        sws_setColorspaceDetails(sws.get(), coef, rango_completo(fr) ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    }
    std::vector<uint8_t> buf(size_t(w) * h * 3);
    uint8_t* dst[4] = {buf.data(), nullptr, nullptr, nullptr};
    int dst_ls[4] = {w * 3, 0, 0, 0};
    int r = sws_scale(sws.get(), fr->data, fr->linesize, 0, fr->height, dst, dst_ls);
    if (r <= 0) throw engine::AvError("sws_scale failed");
    Imagen im(h, w);
    for (size_t i = 0; i < buf.size(); ++i) im.px[i] = float(buf[i]) / 255.0f;
    return im;
}

// The first frame the decoder gives from the current read position, or null.
engine::AvFrame primer_frame(AVFormatContext* ic, AVCodecContext* dec, int idx) {
    auto pkt = engine::make_packet();
    auto fr = engine::make_frame();
    while (true) {
        int r = av_read_frame(ic, pkt.get());
        if (r < 0) break;
        if (pkt->stream_index != idx) { av_packet_unref(pkt.get()); continue; }
        r = avcodec_send_packet(dec, pkt.get());
        // The decoder holds its own reference to what it needs, so the packet can be released
        // before the result is checked.
        av_packet_unref(pkt.get());
        if (r < 0 && r != AVERROR(EAGAIN)) engine::av_check(r, "avcodec_send_packet");
        r = avcodec_receive_frame(dec, fr.get());
        if (r == 0) return fr;
        // EAGAIN only means that the decoder wants more packets before it can give a picture, so
        // the loop reads on.
        if (r != AVERROR(EAGAIN)) engine::av_check(r, "avcodec_receive_frame");
    }
    // A null packet starts draining: a decoder that holds frames back gives them up at the end of
    // the file. After this it takes no packets until it is flushed, which clave_en does after its
    // next seek.
    avcodec_send_packet(dec, nullptr);
    if (avcodec_receive_frame(dec, fr.get()) == 0) return fr;
    return nullptr;
}

// The frame of the last key frame at or before `objetivo` (stream time base), or null. Demuxers
// that seek by byte position (MPEG-TS) may land after that key frame or in the middle of a GOP:
// packets before the first key packet are never decoded, and a landing past the wanted key frame
// is retried from further back.
engine::AvFrame clave_en(AVFormatContext* ic, AVCodecContext* dec, AVStream* st, int idx, int64_t objetivo) {
    // One second in stream units, about 90000 for a time base of 1/90000; at least 1 so that
    // stepping back makes progress.
    const int64_t un_s = std::max<int64_t>(1, int64_t(1.0 / av_q2d(st->time_base)));
    int64_t atras = 0;
    // The tries start 0, 1, 2, 4, 8, 16, 32 and 64 seconds before objetivo, then the search gives
    // up with null.
    for (int intento = 0; intento < 8; ++intento) {
        const int64_t destino = objetivo - atras;
        engine::av_check(av_seek_frame(ic, idx, destino, AVSEEK_FLAG_BACKWARD), "av_seek_frame");
        // Without the flush, frames buffered from the previous sample time could come out as this
        // one's.
        avcodec_flush_buffers(dec);
        std::vector<engine::AvPacket> cola;  // from the latest key packet at or before objetivo
        bool fin = false;
        while (true) {
            auto pkt = engine::make_packet();
            if (av_read_frame(ic, pkt.get()) < 0) { fin = true; break; }
            if (pkt->stream_index != idx) continue;
            // Some containers leave out one of the two timestamps, so each stands in for the
            // other.
            const int64_t pts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            const int64_t dts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pts;
            const bool clave = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            if (clave && pts != AV_NOPTS_VALUE && pts <= objetivo) {
                // A later key packet that still fits replaces all that was queued, so the queue
                // begins with the last one at or before objetivo.
                cola.clear();
                cola.push_back(std::move(pkt));
                continue;
            }
            // Packets come in decode order and are not shown before their decode time, so past
            // this point no key packet can fit. The packet that ends the scan is queued too, which
            // leaves no gap if decoding has to read on.
            if (dts != AV_NOPTS_VALUE && dts > objetivo) {
                if (!cola.empty()) cola.push_back(std::move(pkt));
                break;
            }
            if (!cola.empty()) cola.push_back(std::move(pkt));
        }
        if (cola.empty()) {
            // Stepping further back is pointless once the seek began at the stream's start and the
            // read reached the end of the file without a key packet.
            if (destino <= (st->start_time != AV_NOPTS_VALUE ? st->start_time : 0) && fin) return nullptr;
            atras = atras == 0 ? un_s : atras * 2;
            continue;
        }
        auto fr = engine::make_frame();
        for (auto& pkt : cola) {
            int r = avcodec_send_packet(dec, pkt.get());
            if (r < 0 && r != AVERROR(EAGAIN)) engine::av_check(r, "avcodec_send_packet");
            r = avcodec_receive_frame(dec, fr.get());
            if (r == 0) return fr;
            if (r != AVERROR(EAGAIN)) engine::av_check(r, "avcodec_receive_frame");
        }
        // The queue was too short for a first picture, so decoding goes on from the read position
        // just after it.
        return primer_frame(ic, dec, idx);
    }
    return nullptr;
}

// Mean of all channel values; an empty image gives 0 and so fails the brightness test in
// fotogramas.
double media(const Imagen& f) {
    double s = 0;
    for (float v : f.px) s += v;
    return f.px.empty() ? 0.0 : s / double(f.px.size());
}

}  // namespace

const std::set<std::string> IMG_EXT = {".tiff", ".tif", ".jpeg", ".jpg", ".png", ".webp", ".bmp"};

bool es_imagen(const std::string& path) {
    return IMG_EXT.count(base::lower_ext(base::to_path(path))) > 0;
}

// For example 7.9 becomes 7 and then 6, while 1.5 becomes 1, then 0, and is raised to 2.
int _par(double x) {
    const int64_t t = base::trunc_int(x);
    const int64_t e = base::floor_div(t, 2) * 2;
    return int(e < 2 ? 2 : e);
}

// Finds the first and last row and column whose mean exceeds 0.035, about 9 of 255, and copies the
// box between them. Dark lines inside the picture stay, since only the outer limits count. A
// 180-row frame with 22 black rows above and below keeps rows 22 to 157, 136 in all.
std::optional<Imagen> _quitar_bandas(const Imagen& f) {
    std::vector<double> filas(f.h, 0.0), cols(f.w, 0.0);
    for (int y = 0; y < f.h; ++y) {
        const float* p = f.fila(y);
        for (int x = 0; x < f.w; ++x) {
            const double v = (double(p[3 * x]) + p[3 * x + 1] + p[3 * x + 2]) / 3.0;
            filas[y] += v;
            cols[x] += v;
        }
    }
    int y0 = -1, y1 = -1, x0 = -1, x1 = -1, nf = 0, nc = 0;
    for (int y = 0; y < f.h; ++y)
        if (filas[y] / f.w > 0.035) { ++nf; if (y0 < 0) y0 = y; y1 = y; }
    for (int x = 0; x < f.w; ++x)
        if (cols[x] / f.h > 0.035) { ++nc; if (x0 < 0) x0 = x; x1 = x; }
    // Fewer than a fifth of the rows or columns being bright means a black frame, perhaps with a
    // small title: 180 rows need at least 36 bright ones.
    if (nf < 0.2 * f.h || nc < 0.2 * f.w) return std::nullopt;
    Imagen out(y1 - y0 + 1, x1 - x0 + 1);
    for (int y = y0; y <= y1; ++y)
        std::copy_n(f.fila(y) + size_t(x0) * 3, size_t(out.w) * 3, out.fila(y - y0));
    return out;
}

std::optional<Imagen> _leer_imagen(const std::string& path, int lado) {
    try {
        if (!engine::have_av()) return std::nullopt;
        const std::string abs = base::path_str(base::absolute_path(base::to_path(path)));
        AVFormatContext* raw = nullptr;
        if (avformat_open_input(&raw, abs.c_str(), nullptr, nullptr) < 0) return std::nullopt;
        // Ownership passes to the wrapper at once, so each return and throw below closes the
        // input.
        engine::AvInput in(raw);
        if (avformat_find_stream_info(in.get(), nullptr) < 0) return std::nullopt;
        const int idx = engine::first_stream(in.get(), AVMEDIA_TYPE_VIDEO);
        if (idx < 0) return std::nullopt;
        auto dec = engine::open_decoder(in->streams[idx]);
        auto fr = primer_frame(in.get(), dec.get(), idx);
        if (!fr || fr->width <= 0 || fr->height <= 0) return std::nullopt;
        // A 4000 × 3000 picture with lado 640 gives k = 0.16 and so 640 × 480; the cap at 1 keeps
        // small pictures at their size.
        const double k = std::min(1.0, double(lado) / std::max(fr->width, fr->height));
        return a_rgb(fr.get(), _par(fr->width * k), _par(fr->height * k), false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Imagen _redimensionar(const Imagen& a, double w, double h) {
    const int W = _par(w), H = _par(h);
    std::vector<uint8_t> src(a.px.size());
    for (size_t i = 0; i < src.size(); ++i) {
        float v = a.px[i];
        // The scaler works on 8-bit samples. Clipping comes first because a value outside 0–1
        // would not fit a byte; adding 0.5 rounds to nearest, so 0.5 becomes 128.
        v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
        src[i] = uint8_t(int(v * 255.0f + 0.5f));
    }
    AvSws sws(sws_getContext(a.w, a.h, AV_PIX_FMT_RGB24, W, H, AV_PIX_FMT_RGB24, FLAGS_ESCALA,
                             nullptr, nullptr, nullptr));
    if (!sws) throw engine::AvError("sws_getContext failed");
    std::vector<uint8_t> buf(size_t(W) * H * 3);
    const uint8_t* s[4] = {src.data(), nullptr, nullptr, nullptr};
    int sl[4] = {a.w * 3, 0, 0, 0};
    uint8_t* d[4] = {buf.data(), nullptr, nullptr, nullptr};
    int dl[4] = {W * 3, 0, 0, 0};
    if (sws_scale(sws.get(), s, sl, 0, a.h, d, dl) <= 0) throw engine::AvError("sws_scale failed");
    Imagen im(H, W);
    for (size_t i = 0; i < buf.size(); ++i) im.px[i] = float(buf[i]) / 255.0f;
    return im;
}

std::vector<Imagen> fotogramas(const std::string& path, int n, int ancho, const base::Event* cancel,
                               const std::function<void(double)>& progreso) {
    std::vector<Imagen> out;
    if (es_imagen(path)) {
        auto a = _leer_imagen(path, 2 * ancho);
        if (!a) return out;
        auto f = _quitar_bandas(*a);
        if (f) out.push_back(std::move(*f));
        return out;
    }
    engine::AvInput in = engine::av_open(path);
    const int idx = engine::first_stream(in.get(), AVMEDIA_TYPE_VIDEO);
    if (idx < 0) throw base::InvalidInput("el archivo no tiene vídeo");
    AVStream* st = in->streams[idx];
    const double tb = av_q2d(st->time_base);
    double dur = 0.0;
    // The container's duration is in microseconds, the stream's in its own time base; zero counts
    // as unknown in both.
    if (in->duration != AV_NOPTS_VALUE && in->duration != 0) dur = double(in->duration) / 1000000.0;
    else if (st->duration != AV_NOPTS_VALUE && st->duration != 0) dur = double(st->duration) * tb;
    const int W = st->codecpar->width, H = st->codecpar->height;
    // Rounding half the height and doubling it keeps it even: 1920 × 800 at width 320 gives 66.67,
    // then 67, then 134.
    const int h = 2 * int(base::round_half_even(double(ancho) * H / std::max(1, W) / 2));
    std::vector<double> tiempos;
    // Each time is the middle of one of n equal slices between 3% and 97% of the film, which skips
    // the very ends. For 100 s and n = 24 the first is about 4.96 s and the last 95.04 s. A short
    // or unknown duration gets one sample at the start.
    if (dur > 2)
        for (int i = 0; i < n; ++i) tiempos.push_back(dur * (0.03 + 0.94 * (i + 0.5) / n));
    else
        tiempos.push_back(0.0);
    // Sample times count from the stream's start: files whose timestamps begin late (MPEG-TS,
    // AVCHD) are sampled across the film, not all at their first frame.
    const int64_t inicio = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    engine::AvCodecCtx dec;
    for (size_t i = 0; i < tiempos.size(); ++i) {
        // Stands outside the try, so a cancel ends the whole call instead of counting as a failed
        // sample.
        _chk(cancel);
        try {
            if (!dec) dec = engine::open_decoder(st);
            const int64_t objetivo = int64_t(tiempos[i] / tb) + inicio;
            // Two times between the same pair of key frames give the same picture, so the result
            // can hold duplicates.
            auto fr = clave_en(in.get(), dec.get(), st, idx, objetivo);
            if (!fr) continue;
            Imagen im = a_rgb(fr.get(), ancho, std::max(2, h), true);
            auto f = _quitar_bandas(im);
            // The mean is taken after the cut, so black bands do not make a normal picture look
            // too dark.
            if (f && media(*f) > 0.04) out.push_back(std::move(*f));
        } catch (const engine::AvError&) {
            // A decoder that failed mid-stream is opened afresh for the next time.
            dec.reset();
            continue;
        }
        if (progreso) progreso(double(i + 1) / double(tiempos.size()));
    }
    return out;
}

}  // namespace color
