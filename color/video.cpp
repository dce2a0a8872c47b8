/*
 * Renders a recoloured copy of a film in one pass, after picking an encoder from those the loaded
 * FFmpeg offers. Video packets run through nested lambdas, from decoder to filter graph to
 * encoder, while audio packets go straight to the muxer. The lambdas share the codec contexts, the
 * reusable frames and packets, and the last timestamp written. Setup order matters: the encoder is
 * opened before its parameters are copied, and the streams are complete before the header is
 * written. At the end the decoder is drained before the encoder, then the file is finished, closed
 * and renamed.
 */
#include "color/video.h"

#include <cmath>
#include <memory>
#include <stdexcept>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "engine/av.h"
#include "engine/media.h"

namespace color {

namespace {

// Freeing the graph also frees the filters allocated in it, so the raw filter pointers used below
// stay valid just as long as the graph.
struct GraphFree { void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); } };
struct DictFree { void operator()(AVDictionary* d) const { av_dict_free(&d); } };
using AvGraph = std::unique_ptr<AVFilterGraph, GraphFree>;

// A dictionary owned for its scope; get() hands the raw pointer to calls that may change it.
struct Dict {
    // FFmpeg's open and init calls take the address of this pointer, remove the options they
    // recognise and leave the rest, so the destructor frees whatever remains.
    AVDictionary* d = nullptr;
    ~Dict() { av_dict_free(&d); }
    void set(const char* k, const std::string& v) { av_dict_set(&d, k, v.c_str(), 0); }
};

// The test ignores case, so "a.MOV" counts; a name shorter than four characters does not.
bool termina_en_mov(const std::string& p) {
    return p.size() >= 4 && base::lower(p.substr(p.size() - 4)) == ".mov";
}

// A filter made by name, its options set through a dictionary (any path is a valid value).
AVFilterContext* filtro(AVFilterGraph* g, const char* nombre, const char* etiqueta,
                        std::initializer_list<std::pair<const char*, std::string>> opciones) {
    const AVFilter* f = avfilter_get_by_name(nombre);
    if (!f) throw engine::AvError(std::string("filter not found: ") + nombre);
    // The graph owns the new filter, so nothing has to be released here if a later step throws.
    AVFilterContext* c = avfilter_graph_alloc_filter(g, f, etiqueta);
    if (!c) throw engine::AvError("avfilter_graph_alloc_filter: out of memory");
    Dict d;
    for (const auto& [k, v] : opciones) d.set(k, v);
    engine::av_check(avfilter_init_dict(c, &d.d), nombre);
    return c;
}

// Gives the "num/den" text that the buffer filter's options parse, such as "1/90000".
std::string racional(AVRational r) { return std::to_string(r.num) + "/" + std::to_string(r.den); }

}  // namespace

std::set<std::string> codificadores_disponibles() {
    std::set<std::string> s;
    // FFmpeg keeps its place in the codec list through this pointer, which must start as null.
    void* it = nullptr;
    while (const AVCodec* c = av_codec_iterate(&it))
        if (av_codec_is_encoder(c)) s.insert(c->name);
    return s;
}

std::pair<std::string, std::string> _codificador(const std::string& calidad,
                                                 const std::set<std::string>* disponibles) {
    // Declared outside the branch because disponibles may end up pointing at it and is read until
    // the function returns.
    std::set<std::string> propios;
    if (!disponibles) {
        if (!engine::have_av()) throw engine::AvError("FFmpeg's libraries are not in use");
        propios = codificadores_disponibles();
        disponibles = &propios;
    }
    // Asking for "prores" where prores_ks is missing is no error: the choice falls through to the
    // .mp4 encoders, tried in order of preference.
    if (calidad == "prores" && disponibles->count("prores_ks")) return {"prores_ks", ".mov"};
    for (const char* n : {"libx264", "h264_videotoolbox", "h264_mf", "mpeg4"})
        if (disponibles->count(n)) return {n, ".mp4"};
    throw std::runtime_error("este ordenador no tiene un codificador de vídeo disponible");
}

