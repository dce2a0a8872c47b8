// Frame sampling and still images on generated fixtures (sizes, bands, black frames, seek
// accuracy against FFmpeg's own key-frame decoding, late-starting MPEG-TS timestamps), resizing,
// preview strips and the JPEG writer read back by three independent decoders.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "apoyo.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/threads.h"
#include "color/muestreo.h"
#include "color/vista.h"
#include "engine/media.h"

using namespace color;
namespace fs = std::filesystem;

namespace {

// Gives width first, the order FFmpeg's s= option expects, while Imagen takes height first.
std::string tam(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Encodes one flat colour at two frames a second, which keeps even the 3840x2160 case quick: 0.5 s
// is a single frame and 4 s is eight.
void video_plano(const fs::path& p, int w, int h, double s, const std::string& c = "0x808080") {
    apoyo::ffmpeg({"-f", "lavfi", "-i", "color=c=" + c + ":s=" + tam(w, h) + ":r=2:d=" + std::to_string(s),
                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", p.string()});
}

// Height comes before width here, the reverse of video_plano, so plana(180, 320, v) is a landscape
// frame.
Imagen plana(int h, int w, float v) { return Imagen(h, w, v); }

// Averages over all channel values of all pixels, not over luminance. An image without pixels
// gives 0/0, a NaN, and a greater-than check on that fails instead of passing unnoticed.
double media(const Imagen& f) {
    double s = 0;
    for (float v : f.px) s += v;
    return s / double(f.px.size());
}

}  // namespace

TEST(Sizes, EvenAndNeverEnlarged) {
    // The expected values round down to an even number and never go below 2: 641.9 gives 640 and
    // 3.99 gives 2, while 0.7 and -3 are both raised to 2.
    const struct { double x; int v; } pares[] = {{0.7, 2}, {7, 6}, {641.9, 640}, {-3, 2}, {2, 2}, {3.99, 2}};
    for (const auto& c : pares) EXPECT_EQ(_par(c.x), c.v) << c.x;
    Imagen a(30, 50, 0.5f);
    a.px[0] = 2.0f;  // clipped before scaling
    // Both requested sides are odd, so the even rule from the table above turns 5x5 into 4x4.
    const Imagen r = _redimensionar(a, 5, 5);
    EXPECT_EQ(r.w, 4);
    EXPECT_EQ(r.h, 4);
    for (float v : r.px) EXPECT_LE(v, 1.0f);
    // None of these paths exists on disk, so the answer has to come from the name alone, with the
    // case of the extension ignored.
    EXPECT_TRUE(es_imagen("/x/Foto.JPG"));
    EXPECT_TRUE(es_imagen("foto.jpeg"));
    EXPECT_FALSE(es_imagen("clip.gif"));
    EXPECT_FALSE(es_imagen("foto.heic"));
    // For std::filesystem a name that is just a dot and letters has an empty extension, so this
    // counts as a file without one.
    EXPECT_FALSE(es_imagen(".png"));
}

TEST(Strips, SizesLayoutAndPicks) {
    const std::vector<Imagen> tres(3, plana(180, 320, 0.5f));
    const Imagen t = tira(tres);
    // Each 320x180 frame is scaled to height 220: 320 * 220 / 180 = 391.1, made even as 390. Three
    // of them take 1170 columns and the remaining 12 are two gaps of 6, hence 1182.
    EXPECT_EQ(t.w, 1182);
    EXPECT_EQ(t.h, 220);
    // The first picture covers columns 0 to 389 and the first gap 390 to 395, so column 392 lies
    // inside the gap and 389 is the last picture column. The factor 3 steps over the interleaved
    // channels.
    EXPECT_NEAR(t.fila(100)[3 * 392], 0.08f, 1e-7);  // a gap keeps the fill
    EXPECT_NEAR(t.fila(100)[3 * 389], 0.5f, 0.003f);
    // The colour function replaces all the picture content with 0.25, yet the gap must still read
    // 0.08 below: the function is applied to the pictures and not to the fill between them.
    const Imagen g = tira(tres, [](const Colores& c) {
        Colores o(c.size(), 0.25);
        return o;
    });
    EXPECT_EQ(g.w, t.w);
    EXPECT_EQ(g.h, t.h);
    EXPECT_NEAR(g.fila(100)[3 * 10], 0.25f, 1e-6);
    EXPECT_NEAR(g.fila(100)[3 * 392], 0.08f, 1e-7);
    // A lone picture adds no gap, so the width is 390 and not 396.
    const Imagen c = tira({carta()});
    EXPECT_EQ(c.w, 390);
    EXPECT_EQ(c.h, 220);
    EXPECT_THROW(tira({}), std::invalid_argument);

    // Builds n flat frames whose brightness encodes their rank, asks for three and compares the
    // ranks that come back, in order. The scramble visits each rank once as long as n shares no
    // factor with 7, which holds for 10, 4 and 3.
    auto rangos = [](int n, std::vector<int> esperado) {
        std::vector<Imagen> fr;
        // Brightness ranks in a scrambled order: frame j has rank (j * 7) % n.
        for (int j = 0; j < n; ++j) fr.push_back(plana(2, 2, float((j * 7) % n) / 100.0f));
        const auto m = _elegir_muestras(fr, 3);
        std::vector<int> got;
        // Rank / 100 is not exact in float, so the product is rounded; plain truncation could turn
        // a rank into the one below.
        for (const auto& f : m) got.push_back(int(std::lround(f.px[0] * 100)));
        EXPECT_EQ(got, esperado) << n;
    };
    // The picks sit near one, two and three quarters of the brightness order: for 10 frames that
    // is 2.5, 5 and 7.5 against the expected 2, 5 and 8, and for 4 frames exactly 1, 2 and 3.
    rangos(10, {2, 5, 8});
    rangos(4, {1, 2, 3});
    rangos(3, {0, 7 % 3, 14 % 3});  // three or fewer: as given
    EXPECT_TRUE(_elegir_muestras({}, 3).empty());
}

TEST(JpegE2E, ReadByThreeDecodersAtEvenSize) {
    base::TempDir t;
    // 51 rows by 101 columns: both sides are odd, so the writer has to bring the file down to
    // 100x50.
    Imagen im(51, 101);
    for (int y = 0; y < 51; ++y)
        for (int x = 0; x < 101; ++x) {
            float* p = im.fila(y) + 3 * x;
            // Red ramps along x, green along y, and blue swings between 0.2 and 0.8. The absence
            // of sharp edges keeps JPEG loss low enough for the tight average checked below.
            p[0] = x / 100.0f, p[1] = y / 50.0f, p[2] = 0.5f + 0.3f * std::sin(x / 15.0f);
        }
    im.px[0] = 1.7f;
    im.px[1] = -0.4f;  // outside 0–1: clipped
    const fs::path p = t.path() / "v.jpg";
    _jpg(im, p.string());
    // The writer works in a neighbouring .parcial file, which must no longer be there once the
    // picture has its final name.
    EXPECT_FALSE(fs::exists(p.string() + ".parcial"));
    const std::string ff = apoyo::ejecutar({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                            "stream=width,height", "-of", "csv=p=0", p.string()});
    // ffprobe ends its answer with a line break, so the text is cut at the first one before
    // comparing.
    EXPECT_EQ(ff.substr(0, ff.find_first_of("\r\n")), "100,50");
    EXPECT_EQ(apoyo::ejecutar({"/usr/bin/identify", "-format", "%w %h", p.string()}), "100 50");
    const std::string pnm = apoyo::ejecutar({"djpeg", "-pnm", p.string()}, true);
    // A binary PNM header: three channels, 100x50, maximum 255. It has to match exactly, because
    // the pixel bytes are taken from the offset right after it.
    ASSERT_EQ(pnm.rfind("P6\n100 50\n255\n", 0), 0u);
    // The smooth picture comes back within 1.5 code values on average (djpeg's own decoding).
    const std::string px = pnm.substr(std::string("P6\n100 50\n255\n").size());
    ASSERT_EQ(px.size(), 100u * 50 * 3);
    double suma = 0;
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 100; ++x)
            for (int c = 0; c < 3; ++c) {
                // Takes the source pixel at the same row and column, clamped as the writer does;
                // the source's last column and last row have no counterpart in the file and are
                // left out.
                float v = std::clamp(im.fila(y)[3 * x + c], 0.0f, 1.0f);
                // The cast to uint8_t matters where char is signed: byte 200 would otherwise read
                // as -56. The source value is rounded to a code, so 0.4 becomes int(102.5) = 102.
                suma += std::fabs(double(uint8_t(px[(size_t(y) * 100 + x) * 3 + c])) - int(v * 255.0f + 0.5f));
            }
    EXPECT_LE(suma / (100 * 50 * 3), 1.5);
    // Better quality, larger file; a second write replaces the first.
    const fs::path q2 = t.path() / "q2.jpg", q31 = t.path() / "q31.jpg";
    // The third argument is a quantiser scale: 2 is finer than 31 and so gives the larger file.
    _jpg(im, q2.string(), 2);
    _jpg(im, q31.string(), 31);
    EXPECT_GT(fs::file_size(q2), fs::file_size(q31));
    // Writes the larger picture over the smaller one; equal sizes show that the old file was
    // replaced completely.
    _jpg(im, q31.string(), 2);
    EXPECT_EQ(fs::file_size(q31), fs::file_size(q2));
}

TEST(JpegE2E, FailedWriteLeavesNoPartialAndKeepsEarlierFile) {
    base::TempDir t;
    const fs::path p = t.path() / "v.jpg";
    _jpg(plana(20, 20, 0.4f), p.string());
    const std::string antes = base::read_file(p);
    // A 1x1 image has no even size to encode, so the writer must throw before it touches the good
    // file already at this path.
    EXPECT_ANY_THROW(_jpg(Imagen(1, 1, 0.5f), p.string()));  // nothing to encode at even size
    EXPECT_EQ(base::read_file(p), antes);
    const fs::path ocupado = t.path() / "ocupado.jpg";
    // A non-empty directory holds the target name, so this write fails because the finished
    // picture cannot take its place. The partial must be removed and the directory's content left
    // alone.
    fs::create_directories(ocupado / "x");
    EXPECT_ANY_THROW(_jpg(plana(20, 20, 0.4f), ocupado.string()));
    EXPECT_FALSE(fs::exists(ocupado.string() + ".parcial"));
    EXPECT_TRUE(fs::exists(ocupado / "x"));
}

TEST(FramesE2E, SizeTableAndShortClipsSampledOnce) {
    base::TempDir t;
    // The width is fixed at 320 and the height follows the proportions, rounded down to even:
    // 1080x1920 gives 320 * 1920 / 1080 = 568.9, hence 568.
    const struct { int w, h, fw, fh; } casos[] = {
        {1920, 1080, 320, 180}, {3840, 2160, 320, 180}, {1080, 1920, 320, 568},
        {1440, 1080, 320, 240}, {720, 576, 320, 256},
    };
    for (const auto& c : casos) {
        const fs::path v = t.path() / ("v" + tam(c.w, c.h) + ".mp4");
        video_plano(v, c.w, c.h, 0.5);
        int llamadas = 0;
        // Asks for 36 samples, but a clip this short yields one, and the progress callback runs
        // once for that sample, not once per requested one.
        const auto fr = fotogramas(v.string(), 36, 320, nullptr, [&](double) { ++llamadas; });
        ASSERT_EQ(fr.size(), 1u) << c.w;  // 2 s or less: one sample at 0.0
        EXPECT_EQ(llamadas, 1);
        EXPECT_EQ(fr[0].w, c.fw) << c.w << "x" << c.h;
        EXPECT_EQ(fr[0].h, c.fh) << c.w << "x" << c.h;
    }
}

TEST(FramesE2E, BandsCutAndBlackFramesDropped) {
    base::TempDir t;
    // 2.39:1 picture letterboxed inside 16:9, and one with a black strip on the left only.
    const fs::path caja = t.path() / "caja.mp4", lado = t.path() / "lado.mp4";
    // 402 rows of picture below 69 of black leave another 69 at the bottom, so the bands are
    // symmetric. Cut at width 320, the picture should be 320 * 402 / 960 = 134 rows high.
    apoyo::ffmpeg({"-f", "lavfi", "-i", "color=c=0x909090:s=960x402:r=5:d=1", "-vf", "pad=960:540:0:69:black",
                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", caja.string()});
    apoyo::ffmpeg({"-f", "lavfi", "-i", "color=c=0x909090:s=800x540:r=5:d=1", "-vf", "pad=960:540:160:0:black",
                   "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", lado.string()});
    const auto a = fotogramas(caja.string());
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].w, 320);
    EXPECT_NEAR(a[0].h, 134, 2);
    const auto b = fotogramas(lado.string());
    ASSERT_EQ(b.size(), 1u);
    // The band is cut from the 320x180 sample, which is not scaled up again: the height stays 180
    // and the width falls to 180 * 800 / 540 = 266.7.
    EXPECT_EQ(b[0].h, 180);
    EXPECT_NEAR(b[0].w, 267, 2);
    // 2 s black then 2 s grey, every frame a key frame: only the grey samples remain.
    const fs::path mitad = t.path() / "mitad.mp4";
    // With a key frame at each position, a sample comes from its own moment and not from an
    // earlier key frame, which near the two-second change could still be black.
    apoyo::ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=320x180:r=10:d=2", "-f", "lavfi", "-i",
                   "color=c=0x808080:s=320x180:r=10:d=2", "-filter_complex", "[0:v][1:v]concat=n=2:v=1",
                   "-c:v", "libx264", "-preset", "ultrafast", "-g", "1", "-pix_fmt", "yuv420p", mitad.string()});
    int llamadas = 0;
    const auto m = fotogramas(mitad.string(), 10, 320, nullptr, [&](double) { ++llamadas; });
    EXPECT_EQ(llamadas, 10);  // reported for dropped frames too
    int grises = 0;
    // Repeats the sampler's spacing, 3% in from the ends and centred in equal slots. For 4 s, i =
    // 4 falls at 1.81 s (black) and i = 5 at 2.19 s (grey), so five samples remain.
    for (int i = 0; i < 10; ++i) grises += 4.0 * (0.03 + 0.94 * (i + 0.5) / 10) >= 2.0;
    EXPECT_EQ(int(m.size()), grises);
    for (const auto& f : m) EXPECT_GT(media(f), 0.4);
}

