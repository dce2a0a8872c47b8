// The coloured copy and the colour job on generated films: names, codecs and tags, frame
// counts, untouched sound, the same frames as FFmpeg's own filter chain, rotation and pixel
// aspect kept, transport streams through MPEG-4, PCM sound, encoder table, cancel.
#include <gtest/gtest.h>

#include <regex>

#include "apoyo.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/threads.h"
#include "color/crear.h"
#include "color/lut.h"
#include "color/video.h"

using namespace color;
namespace fs = std::filesystem;

namespace {

// ffmpeg generates short films in a temporary folder, the code under test colours them through
// crear or aplicar_a_video, and ffprobe reports on the results, which are compared with the source
// film. The helpers serve that path: they build a film, read a probe report as JSON, pick a stream
// from it, hash the sound and list a folder. Order matters inside a test, because later runs write
// into the same output folder and expect numbered names.
void pelicula(const fs::path& p, const std::vector<std::string>& extra = {}, const std::string& acodec = "aac",
              const std::string& size = "320x180", double s = 5) {
    // The picture runs at 25 frames per second, so the length fixes the frame count: 2 s give 50
    // frames.
    std::vector<std::string> a = {"-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=25:d=" + std::to_string(s),
                                  "-f", "lavfi", "-i", "sine=f=440:d=" + std::to_string(s), "-c:v", "libx264",
                                  "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", acodec};
    // The extra options come after the codec options and before the output path, so ffmpeg applies
    // them to the output file.
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(p.string());
    apoyo::ffmpeg(a);
}

base::json sondeo(const fs::path& p, bool contar = false) {
    std::vector<std::string> a = {"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format"};
    // With this option ffprobe decodes the streams and fills nb_read_frames, a real count instead
    // of a figure from the container. It is slower, hence optional.
    if (contar) a.push_back("-count_frames");
    a.push_back(p.string());
    return base::loads(apoyo::ejecutar(a));
}

// Returns the first stream of that type, or null when there is none. The pointer leads into j, so
// j must outlive it.
const base::json* flujo(const base::json& j, const std::string& tipo) {
    for (const auto& s : j["streams"])
        if (s["codec_type"] == tipo) return &s;
    return nullptr;
}

// Hashes the sound packets as stored, without decoding them. Equal sums therefore mean the sound
// was copied and not encoded again.
std::string md5_audio(const fs::path& p) {
    return apoyo::ejecutar({"ffmpeg", "-v", "error", "-i", p.string(), "-map", "0:a", "-c", "copy", "-f", "md5", "-"});
}

std::vector<std::string> archivos(const fs::path& d) {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(d)) v.push_back(e.path().filename().string());
    // A directory iterator gives entries in no fixed order.
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(EncoderChoice, TableThroughEncoderSets) {
    // The extension follows the encoder found, not the quality asked for: prores without prores_ks
    // falls back to libx264 and so becomes .mp4. The last three rows show H.264 encoders winning
    // over mpeg4, which is taken when nothing else is there.
    const struct { std::set<std::string> set; const char* calidad; const char* enc; const char* ext; } casos[] = {
        {{"prores_ks", "libx264", "mpeg4"}, "prores", "prores_ks", ".mov"},
        {{"libx264", "mpeg4"}, "prores", "libx264", ".mp4"},
        {{"prores_ks", "libx264"}, "mp4", "libx264", ".mp4"},
        {{"h264_videotoolbox", "h264_mf", "mpeg4"}, "mp4", "h264_videotoolbox", ".mp4"},
        {{"h264_mf", "mpeg4"}, "mp4", "h264_mf", ".mp4"},
        {{"mpeg4"}, "prores", "mpeg4", ".mp4"},
    };
    for (const auto& c : casos) {
        const auto r = _codificador(c.calidad, &c.set);
        EXPECT_EQ(r.first, c.enc) << c.calidad;
        EXPECT_EQ(r.second, c.ext) << c.calidad;
    }
    // The set is not empty, but it holds no encoder the table accepts for mp4, so the choice must
    // throw.
    const std::set<std::string> nada = {"prores"};
    try {
        _codificador("mp4", &nada);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "este ordenador no tiene un codificador de vídeo disponible");
    }
    // Without a set the choice depends on the FFmpeg in use, so these two checks need one that has
    // libx264 and prores_ks.
    EXPECT_EQ(_codificador("mp4").first, "libx264");
    EXPECT_EQ(_codificador("prores").first, "prores_ks");
}

