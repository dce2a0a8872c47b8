#include "audio/decode.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include "audio/cancel.h"
#include "audio/io_util.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "base/threads.h"
#include "engine/av.h"
#include "engine/media.h"

namespace audio {

namespace {

constexpr int RATE_DEFECTO = 48000;
constexpr int CANALES_DEFECTO = 2;
constexpr int CANALES_MAX = 8;
constexpr int CADA_PAQUETES = 500;   // packets between cancel checks (library route)
constexpr int FALLOS_MAX = 200;      // consecutive failed packets tolerated
constexpr size_t COLA_ERROR = 200;   // bytes of the program's error output in the message

const char* const SIN_AUDIO = "el archivo no tiene audio";
// What the user reads when the library or the program cannot make sense of the file; the
// library's own words go to the log.
const char* const ILEGIBLE = "el archivo no se puede leer como audio";
const char* const DANADO = "el archivo está dañado";
// Sound this much shorter than the file announces means the file stops early (a cut recording):
// the same margin the sync uses to call a clip cut.
constexpr double CORTO_S = 2.0;

// True when the frames read fall short of the length the container announces (0: unknown).
bool mas_corto(size_t frames, int rate, double anunciado_s) {
    return anunciado_s > 0 && static_cast<double>(frames) / static_cast<double>(rate) < anunciado_s - CORTO_S;
}

using engine::av_err_text;

base::InvalidInput no_se_pudo(const std::string& detalle) {
    return base::InvalidInput(base::format("no se pudo leer el audio (%s)", detalle));
}

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Raw file writer of the library route: appends interleaved float32 frames, counts them.
class Salida {
public:
    Salida(const std::string& path, int ch) : path_(path), ch_(ch) {
        // The scratch name is ours: whatever was left there (a FIFO, a link) is replaced.
        const int fd = base::create_new_file(path);
        if (fd < 0) throw detail::error_escritura(path);
        f_.reset(::fdopen(fd, "wb"));
        if (!f_) {
            const int e = errno;
            ::close(fd);
            errno = e;
            throw detail::error_escritura(path);
        }
    }
    void put(const float* p, int nb_samples) {
        if (nb_samples <= 0) return;
        const size_t count = static_cast<size_t>(nb_samples) * static_cast<size_t>(ch_);
        if (std::fwrite(p, 4, count, f_.get()) != count) throw detail::error_escritura(path_);
        frames_ += static_cast<size_t>(nb_samples);
    }
    void cerrar() {
        std::FILE* f = f_.release();
        if (std::fclose(f) != 0) throw detail::error_escritura(path_);
    }
    size_t frames() const { return frames_; }

private:
    std::string path_;
    int ch_;
    std::unique_ptr<std::FILE, FileClose> f_;
    size_t frames_ = 0;
};

// The resampler, set up from the first frame and again whenever the decoded format changes
// (what it still buffered is written out first).
class Remuestreo {
public:
    Remuestreo(int out_rate, int out_ch, int in_rate_defecto)
        : out_rate_(out_rate), out_ch_(out_ch), in_rate_defecto_(in_rate_defecto) {
        int e = av_channel_layout_from_string(&out_layout_.l, layout_nombre(out_ch));
        if (e < 0) throw engine::AvError(av_err_text(e));
    }

    void convertir(const AVFrame* fr, Salida& out) {
        const int in_rate = fr->sample_rate > 0 ? fr->sample_rate : in_rate_defecto_;
        if (!swr_ || fr->format != in_fmt_ || in_rate != in_rate_ ||
            av_channel_layout_compare(&fr->ch_layout, &in_layout_.l) != 0)
            preparar(fr, in_rate, out);
        escribir(const_cast<const uint8_t**>(fr->extended_data), fr->nb_samples, out);
    }