TEST(FramesE2E, SamplesAreKeyFramesAlsoInLateStartingTransportStreams) {
    base::TempDir t;
    const fs::path mp4 = t.path() / "gop.mp4", ts = t.path() / "gop.ts";
    // Ten one-second GOPs, each its own flat colour.
    apoyo::ffmpeg({"-f", "lavfi", "-i",
                   "color=s=160x90:r=25:d=10,format=rgb24,geq=r='mod(floor(T)*53+20,256)':g='mod(floor(T)*97+40,256)':"
                   "b='mod(floor(T)*31+90,256)'",
                   "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-keyint_min", "25", "-sc_threshold", "0",
                   "-bf", "0", "-pix_fmt", "yuv420p", "-colorspace", "bt709", mp4.string()});
    // Copies the stream without encoding it again, so the pictures are identical and just the
    // container and the timestamps, shifted by 600 s, differ.
    apoyo::ffmpeg({"-i", mp4.string(), "-c", "copy", "-output_ts_offset", "600", "-f", "mpegts", ts.string()});
    // Lets ffprobe decode key frames alone and print their times, giving a list of key positions
    // that does not depend on the sampler under test.
    const std::string keys = apoyo::ejecutar({"ffprobe", "-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey",
                                              "-show_entries", "frame=pts_time", "-of", "csv=p=0", mp4.string()});
    std::vector<double> kt;
    std::istringstream in(keys);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) kt.push_back(std::stod(l));
    ASSERT_EQ(kt.size(), 10u);
    const int n = 8;
    const auto fr = fotogramas(mp4.string(), n, 160);
    const auto fts = fotogramas(ts.string(), n, 160);
    ASSERT_EQ(fr.size(), size_t(n));
    ASSERT_EQ(fts.size(), size_t(n));
    const double dur = 10.0;
    for (int i = 0; i < n; ++i) {
        // The sampler's own formula: for eight samples over 10 s, i = 0 lands at 0.89 s and i = 1
        // at 2.06 s, whose key frames are those of second 0 and second 2.
        const double ti = dur * (0.03 + 0.94 * (i + 0.5) / n);
        // The times rise, so the last one not after ti wins. The tiny margin keeps a key frame
        // that falls exactly on ti from being lost to rounding.
        double k = kt[0];
        for (double x : kt)
            if (x <= ti + 1e-9) k = x;
        const fs::path ref = t.path() / ("k" + std::to_string(i) + ".mp4");
        // FFmpeg decodes from the chosen key frame with the bt709 matrix the clip was tagged with;
        // another matrix would shift the colours and hide a wrong frame choice.
        const Imagen esperado = apoyo::decodificar(
            mp4, 160, 90, "scale=160:90:in_color_matrix=bt709:in_range=tv:flags=bicubic+accurate_rnd+full_chroma_int",
            {"-ss", std::to_string(k)});
        ASSERT_EQ(fr[i].px.size(), esperado.px.size());
        double peor = 0, peor_ts = 0;
        for (size_t j = 0; j < esperado.px.size(); ++j) {
            // Differences are in 8-bit code values. Against FFmpeg two codes are allowed; the
            // transport stream is compared with the MP4 samples and must match them practically
            // exactly.
            peor = std::max(peor, std::fabs(double(fr[i].px[j]) - esperado.px[j]) * 255);
            peor_ts = std::max(peor_ts, std::fabs(double(fts[i].px[j]) - fr[i].px[j]) * 255);
        }
        EXPECT_LE(peor, 2.0 + 1e-6) << "muestra " << i << " en " << ti << " s, clave " << k;
        EXPECT_LE(peor_ts, 1e-6) << "muestra " << i;
    }
}

