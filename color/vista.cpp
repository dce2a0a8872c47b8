/*
 * Builds the images of the before/after preview and saves them as JPEG. Frames are picked by
 * brightness, brought to one height and joined into strips, optionally through a colour function
 * sampled as a table. A synthetic chart offers ramps, hues and patches as an image of its own.
 * Pixels are interleaved RGB floats, clamped to 0..1 before they become bytes.
 */
#include "color/vista.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "base/files.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "color/lut.h"
#include "color/salida.h"
#include "color/muestreo.h"
#include "engine/av.h"
#include "engine/media.h"

namespace color {

namespace {
struct SwsFree { void operator()(SwsContext* p) const { sws_freeContext(p); } };
struct DictFree { void operator()(AVDictionary* p) const { av_dict_free(&p); } };
}  // namespace

std::vector<Imagen> _elegir_muestras(const std::vector<Imagen>& frames, int k) {
    // With k frames or fewer the input comes back in its own order; otherwise the picks run from
    // darkest to lightest.
    if (frames.size() <= size_t(k)) return frames;
    const size_t N = frames.size();
    std::vector<double> m(N);
    for (size_t j = 0; j < N; ++j) {
        double s = 0;
        for (float v : frames[j].px) s += v;
        m[j] = s / double(frames[j].px.size());
    }
    const auto orden = base::argsort(m);
    // Positions in the brightness ranking run from 20 % to 85 %, leaving out the extremes: 100
    // frames and k = 4 give ranks 20, 42, 63 and 85.
    const auto ps = base::linspace(0.2 * double(N), 0.85 * double(N), size_t(k));
    std::vector<Imagen> out;
    for (double p : ps) out.push_back(frames[orden[size_t(base::round_half_even(p))]]);
    return out;
}

std::vector<Imagen> _misma_altura(const std::vector<Imagen>& ims, int h) {
    std::vector<Imagen> out;
    // The width follows the height to keep the proportions: 1920x1080 at h = 270 becomes 480x270.
    for (const auto& a : ims) out.push_back(_redimensionar(a, double(a.w) * h / a.h, h));
    return out;
}

Imagen tira(const std::vector<Imagen>& frames, const FuncionColor& f, int h, int sep) {
    if (frames.empty()) throw std::invalid_argument("tira sin imágenes");
    auto fr = _misma_altura(frames, h);
    const int alto = fr[0].h;
    // An empty f leaves the frames as they are, which gives the ungraded strip.
    if (f) {
        const Colores T = [&] {
            // f runs once over the lattice instead of over every pixel, and results are clamped to
            // 0..1. The strip therefore shows the grade as interpolated from a table, the way the
            // film receives it.
            Colores t = f(rejilla(N_LUT));
            for (double& v : t) v = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
            return t;
        }();
        for (auto& x : fr) {
            Imagen y(x.h, x.w);
            aplicar_tabla(x, T, N_LUT, 1.0, y.px.data());
            x = std::move(y);
        }
    }
    int W = 0;
    for (const auto& x : fr) W += x.w;
    // Gaps lie between images, not at the ends: three images 480 wide with sep 10 make 1460. The
    // empty list was refused above, so size() - 1 cannot wrap.
    W += sep * int(fr.size() - 1);
    Imagen out(alto, W, 0.08f);
    int x0 = 0;
    for (const auto& x : fr) {
        // The strip takes the first image's height; the bound keeps a taller image from writing
        // past the last row.
        for (int y = 0; y < std::min(alto, x.h); ++y)
            std::copy_n(x.fila(y), size_t(x.w) * 3, out.fila(y) + size_t(x0) * 3);
        x0 += x.w + sep;
    }
    return out;
}

void _jpg(const Imagen& arr, const std::string& path, int calidad) {
    if (!engine::have_av()) throw engine::AvError("FFmpeg's libraries are not in use");
    // 4:2:0 chroma halves both dimensions, so an odd last row or column is dropped: 641x361 is
    // saved as 640x360.
    const int H = arr.h - arr.h % 2, W = arr.w - arr.w % 2;
    if (H <= 0 || W <= 0) throw std::invalid_argument("imagen vacía");
    std::vector<uint8_t> rgb(size_t(W) * H * 3);
    for (int y = 0; y < H; ++y) {
        const float* p = arr.fila(y);
        for (int i = 0; i < W * 3; ++i) {
            float v = p[i];
            v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
            // Adding 0.5 before truncating rounds to nearest: 0.5 becomes 128.
            rgb[size_t(y) * W * 3 + i] = uint8_t(int(v * 255.0f + 0.5f));
        }
    }
    const AVCodec* codec = avcodec_find_encoder_by_name("mjpeg");
    if (!codec) throw engine::AvError("mjpeg encoder not found");
    engine::AvCodecCtx enc(avcodec_alloc_context3(codec));
    if (!enc) throw engine::AvError("avcodec_alloc_context3: out of memory");
    enc->width = W;
    enc->height = H;
    enc->pix_fmt = AV_PIX_FMT_YUVJ420P;
    enc->time_base = AVRational{1, 25};
    AVDictionary* raw = nullptr;
    const std::string q = std::to_string(calidad);
    // Equal limits pin the quantiser, so calidad is not a percentage: a lower number means better
    // quality and a larger file.
    av_dict_set(&raw, "qmin", q.c_str(), 0);
    av_dict_set(&raw, "qmax", q.c_str(), 0);
    std::unique_ptr<AVDictionary, DictFree> opts(raw);
    // avcodec_open2 replaces the dictionary it is given, so ownership is released before the call
    // and the new pointer taken back before the error check can throw.
    raw = opts.release();
    int r = avcodec_open2(enc.get(), codec, &raw);
    opts.reset(raw);
    engine::av_check(r, "avcodec_open2");
    auto fr = engine::make_frame();
    fr->format = AV_PIX_FMT_YUVJ420P;
    fr->width = W;
    fr->height = H;
    fr->pts = 0;
    engine::av_check(av_frame_get_buffer(fr.get(), 0), "av_frame_get_buffer");
    std::unique_ptr<SwsContext, SwsFree> sws(sws_getContext(W, H, AV_PIX_FMT_RGB24, W, H,
                                                            AV_PIX_FMT_YUVJ420P, SWS_BICUBIC,
                                                            nullptr, nullptr, nullptr));
    if (!sws) throw engine::AvError("sws_getContext failed");
    const uint8_t* s[4] = {rgb.data(), nullptr, nullptr, nullptr};
    // Packed RGB uses a single plane, with rows of W * 3 bytes and no padding.
    int sl[4] = {W * 3, 0, 0, 0};
    sws_scale(sws.get(), s, sl, 0, H, fr->data, fr->linesize);
    std::string bytes;
    auto pkt = engine::make_packet();
    auto recoger = [&] {
        while (true) {
            int rr = avcodec_receive_packet(enc.get(), pkt.get());
            if (rr == AVERROR(EAGAIN) || rr == AVERROR_EOF) break;
            engine::av_check(rr, "avcodec_receive_packet");
            bytes.append(reinterpret_cast<const char*>(pkt->data), size_t(pkt->size));
            av_packet_unref(pkt.get());
        }
    };
    engine::av_check(avcodec_send_frame(enc.get(), fr.get()), "avcodec_send_frame");
    recoger();
    // The null frame flushes the encoder, which may have held the picture back; the second
    // collection picks it up.
    engine::av_check(avcodec_send_frame(enc.get(), nullptr), "avcodec_send_frame");
    recoger();
    if (bytes.empty()) throw engine::AvError("mjpeg encoder gave no picture");
    escribir_resultado(path, bytes);
}

Imagen carta(int w, int h) {
    Imagen im(h, w, 0.0f);
    const int h1 = h / 3, h2 = (2 * h) / 3;
    const auto ramp = base::linspace(0.0, 1.0, size_t(w));
    for (int y = 0; y < h1; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) im.fila(y)[3 * x + c] = float(ramp[x]);
    // The end point is left out because 360 degrees is the same hue as 0 and would appear twice.
    const auto hues = base::linspace(0.0, 360.0, size_t(w), false);
    for (int y = h1; y < h2; ++y) {
        // Lightness falls from 0.75 towards 0.5 down the band: with h = 300, row 100 has 0.75 and
        // row 150 has 0.625.
        const double L = 0.75 - 0.25 * (y - h1) / std::max(1, h2 - h1);
        for (int x = 0; x < w; ++x) {
            const double hr = hues[x] * (M_PI / 180.0);
            const auto c = de_oklab(L, 0.09 * std::cos(hr), 0.09 * std::sin(hr));
            for (int k = 0; k < 3; ++k) im.fila(y)[3 * x + k] = float(c[k]);
        }
    }
    static const float parches[8][3] = {{0.94f, 0.80f, 0.70f}, {0.87f, 0.67f, 0.55f},
                                        {0.76f, 0.56f, 0.42f}, {0.55f, 0.38f, 0.27f},
                                        {0.36f, 0.25f, 0.18f}, {0.45f, 0.62f, 0.85f},
                                        {0.32f, 0.48f, 0.26f}, {0.95f, 0.95f, 0.93f}};
    // The bottom third holds eight patches of equal width, w / 8 rounded down.
    const int pw = w / 8;
    for (int y = h2; y < h; ++y)
        for (int i = 0; i < 8; ++i)
            for (int x = i * pw; x < (i + 1) * pw; ++x)
                for (int k = 0; k < 3; ++k) im.fila(y)[3 * x + k] = parches[i][k];
    // Some hues at this chroma can fall outside RGB, so de_oklab may return values beyond 0..1.
    for (float& v : im.px) v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    return im;
}

}  // namespace color