TEST(ColourCopyE2E, LookCopyMatchesFfmpegChainAndKeepsSound) {
    base::TempDir t;
    const fs::path src = t.path() / "Boda.mp4";
    pelicula(src);
    const std::string h = apoyo::sha256(src);
    PeticionColor pet;
    pet.modo = "look";
    pet.look = "teal_orange";
    pet.salida = "video";
    std::vector<std::pair<double, std::string>> prog;
    const auto inf = crear(src.string(), (t.path() / "out").string(), pet,
                           [&](double f, const std::string& m) { prog.push_back({f, m}); });
    std::vector<std::string> claves;
    for (auto it = inf.begin(); it != inf.end(); ++it) claves.push_back(it.key());
    // The expected list is not alphabetical, so this also fixes the order in which the keys of the
    // report come out.
    EXPECT_EQ(claves, (std::vector<std::string>{"cube", "nombre_cube", "vista", "como", "filas", "video", "nombre_video", "tiempo_s"}));
    EXPECT_EQ(inf["nombre_cube"], "Boda - Teal y orange Brisvane.cube");
    EXPECT_EQ(fs::path(inf["vista"].get<std::string>()).filename(), "Boda - Teal y orange Brisvane - vista previa.jpg");
    EXPECT_EQ(inf["nombre_video"], "Boda - Teal y orange - coloreado Brisvane.mp4");
    EXPECT_EQ(inf["como"], "Teal & orange");
    EXPECT_EQ(inf["filas"], 2);
    EXPECT_EQ(prog.back(), std::make_pair(1.0, std::string("Hecho")));
    bool vio_copia = false;
    for (const auto& [f, m] : prog)
        if (m.rfind("Aplicando el color al vídeo… ", 0) == 0) {
            vio_copia = true;
            // The copy is a late stage of the job, so its messages never report less than 0.3 of
            // the whole.
            EXPECT_GE(f, 0.3);
            EXPECT_TRUE(std::regex_match(m, std::regex("Aplicando el color al vídeo… [0-9]+ %")));
        }
    EXPECT_TRUE(vio_copia);

    const fs::path copia = inf["video"].get<std::string>();
    const auto j = sondeo(copia, true), js = sondeo(src, true);
    const auto* v = flujo(j, "video");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ((*v)["codec_name"], "h264");
    EXPECT_EQ((*v)["pix_fmt"], "yuv420p");
    EXPECT_EQ((*v)["color_primaries"], "bt709");
    EXPECT_EQ((*v)["color_transfer"], "bt709");
    EXPECT_EQ((*v)["color_space"], "bt709");
    EXPECT_EQ((*v)["width"], 320);
    EXPECT_EQ((*v)["height"], 180);
    EXPECT_EQ((*v)["nb_read_frames"], (*flujo(js, "video"))["nb_read_frames"]);
    // The tolerance is one frame at 25 per second, 0.04 s, plus a hair for floating-point
    // rounding.
    EXPECT_NEAR(std::stod((*v)["duration"].get<std::string>()),
                std::stod((*flujo(js, "video"))["duration"].get<std::string>()), 0.04 + 1e-9);
    EXPECT_EQ(md5_audio(copia), md5_audio(src));
    // The same chain through the ffmpeg program with the same encoder settings.
    const fs::path ref = t.path() / "ref.mp4";
    // lut3d works on RGB, so the chain goes to planar RGB, applies the table and returns to
    // yuv420p. Both conversions name BT.709, otherwise the result would hang on a default matrix.
    apoyo::ffmpeg({"-i", src.string(), "-vf",
                   "scale=in_color_matrix=bt709:flags=accurate_rnd+full_chroma_int,format=gbrp,lut3d=file=" +
                       inf["cube"].get<std::string>() +
                       ":interp=tetrahedral,scale=out_color_matrix=bt709:flags=accurate_rnd+full_chroma_int,format=yuv420p",
                   "-c:v", "libx264", "-crf", "14", "-preset", "fast", "-x264-params",
                   "colorprim=bt709:transfer=bt709:colormatrix=bt709", "-an", ref.string()});
    base::RunOptions o;
    // The psnr filter prints its average in the log on stderr, so that has to be merged into r.out
    // for the search below.
    o.merge_stderr = true;
    o.timeout_s = 300;
    const auto r = base::run({"ffmpeg", "-nostdin", "-i", copia.string(), "-i", ref.string(), "-lavfi", "psnr", "-f", "null", "-"}, o);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("average:([0-9.]+|inf)")));
    // Identical frames give inf, which passes as it is. Any other average must reach 45 dB,
    // leaving room for small rounding differences.
    if (m[1] != "inf") {
        EXPECT_GE(std::stod(m[1]), 45.0) << r.out;
    }
    EXPECT_EQ(apoyo::sha256(src), h);

    // A second run numbers everything 2; a ProRes copy is a .mov with ProRes 422 HQ, 10-bit 4:2:2.
    pet.calidad = "prores";
    const auto dos = crear(src.string(), (t.path() / "out").string(), pet);
    // The number ends the table's name but stands before "- coloreado" in the copy's. The copy
    // takes it even though no .mov was there to clash with.
    EXPECT_EQ(dos["nombre_cube"], "Boda - Teal y orange Brisvane 2.cube");
    EXPECT_EQ(dos["nombre_video"], "Boda - Teal y orange 2 - coloreado Brisvane.mov");
    const auto jp = sondeo(dos["video"].get<std::string>());
    const auto* pv = flujo(jp, "video");
    ASSERT_NE(pv, nullptr);
    EXPECT_EQ((*pv)["codec_name"], "prores");
    EXPECT_EQ((*pv)["profile"], "HQ");
    EXPECT_EQ((*pv)["pix_fmt"], "yuv422p10le");
    EXPECT_EQ(md5_audio(dos["video"].get<std::string>()), md5_audio(src));
}