    void vaciar(Salida& out) {
        if (!swr_) return;
        for (;;) {
            int got = escribir(nullptr, 0, out);
            if (got <= 0) break;
        }
    }

private:
    void preparar(const AVFrame* fr, int in_rate, Salida& out) {
        if (swr_) vaciar(out);
        swr_.reset();
        av_channel_layout_uninit(&in_layout_.l);
        int e = 0;
        if (fr->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || fr->ch_layout.nb_channels == 0) {
            av_channel_layout_default(&in_layout_.l, fr->ch_layout.nb_channels > 0 ? fr->ch_layout.nb_channels : 2);
        } else {
            e = av_channel_layout_copy(&in_layout_.l, &fr->ch_layout);
            if (e < 0) throw engine::AvError(av_err_text(e));
        }
        SwrContext* s = nullptr;
        e = swr_alloc_set_opts2(&s, &out_layout_.l, AV_SAMPLE_FMT_FLT, out_rate_, &in_layout_.l,
                                static_cast<AVSampleFormat>(fr->format), in_rate, 0, nullptr);
        if (e < 0) throw engine::AvError(av_err_text(e));
        engine::AvSwr guard(s);
        e = swr_init(s);
        if (e < 0) throw engine::AvError(av_err_text(e));
        // The input layout of the comparison is the frame's own, so an unspecified layout that
        // was replaced by a default one is not taken for a change at every frame.
        av_channel_layout_uninit(&in_layout_.l);
        e = av_channel_layout_copy(&in_layout_.l, &fr->ch_layout);
        if (e < 0) throw engine::AvError(av_err_text(e));
        in_fmt_ = fr->format;
        in_rate_ = in_rate;
        swr_ = std::move(guard);
    }

    int escribir(const uint8_t** in, int nb, Salida& out) {
        const int cap = swr_get_out_samples(swr_.get(), nb);
        if (cap < 0) throw engine::AvError(av_err_text(cap));
        buf_.resize(static_cast<size_t>(std::max(cap, 1)) * static_cast<size_t>(out_ch_));
        uint8_t* o = reinterpret_cast<uint8_t*>(buf_.data());
        const int got = swr_convert(swr_.get(), &o, std::max(cap, 1), in, nb);
        if (got < 0) throw engine::AvError(av_err_text(got));
        out.put(buf_.data(), got);
        return got;
    }

    int out_rate_, out_ch_, in_rate_defecto_;
    engine::ChannelLayout out_layout_, in_layout_;
    int in_fmt_ = -1;
    int in_rate_ = 0;
    engine::AvSwr swr_;
    std::vector<float> buf_;
};

// A failed write is never mistaken for a damaged packet: it ends the decode with its error.
struct ErrorEscritura : base::FileError {
    explicit ErrorEscritura(const base::FileError& e) : base::FileError(e) {}
};

// The library's text for the log, the program's sentence for the user.
base::InvalidInput ilegible(const std::string& path, const std::string& detalle) {
    base::log_line("No se puede leer como audio «" + path + "»: " + detalle);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return base::InvalidInput("el archivo ya no existe");
    return base::InvalidInput(ILEGIBLE);
}

Decodificado decodificar_av(const std::string& path, const std::string& raw_path, std::optional<int> rate,
                            std::optional<int> canales, const base::Event* cancel) {
    engine::AvInput in;
    try {
        in = engine::av_open(path);
    } catch (const engine::AvError& e) {
        throw ilegible(path, e.what());
    }
    AVFormatContext* fmt = in.get();
    int idx = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            idx = static_cast<int>(i);
            break;
        }
    if (idx < 0) throw base::InvalidInput(SIN_AUDIO);
    const AVCodecParameters* par = fmt->streams[idx]->codecpar;
    const int in_rate = par->sample_rate > 0 ? par->sample_rate : RATE_DEFECTO;
    const int in_ch = par->ch_layout.nb_channels > 0 ? par->ch_layout.nb_channels : CANALES_DEFECTO;
    const int out_rate = rate.value_or(0) != 0 ? *rate : in_rate;
    const int out_ch = canales.value_or(0) != 0 ? *canales : std::min(in_ch, CANALES_MAX);
    // The layout table names 1 to 8 channels; any other count would not match its layout.
    if (out_ch < 1 || out_ch > CANALES_MAX || out_rate < 1)
        throw base::InvalidInput(base::format("no se puede decodificar a %d canales y %d Hz", out_ch, out_rate));

    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (codec == nullptr && par->codec_id == AV_CODEC_ID_NONE) throw ilegible(path, "sin códec");
    if (codec == nullptr) throw no_se_pudo(base::format("no hay decodificador para %s", avcodec_get_name(par->codec_id)));
    engine::AvCodecCtx dec(avcodec_alloc_context3(codec));
    if (!dec) throw engine::AvError(av_err_text(AVERROR(ENOMEM)));
    int e = avcodec_parameters_to_context(dec.get(), par);
    if (e < 0) throw ilegible(path, "avcodec_parameters_to_context: " + av_err_text(e));
    e = avcodec_open2(dec.get(), codec, nullptr);
    if (e < 0) throw ilegible(path, "avcodec_open2: " + av_err_text(e));