TEST(FramesE2E, StillsErrorsAndCancel) {
    base::TempDir t;
    // The longer side of a still is limited to 640 and smaller ones are not enlarged: 300x700
    // becomes 274x640 (274.3 made even), 501x301 loses its odd column and row, and 64x48 stays as
    // it is.
    const struct { const char* nombre; int w, h, fw, fh; } stills[] = {
        {"grande.jpg", 4000, 3000, 640, 480}, {"Foto.JPG", 500, 300, 500, 300}, {"impar.png", 501, 301, 500, 300},
        {"foto.tiff", 800, 400, 640, 320},    {"foto.webp", 300, 600, 300, 600}, {"alta.webp", 300, 700, 274, 640}, {"foto.bmp", 64, 48, 64, 48},
    };
    for (const auto& s : stills) {
        const fs::path p = t.path() / s.nombre;
        apoyo::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=" + tam(s.w, s.h) + ":d=1", "-frames:v", "1", p.string()});
        const auto fr = fotogramas(p.string());
        ASSERT_EQ(fr.size(), 1u) << s.nombre;
        EXPECT_EQ(fr[0].w, s.fw) << s.nombre;
        EXPECT_EQ(fr[0].h, s.fh) << s.nombre;
    }
    // A dark still is returned (no brightness test for stills); an essentially black one is not.
    const fs::path oscura = t.path() / "oscura.png", negra = t.path() / "negra.png";
    // 0x0c is 12 of 255, about 0.047, and still counts as a picture; 0x02 is about 0.008 and
    // counts as black.
    apoyo::ffmpeg({"-f", "lavfi", "-i", "color=c=0x0c0c0c:s=64x48", "-frames:v", "1", oscura.string()});
    apoyo::ffmpeg({"-f", "lavfi", "-i", "color=c=0x020202:s=64x48", "-frames:v", "1", negra.string()});
    EXPECT_EQ(fotogramas(oscura.string()).size(), 1u);
    EXPECT_TRUE(fotogramas(negra.string()).empty());
    // An unreadable still gives no frame; a gif goes the video way.
    base::write_file(t.path() / "rota.jpg", "no es una imagen");
    // A broken still is reported by an empty result, whereas a video path that cannot be opened
    // throws, as checked further down.
    EXPECT_TRUE(fotogramas((t.path() / "rota.jpg").string()).empty());
    const fs::path gif = t.path() / "clip.gif";
    apoyo::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=96x64:d=1:r=5", gif.string()});
    const auto g = fotogramas(gif.string());
    ASSERT_EQ(g.size(), 1u);
    // The video way fixes the width, so 96 pixels are enlarged to 320, unlike a small still.
    EXPECT_EQ(g[0].w, 320);
    // A file without video, a file that cannot be opened, a cancel already set.
    const fs::path audio = t.path() / "a.m4a";
    apoyo::ffmpeg({"-f", "lavfi", "-i", "sine=d=1", audio.string()});
    // Caught by hand because the text of the message is part of what is checked, not just the
    // exception type.
    try {
        fotogramas(audio.string());
        ADD_FAILURE() << "sin error";
    } catch (const base::InvalidInput& e) {
        EXPECT_STREQ(e.what(), "el archivo no tiene vídeo");
    }
    EXPECT_THROW(fotogramas((t.path() / "falta.mp4").string()), engine::AvError);
    const fs::path v = t.path() / "v.mp4";
    video_plano(v, 64, 48, 4);
    base::Event e;
    // Set before the call, and the clip is longer than 2 s, so several samples would be due. No
    // progress report at all means the cancel is noticed before the first sample is finished.
    e.set();
    int llamadas = 0;
    EXPECT_THROW(fotogramas(v.string(), 5, 320, &e, [&](double) { ++llamadas; }), Cancelado);
    EXPECT_EQ(llamadas, 0);
}