std::string aplicar_a_video(const std::string& src, const std::string& cube, const std::string& dst,
                            const std::string& calidad, const Progreso& progreso,
                            const base::Event* cancel, const std::set<std::string>* disponibles) {
    // Calling an empty std::function throws, so a no-op stands in and the loop can report without
    // testing.
    const Progreso p = progreso ? progreso : [](double, const std::string&) {};
    // The extension half of the pair is dropped: the container follows the ending of dst, so the
    // caller has to give dst the name that suits the encoder.
    const std::string nombre_cod = _codificador(calidad, disponibles).first;
    engine::AvInput in = engine::av_open(src);
    // Declared before the output container: on a failure the container closes first, then the
    // partial file is removed.
    base::PartialFile parcial(base::to_path(dst));
    const int iv = engine::first_stream(in.get(), AVMEDIA_TYPE_VIDEO);
    if (iv < 0) throw base::InvalidInput("el archivo no tiene vídeo");
    const int ia = engine::first_stream(in.get(), AVMEDIA_TYPE_AUDIO);
    AVStream* sv = in->streams[iv];

    // Decoder, threaded.
    const AVCodec* dcodec = avcodec_find_decoder(sv->codecpar->codec_id);
    if (!dcodec) throw engine::AvError(std::string("no decoder for codec ") + avcodec_get_name(sv->codecpar->codec_id));
    engine::AvCodecCtx dec(avcodec_alloc_context3(dcodec));
    if (!dec) throw engine::AvError("avcodec_alloc_context3: out of memory");
    engine::av_check(avcodec_parameters_to_context(dec.get(), sv->codecpar), "avcodec_parameters_to_context");
    // Tells the decoder the unit of the packet timestamps it receives.
    dec->pkt_timebase = sv->time_base;
    // Zero lets FFmpeg choose the thread count. Frame threading makes the decoder hold several
    // frames back, which is one reason it must be drained at the end.
    dec->thread_count = 0;
    dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    engine::av_check(avcodec_open2(dec.get(), dcodec, nullptr), "avcodec_open2");

    // Output container on the partial path.
    const char* formato = termina_en_mov(dst) ? "mov" : "mp4";
    // The format is passed by name because the partial path ends in ".parcial", from which FFmpeg
    // could not tell the container.
    engine::AvOutput oc = engine::open_output(base::path_str(parcial.partial()), formato);

    // Video stream and encoder.
    const AVCodec* ecodec = avcodec_find_encoder_by_name(nombre_cod.c_str());
    if (!ecodec) throw engine::AvError("encoder not found: " + nombre_cod);
    AVStream* ov = avformat_new_stream(oc.get(), nullptr);
    if (!ov) throw engine::AvError("avformat_new_stream: out of memory");
    engine::AvCodecCtx enc(avcodec_alloc_context3(ecodec));
    if (!enc) throw engine::AvError("avcodec_alloc_context3: out of memory");
    // Falls back from the average rate to FFmpeg's guess and then to 25 fps, so the rate is
    // positive from here on and can safely be inverted for the mpeg4 time base.
    AVRational fps = sv->avg_frame_rate;
    if (fps.num <= 0 || fps.den <= 0) fps = av_guess_frame_rate(in.get(), sv, nullptr);
    if (fps.num <= 0 || fps.den <= 0) fps = AVRational{25, 1};
    const bool prores = nombre_cod == "prores_ks";
    // ProRes gets 10-bit 4:2:2; the other encoders get 8-bit 4:2:0. The last format filter of the
    // graph must produce this same format.
    const AVPixelFormat pix = prores ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV420P;
    enc->width = dec->width;
    enc->height = dec->height;
    enc->pix_fmt = pix;
    enc->framerate = fps;
    // Keeping the source's time base lets timestamps pass unrounded, so footage with a variable
    // frame rate keeps its timing.
    enc->time_base = sv->time_base;
    // MPEG-4 part 2 takes no time base denominator above 65535 (MPEG-TS sources use 1/90000):
    // it gets the frame rate's, and timestamps are rescaled to it.
    if (nombre_cod == "mpeg4" && sv->time_base.den > 65535) {
        // The time base is the inverse of the frame rate: 30000/1001 fps gives 1001/30000, and 25
        // fps gives 1/25.
        int num = 1, den = 25;
        av_reduce(&num, &den, fps.den, fps.num, 65535);
        enc->time_base = AVRational{num, den};
    }
    // The pixel aspect of the source (anamorphic footage stays unsqueezed).
    AVRational sar = sv->sample_aspect_ratio.num > 0 ? sv->sample_aspect_ratio : dec->sample_aspect_ratio;
    // FFmpeg reports an unknown aspect as 0/1; it is then left unset.
    if (sar.num > 0 && sar.den > 0) enc->sample_aspect_ratio = sar;
    Dict opciones;
    if (prores) {
        opciones.set("profile", "3");
        opciones.set("vendor", "apl0");
    } else if (nombre_cod == "libx264") {
        // Constant quality, so no bit rate is set for this encoder. The x264 parameters write
        // BT.709 tags into the stream, matching the matrix the filter graph converts back to.
        opciones.set("crf", "14");
        opciones.set("preset", "fast");
        opciones.set("x264-params", "colorprim=bt709:transfer=bt709:colormatrix=bt709");
    } else {
        // The target is 1.3 times the video's bit rate, or the whole file's, or 20 Mbit/s when
        // neither is known, and at least 15 Mbit/s. A source of 8 Mbit/s gives 10.4 and is raised
        // to 15; one of 20 gives 26.
        int64_t b = sv->codecpar->bit_rate > 0 ? sv->codecpar->bit_rate : (in->bit_rate > 0 ? in->bit_rate : 20000000);
        enc->bit_rate = std::max<int64_t>(int64_t(double(b) * 1.3), 15000000);
    }
    // Such containers keep the codec headers once in the file header instead of in the stream. The
    // flag has to be set before the encoder opens, since that is when the headers are produced.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    engine::av_check(avcodec_open2(enc.get(), ecodec, &opciones.d), "avcodec_open2");
    engine::av_check(avcodec_parameters_from_context(ov->codecpar, enc.get()), "avcodec_parameters_from_context");
    // This is a request: writing the header may change the stream's time base, so packets are
    // rescaled to ov->time_base as they are written.
    ov->time_base = enc->time_base;
    ov->avg_frame_rate = fps;
    if (sar.num > 0 && sar.den > 0) ov->sample_aspect_ratio = sar;
    // The rotation of phone video (display matrix) is carried over as it is.
    size_t tam = 0;
    // A display matrix is nine 32-bit integers, 36 bytes; anything shorter is ignored. The new
    // block belongs to the output stream.
    if (const uint8_t* m = av_stream_get_side_data(sv, AV_PKT_DATA_DISPLAYMATRIX, &tam); m && tam >= 9 * 4) {
        if (uint8_t* d = av_stream_new_side_data(ov, AV_PKT_DATA_DISPLAYMATRIX, tam)) std::copy_n(m, tam, d);
    }

    // Audio copied packet by packet, when the container can hold its codec.
    AVStream* oa = nullptr;
    if (ia >= 0) {
        const AVCodecParameters* cp = in->streams[ia]->codecpar;
        // The query returns 1 for a codec the container can hold, 0 for one it cannot and a
        // negative value when unknown; the last two leave the copy without sound.
        if (avformat_query_codec(oc->oformat, cp->codec_id, FF_COMPLIANCE_NORMAL) == 1) {
            oa = avformat_new_stream(oc.get(), nullptr);
            if (oa && avcodec_parameters_copy(oa->codecpar, cp) >= 0) {
                // The tag belongs to the source container and may be invalid in this one; zero
                // lets the muxer pick its own.
                oa->codecpar->codec_tag = 0;
                oa->time_base = in->streams[ia]->time_base;
            } else {
                oa = nullptr;  // a stream half made is left without packets: no sound
            }
        }
    }

    // Filter graph: source -> BT.709 to RGB -> lut3d -> BT.709 back -> encoder format -> sink.
    AvGraph g(avfilter_graph_alloc());
    if (!g) throw engine::AvError("avfilter_graph_alloc: out of memory");
    g->nb_threads = 0;
    // The buffer filter gets square pixels when the aspect is unknown.
    const AVRational sar_src = sar.num > 0 && sar.den > 0 ? sar : AVRational{1, 1};
    AVFilterContext* fsrc = filtro(g.get(), "buffer", "src",
        {{"video_size", std::to_string(dec->width) + "x" + std::to_string(dec->height)},
         {"pix_fmt", av_get_pix_fmt_name(dec->pix_fmt) ? av_get_pix_fmt_name(dec->pix_fmt) : "yuv420p"},
         {"time_base", racional(sv->time_base)},
         {"pixel_aspect", racional(sar_src)}});
    // Accurate rounding and full chroma interpolation, used for both conversions between YUV and
    // RGB.
    const std::string flags = "accurate_rnd+full_chroma_int";
    AVFilterContext* f1 = filtro(g.get(), "scale", "a_rgb", {{"in_color_matrix", "bt709"}, {"flags", flags}});
    // Pins planar 8-bit RGB between the two scale filters, so the first one does the matrix
    // conversion and the table is applied to RGB values.
    AVFilterContext* f2 = filtro(g.get(), "format", "gbrp", {{"pix_fmts", "gbrp"}});
    AVFilterContext* f3 = filtro(g.get(), "lut3d", "lut", {{"file", cube}, {"interp", "tetrahedral"}});
    AVFilterContext* f4 = filtro(g.get(), "scale", "a_yuv", {{"out_color_matrix", "bt709"}, {"flags", flags}});
    AVFilterContext* f5 = filtro(g.get(), "format", "salida", {{"pix_fmts", av_get_pix_fmt_name(pix)}});
    AVFilterContext* fsink = filtro(g.get(), "buffersink", "sink", {});
    AVFilterContext* cadena[] = {fsrc, f1, f2, f3, f4, f5, fsink};
    // Seven filters in a row need six links, each from output pad 0 to input pad 0. Formats are
    // negotiated afterwards, when the graph is configured.
    for (int i = 0; i + 1 < 7; ++i) engine::av_check(avfilter_link(cadena[i], 0, cadena[i + 1], 0), "avfilter_link");
    engine::av_check(avfilter_graph_config(g.get(), nullptr), "avfilter_graph_config");

    Dict mux;
    // Moves the index to the front of the file while the trailer is written, so playback can start
    // before the whole file has been read.
    mux.set("movflags", "faststart");
    engine::av_check(avformat_write_header(oc.get(), &mux.d), "avformat_write_header");

    // The container's duration is in microseconds. Zero stands for unknown and turns progress
    // reports off, though cancellation is still checked.
    const double d = in->duration != AV_NOPTS_VALUE && in->duration > 0 ? double(in->duration) / 1000000.0 : 0.0;
    const double tb = av_q2d(sv->time_base);
    auto pkt = engine::make_packet();
    auto out = engine::make_packet();
    auto fr = engine::make_frame();
    auto ff = engine::make_frame();
    long n = 0;
    // Last timestamp handed to the encoder, in its time base; it keeps the sequence strictly
    // increasing.
    int64_t ultimo = AV_NOPTS_VALUE;

    auto escribir_video = [&](AVFrame* frame) {
        // One frame may yield no packet or several, so packets are read until the encoder asks for
        // more input. A null frame starts the final drain, which ends with AVERROR_EOF.
        engine::av_check(avcodec_send_frame(enc.get(), frame), "avcodec_send_frame");
        while (true) {
            int r = avcodec_receive_packet(enc.get(), out.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
            engine::av_check(r, "avcodec_receive_packet");
            out->stream_index = ov->index;
            av_packet_rescale_ts(out.get(), enc->time_base, ov->time_base);
            // The muxer takes over the packet's data and leaves it blank, so the same packet can
            // be filled again.
            engine::av_check(av_interleaved_write_frame(oc.get(), out.get()), "av_interleaved_write_frame");
        }
    };
    auto filtrar = [&](AVFrame* decodificado) {
        int64_t pts = decodificado->pts != AV_NOPTS_VALUE ? decodificado->pts : decodificado->best_effort_timestamp;
        decodificado->pts = pts;
        // KEEP_REF makes the graph take its own reference, so the decoded frame remains the
        // caller's to unreference.
        engine::av_check(av_buffersrc_add_frame_flags(fsrc, decodificado, AV_BUFFERSRC_FLAG_KEEP_REF), "av_buffersrc_add_frame");
        while (true) {
            int r = av_buffersink_get_frame(fsink, ff.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
            engine::av_check(r, "av_buffersink_get_frame");
            int64_t opts = pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(pts, sv->time_base, enc->time_base);
            // Rounding to a coarser time base can make two frames collide, and encoders need
            // increasing timestamps. From 1/90000 to 1/25, pts 3600 and 3700 both become 1, so the
            // second is moved to 2.
            if (opts != AV_NOPTS_VALUE && ultimo != AV_NOPTS_VALUE && opts <= ultimo) opts = ultimo + 1;
            if (opts != AV_NOPTS_VALUE) ultimo = opts;
            ff->pts = opts;
            // Clears the picture type inherited from the source, which would otherwise force the
            // encoder to repeat its I, P and B choices.
            ff->pict_type = AV_PICTURE_TYPE_NONE;
            escribir_video(ff.get());
            av_frame_unref(ff.get());
            ++n;
            if (n % 25 == 0) {
                _chk(cancel);
                if (d > 0 && pts != AV_NOPTS_VALUE) {
                    // Position over duration, capped at 1: pts 450000 in 1/90000 is 5 s, which in
                    // a 20 s film reports 25 %.
                    const double f = std::min(1.0, double(pts) * tb / d);
                    p(f, base::format("Aplicando el color al vídeo… %d %%", int64_t(100 * f)));
                }
            }
        }
    };
    auto decodificar = [&](const AVPacket* paquete) {
        // A null packet starts the drain. The loop below empties the decoder after each packet, so
        // the next send finds room.
        int r = avcodec_send_packet(dec.get(), paquete);
        if (r < 0 && r != AVERROR_EOF) engine::av_check(r, "avcodec_send_packet");
        while (true) {
            r = avcodec_receive_frame(dec.get(), fr.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
            engine::av_check(r, "avcodec_receive_frame");
            filtrar(fr.get());
            av_frame_unref(fr.get());
        }
    };

    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == iv) {
            // Audio packets without a decoding timestamp are skipped, as are streams other than
            // the two chosen.
            decodificar(pkt.get());
        } else if (oa && pkt->stream_index == ia && pkt->dts != AV_NOPTS_VALUE) {
            pkt->stream_index = oa->index;
            av_packet_rescale_ts(pkt.get(), in->streams[ia]->time_base, oa->time_base);
            // The byte position refers to the source file and means nothing in the output.
            pkt->pos = -1;
            engine::av_check(av_interleaved_write_frame(oc.get(), pkt.get()), "av_interleaved_write_frame");
        }
        av_packet_unref(pkt.get());
    }
    // Drain order matters: the decoder's held frames still have to pass through the filters and
    // the encoder before the encoder itself is flushed.
    decodificar(nullptr);
    escribir_video(nullptr);
    engine::av_check(av_write_trailer(oc.get()), "av_write_trailer");
    // Closes the file before the rename, because Windows does not normally let an open file be
    // renamed.
    oc.reset();
    parcial.commit();
    return dst;
}

}  // namespace color