TEST(ColourCopyE2E, RotationAspectTransportStreamAndPcm) {
    base::TempDir t;
    const fs::path rot0 = t.path() / "movil0.mp4", rot = t.path() / "movil.mp4", sar = t.path() / "anamorfico.mp4";
    pelicula(rot0, {}, "aac", "160x96", 1);
    // A second pass with stream copy adds the rotation, so the picture data stays that of
    // movil0.mp4.
    apoyo::ffmpeg({"-i", rot0.string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", rot.string()});
    pelicula(sar, {"-vf", "setsar=4/3"}, "aac", "160x96", 1);
    const std::string cube = (t.path() / "id.cube").string();
    // The identity table is enough here, since the checks look at metadata, frame counts and sound
    // and not at colours.
    escribir_cube([](const Colores& c) { return c; }, cube, "id");
    const auto c1 = aplicar_a_video(rot.string(), cube, (t.path() / "r.mp4").string());
    // The stream is copied by value while the temporary report still exists. A pointer kept from
    // flujo would dangle after this statement.
    const auto v1 = *flujo(sondeo(c1), "video");
    ASSERT_TRUE(v1.contains("side_data_list")) << v1.dump();
    // Comparing with the source's own report, not with 90, keeps the check free of ffprobe's sign
    // convention.
    EXPECT_EQ(v1["side_data_list"][0]["rotation"], (*flujo(sondeo(rot), "video"))["side_data_list"][0]["rotation"]);
    const auto c2 = aplicar_a_video(sar.string(), cube, (t.path() / "s.mp4").string());
    EXPECT_EQ((*flujo(sondeo(c2), "video"))["sample_aspect_ratio"], "4:3");

    // MPEG-TS (1/90000) through the forced MPEG-4 part 2 encoder.
    const fs::path ts = t.path() / "avchd.ts";
    pelicula(ts, {"-f", "mpegts"}, "aac", "160x96", 2);
    const std::set<std::string> solo_mpeg4 = {"mpeg4"};
    // MPEG-4 part 2 allows a time base denominator of at most 65535, so 90000 cannot go to this
    // encoder unchanged. The 50 frames (2 s at 25) must still all arrive.
    const auto c3 = aplicar_a_video(ts.string(), cube, (t.path() / "t.mp4").string(), "mp4", nullptr, nullptr, &solo_mpeg4);
    const auto j3 = sondeo(c3, true);
    EXPECT_EQ((*flujo(j3, "video"))["codec_name"], "mpeg4");
    EXPECT_EQ((*flujo(j3, "video"))["nb_read_frames"], "50");

    // PCM from a camera MOV: an MP4 copy without sound, a ProRes MOV with the PCM bit-exact.
    const fs::path mov = t.path() / "camara.mov";
    pelicula(mov, {}, "pcm_s16le", "160x96", 1);
    const auto c4 = aplicar_a_video(mov.string(), cube, (t.path() / "p.mp4").string());
    EXPECT_EQ(flujo(sondeo(c4), "audio"), nullptr);
    EXPECT_NE(flujo(sondeo(c4), "video"), nullptr);
    // The path ends in upper-case .MOV, so keeping the PCM sound must not depend on the case of
    // the extension.
    const auto c5 = aplicar_a_video(mov.string(), cube, (t.path() / "p.MOV").string(), "prores");
    EXPECT_EQ((*flujo(sondeo(c5), "audio"))["codec_name"], "pcm_s16le");
    EXPECT_EQ(md5_audio(c5), md5_audio(mov));
}

TEST(ColourCopyE2E, CancelAndNoFilmLeaveNoCopy) {
    base::TempDir t;
    const fs::path src = t.path() / "Boda.mp4";
    pelicula(src, {}, "aac", "160x96", 4);
    const std::string h = apoyo::sha256(src);
    const fs::path out = t.path() / "out";
    PeticionColor pet;
    // No look is set, so the default one applies; the table's name further down shows it is "Cine
    // natural".
    pet.modo = "look";
    pet.salida = "video";
    base::Event e;
    // The event is set from inside the progress callback at the first copy message. The cancel
    // thus arrives once that stage has begun, with no need for timing or a second thread.
    EXPECT_THROW(crear(src.string(), out.string(), pet, [&](double, const std::string& m) {
        if (m.rfind("Aplicando", 0) == 0) e.set();
    }, &e), Cancelado);
    // Only the copy and its partial file must be gone. The table made before the cancel stays, as
    // the numbered name further down shows.
    for (const auto& f : archivos(out)) {
        EXPECT_EQ(f.find(".parcial"), std::string::npos) << f;
        EXPECT_EQ(f.find("coloreado"), std::string::npos) << f;
    }
    EXPECT_EQ(apoyo::sha256(src), h);
    try {
        // A coloured copy needs a film, so an empty source is refused with a message for the user.
        crear("", (t.path() / "nada").string(), pet);
        ADD_FAILURE();
    } catch (const base::InvalidInput& x) {
        EXPECT_STREQ(x.what(), "para aplicarlo directamente hay que elegir tu vídeo (paso 1)");
    }
    // Listing a missing folder would throw, so this also requires that crear made the output
    // folder before refusing.
    EXPECT_TRUE(archivos(t.path() / "nada").empty());
    // No encoder: the table and preview exist, then the error.
    const std::set<std::string> ninguno;
    // pet holds only the address, so the set must outlive the call. An empty set means no encoder
    // at all, unlike leaving the set out.
    pet.codificadores = &ninguno;
    EXPECT_THROW(crear(src.string(), out.string(), pet), std::runtime_error);
    // The 2 is there because the cancelled run already left a table with the plain name in this
    // folder.
    EXPECT_TRUE(fs::exists(out / "Boda - Cine natural Brisvane 2.cube"));
    // A look that is not a key is the natural look; without a film the chart previews.
    PeticionColor sin;
    sin.modo = "look";
    sin.look = "otro";
    const auto r = crear("", out.string(), sin);
    EXPECT_EQ(r["nombre_cube"], "Brisvane - Cine natural.cube");
    EXPECT_EQ(r["como"], "Cine natural");
    // When no copy is asked for, video is present but null while nombre_video is missing
    // altogether, so readers of the report must handle both forms.
    EXPECT_TRUE(r["video"].is_null());
    EXPECT_FALSE(r.contains("nombre_video"));
}