    Remuestreo rs(out_rate, out_ch, in_rate);
    engine::AvPacket pkt(av_packet_alloc());
    engine::AvFrame fr(av_frame_alloc());
    if (!pkt || !fr) throw engine::AvError(av_err_text(AVERROR(ENOMEM)));
    Salida out(raw_path, out_ch);

    auto recibir = [&]() {
        for (;;) {
            int r = avcodec_receive_frame(dec.get(), fr.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
            if (r < 0) throw engine::AvError(av_err_text(r));
            fr->pts = AV_NOPTS_VALUE;
            try {
                rs.convertir(fr.get(), out);
            } catch (const base::FileError& se) {
                av_frame_unref(fr.get());
                throw ErrorEscritura(se);
            }
            av_frame_unref(fr.get());
        }
    };

    struct Unref {
        AVPacket* p;
        ~Unref() { av_packet_unref(p); }
    };
    long numero = 0;
    int fallos = 0;
    std::string ultimo_error;
    bool interrumpida = false;
    for (;;) {
        int r = av_read_frame(fmt, pkt.get());
        if (r == AVERROR_EOF) break;
        if (r < 0) {
            // A recording cut by a flat battery or a full card: what was read so far is its sound.
            base::log_line("Lectura interrumpida de «" + path + "»: " + av_err_text(r));
            interrumpida = true;
            break;
        }
        Unref unref{pkt.get()};
        if (pkt->stream_index != idx) continue;
        if (numero % CADA_PAQUETES == 0) chk(cancel);
        ++numero;
        try {
            int s = avcodec_send_packet(dec.get(), pkt.get());
            if (s < 0 && s != AVERROR(EAGAIN)) throw engine::AvError(av_err_text(s));
            recibir();
            fallos = 0;
        } catch (const ErrorEscritura&) {
            throw;
        } catch (const std::exception& ex) {
            ultimo_error = ex.what();
            if (++fallos > FALLOS_MAX) break;
        }
    }
    // What the decoder and the resampler still hold belongs to the end of the recording.
    try {
        if (avcodec_send_packet(dec.get(), nullptr) >= 0) recibir();
    } catch (const ErrorEscritura&) {
        throw;
    } catch (const std::exception&) {
    }
    try {
        rs.vaciar(out);
    } catch (const std::system_error&) {
        throw;
    } catch (const std::exception&) {
    }
    out.cerrar();
    if (out.frames() == 0) {
        if (interrumpida) throw no_se_pudo(DANADO);
        if (ultimo_error.empty()) throw no_se_pudo("no contiene muestras");
        base::log_line("Nada decodificado de «" + path + "»: " + ultimo_error);
        throw no_se_pudo(DANADO);
    }
    const double anunciado = fmt->duration > 0 ? static_cast<double>(fmt->duration) / AV_TIME_BASE : 0.0;
    return {out_rate, out_ch, out.frames(), interrumpida || mas_corto(out.frames(), out_rate, anunciado)};
}

Decodificado decodificar_cli(const std::string& path, const std::string& raw_path, std::optional<int> rate,
                             std::optional<int> canales, const base::Event* cancel) {
    std::optional<engine::ProbeInfo> info = engine::probe(engine::find_tool("ffprobe"), path);
    if (!info || !info->audio) throw base::InvalidInput(SIN_AUDIO);
    const int out_rate = rate.value_or(0) != 0 ? *rate : (info->audio->rate != 0 ? info->audio->rate : RATE_DEFECTO);
    const int out_ch = canales.value_or(0) != 0
                           ? *canales
                           : std::min(info->audio->channels != 0 ? info->audio->channels : CANALES_DEFECTO, CANALES_MAX);
    std::optional<std::string> ffmpeg = engine::find_tool("ffmpeg");
    if (!ffmpeg) throw std::runtime_error("no se encuentra el programa ffmpeg");
    // An earlier file under this name must never be taken for this run's output.
    std::error_code ec;
    std::filesystem::remove(raw_path, ec);
    base::RunOptions opt;
    opt.timeout_s = 0;  // hours of audio take as long as they take; the job's cancel ends it
    opt.cancel = cancel;
    base::RunResult r = base::run({*ffmpeg, "-nostdin", "-v", "error", "-y", "-i", path, "-map", "0:a:0", "-vn", "-ac",
                                   base::itos(out_ch), "-ar", base::itos(out_rate), "-f", "f32le", raw_path},
                                  opt);
    if (r.cancelled) throw Cancelado();
    std::error_code ec2;
    auto size = std::filesystem::file_size(raw_path, ec2);
    const size_t frames = ec2 ? 0 : static_cast<size_t>(size) / (4 * static_cast<size_t>(out_ch));
    if (frames == 0) {
        const std::string tail = r.err.size() > COLA_ERROR ? r.err.substr(r.err.size() - COLA_ERROR) : r.err;
        if (!r.started) throw no_se_pudo("no se pudo ejecutar ffmpeg");
        // The program's own words are for the log; the user reads what they mean.
        base::log_line("ffmpeg no ha leído «" + path + "»: " + base::utf8_repair(tail));
        throw no_se_pudo(tail.empty() ? "no contiene muestras" : DANADO);
    }
    // The program ends its reading at a read error as at the end of the file, exit status 0, and
    // says so in one line: the input's name, then the reason. A damaged packet it skips is said
    // another way ("Error while decoding stream").
    const std::string nombre = base::utf8_repair(path) + ": ";
    bool interrumpida = false;
    for (size_t at = 0; at < r.err.size() && !interrumpida;) {
        size_t fin = r.err.find('\n', at);
        if (fin == std::string::npos) fin = r.err.size();
        if (r.err.compare(at, nombre.size(), nombre) == 0) interrumpida = true;
        at = fin + 1;
    }
    if (interrumpida) base::log_line("Lectura interrumpida de «" + path + "»: " + base::utf8_repair(r.err.substr(0, 2000)));
    return {out_rate, out_ch, frames, interrumpida || mas_corto(frames, out_rate, info->duration)};
}

}  // namespace

std::string aviso_cortado(const std::string& path, const Decodificado& d) {
    const int64_t s = d.rate > 0 ? static_cast<int64_t>(d.frames / static_cast<size_t>(d.rate)) : 0;
    const std::string hasta = s >= 3600 ? base::format("%d:%02d:%02d", s / 3600, (s / 60) % 60, s % 60)
                                        : base::format("%d:%02d", s / 60, s % 60);
    return base::base_name(base::to_path(path)) + ": se ha leído hasta " + hasta + ": el resto del archivo está dañado";
}

const char* layout_nombre(int n) {
    switch (n) {
        case 1: return "mono";
        case 2: return "stereo";
        case 3: return "2.1";
        case 4: return "quad";
        case 5: return "5.0";
        case 6: return "5.1";
        case 7: return "6.1";
        case 8: return "7.1";
        default: return "stereo";
    }
}

Decodificado decodificar(const std::string& path, const std::string& raw_path, std::optional<int> rate,
                         std::optional<int> canales, const base::Event* cancel) {
    if (engine::have_av()) return decodificar_av(path, raw_path, rate, canales, cancel);
    return decodificar_cli(path, raw_path, rate, canales, cancel);
}

std::pair<std::vector<float>, int> mono22(const std::string& path, const std::string& tmp, const base::Event* cancel,
                                          Decodificado* info) {
    const std::string raw = tmp + ".m22";
    struct Borrar {
        std::string p;
        ~Borrar() {
            std::error_code ec;
            std::filesystem::remove(p, ec);
        }
    } borrar{raw};
    Decodificado d = decodificar(path, raw, 22050, 1, cancel);
    std::FILE* f = std::fopen(raw.c_str(), "rb");
    if (f == nullptr) throw detail::error_lectura(raw);
    std::unique_ptr<std::FILE, FileClose> guard(f);
    std::vector<float> x(d.frames);
    if (std::fread(x.data(), 4, x.size(), f) != x.size()) throw detail::error_lectura(raw);
    detail::from_little_endian(x.data(), x.size());
    if (info) *info = d;
    return {std::move(x), d.rate};
}

}  // namespace audio
