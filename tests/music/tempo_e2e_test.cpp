// The click track read back by ffprobe, sox and our own reader against the song decoded by the
// ffmpeg program; the tempo-marker job's files, names, figures and failures; the AI seam with a
// fake tracker.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

#include "audio/cancel.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/threads.h"
#include "music/ia_tempo.h"
#include "music/tempo.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using music_test::Tmp;

constexpr int kSr = 44100;

// A 44.1-kHz stereo 16-bit WAV of a generated song.
void cancion(const std::string& path, double bpm, double secs, uint32_t seed = 3) {
    auto mono = music_test::song(bpm, secs, kSr, seed);
    std::vector<float> st(mono.size() * 2);
    // Low enough that song x 0.8 plus a click never clips.
    for (size_t i = 0; i < mono.size(); ++i) {
        st[2 * i] = 0.4f * mono[i];
        st[2 * i + 1] = 0.2f * mono[i];
    }
    music_test::write_wav16(path, st, kSr, 2);
}

// Interleaved float32 of a file as the ffmpeg program decodes it to 44.1 kHz stereo.
std::vector<float> por_ffmpeg(const std::string& path) {
    base::RunOptions o;
    o.timeout_s = 120;
    auto r = base::run_raw({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-ar", "44100", "-ac", "2", "-f", "f32le",
                            "-"},
                           o);
    EXPECT_TRUE(r.ok()) << r.err;
    std::vector<float> v(r.out.size() / 4);
    std::memcpy(v.data(), r.out.data(), v.size() * 4);
    return v;
}

// The samples of a 24-bit PCM WAV (after its "data" tag), as written values / 8388607.
std::vector<float> wav24(const std::string& path) {
    const std::string b = base::read_file(path);
    const size_t d = b.find("data");
    EXPECT_NE(d, std::string::npos);
    std::vector<float> v;
    for (size_t i = d + 8; i + 2 < b.size(); i += 3) {
        int32_t s = static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8) |
                    (static_cast<int32_t>(static_cast<int8_t>(b[i + 2])) << 16);
        v.push_back(static_cast<float>(s / 8388607.0));
    }
    return v;
}

// Amplitude of a click of frequency f (sin x exp(-90 t)) in the left channel of r from frame p.
double amplitud(const std::vector<float>& r, size_t p, double f, size_t L = 1323) {
    double num = 0, den = 0;
    for (size_t k = 0; k < L && 2 * (p + k) < r.size(); ++k) {
        const double t = static_cast<double>(k) / kSr;
        const double c = std::sin(2 * M_PI * f * t) * std::exp(-90.0 * t);
        num += r[2 * (p + k)] * c;
        den += c * c;
    }
    return num / den;
}

TEST(ClaquetaE2E, ClicksOverTheSongAcrossSeamsAndEnd) {
    Tmp tmp;
    const std::string src = tmp / "canción.wav";
    cancion(src, 120, 65.0);
    const size_t n = 65 * kSr;
    const std::vector<double> beats = {0.0, 10.0, 20.0, 29.99, 40.0, 64.99};
    const std::vector<double> downbeats = {10.0, 25.5};
    fs::create_directories(tmp.path() / "w");
    const std::string dst = tmp / "salida.wav";
    EXPECT_EQ(music::claqueta(src, beats, downbeats, dst, tmp / "w"), dst);
    EXPECT_TRUE(fs::is_empty(tmp.path() / "w"));
    EXPECT_FALSE(fs::exists(dst + ".parcial"));

    base::RunOptions o;
    o.timeout_s = 60;
    auto pr = base::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-count_packets", "-show_entries",
                         "stream=codec_name,sample_rate,channels,duration_ts", "-of", "default=nw=1", dst},
                        o);
    ASSERT_TRUE(pr.ok()) << pr.err;
    EXPECT_NE(pr.out.find("codec_name=pcm_s24le"), std::string::npos) << pr.out;
    EXPECT_NE(pr.out.find("sample_rate=44100"), std::string::npos) << pr.out;
    EXPECT_NE(pr.out.find("channels=2"), std::string::npos) << pr.out;
    EXPECT_NE(pr.out.find("duration_ts=" + std::to_string(n)), std::string::npos) << pr.out;
    auto sx = base::run({"sox", "--i", "-s", dst}, o);
    ASSERT_TRUE(sx.ok()) << sx.err;
    EXPECT_EQ(std::stoul(sx.out), n);

    const auto song = por_ffmpeg(src);
    const auto w = wav24(dst);
    ASSERT_EQ(song.size(), 2 * n);
    ASSERT_EQ(w.size(), 2 * n);
    std::vector<float> r(w.size());
    for (size_t i = 0; i < w.size(); ++i) r[i] = w[i] - 0.8f * song[i];
    // Outside the 1323 frames after each beat: the song at 0.8 within 24-bit rounding.
    std::vector<bool> click(n, false);
    for (double b : beats)
        for (size_t k = 0; k < 1323; ++k)
            if (static_cast<size_t>(std::nearbyint(b * kSr)) + k < n) click[static_cast<size_t>(std::nearbyint(b * kSr)) + k] = true;
    double peor = 0;
    for (size_t i = 0; i < n; ++i)
        if (!click[i]) peor = std::max({peor, (double)std::abs(r[2 * i]), (double)std::abs(r[2 * i + 1])});
    EXPECT_LT(peor, 2.0 / 8388607.0);
    // The bar click on the beat that is a downbeat, the beat click elsewhere; both channels alike.
    EXPECT_NEAR(amplitud(r, 10 * kSr, 1600), 0.5, 0.01);
    EXPECT_NEAR(amplitud(r, 10 * kSr, 1000), 0.0, 0.02);
    for (double b : {0.0, 20.0, 40.0}) {
        EXPECT_NEAR(amplitud(r, static_cast<size_t>(b * kSr), 1000), 0.35, 0.01) << b;
        EXPECT_NEAR(amplitud(r, static_cast<size_t>(b * kSr), 1600), 0.0, 0.02) << b;
    }
    for (size_t k = 0; k < 1323; ++k) EXPECT_NEAR(r[2 * (20 * kSr + k)], r[2 * (20 * kSr + k) + 1], 2.0 / 8388607.0);
    // The click across the 30-s seam equals the same click away from it.
    const size_t seam = static_cast<size_t>(std::nearbyint(29.99 * kSr)), lejos = 40 * kSr;
    double dif = 0;
    for (size_t k = 0; k < 1323; ++k) dif = std::max(dif, (double)std::abs(r[2 * (seam + k)] - r[2 * (lejos + k)]));
    EXPECT_LT(dif, 2.0 / 8388607.0);
    // 10 ms before the end: its first 441 frames are there, the file is still n frames long.
    const size_t fin = static_cast<size_t>(std::nearbyint(64.99 * kSr));
    EXPECT_EQ(n - fin, 441u);
    for (size_t k = 0; k < 441; ++k) EXPECT_NEAR(r[2 * (fin + k)], r[2 * (lejos + k)], 2.0 / 8388607.0);
    // The downbeat at 25.5 s matches no beat: silent.
    EXPECT_LT(std::abs(amplitud(r, static_cast<size_t>(25.5 * kSr), 1600)), 1e-5);
}

TEST(ClaquetaE2E, CancelLeavesNothing) {
    Tmp tmp;
    const std::string src = tmp / "larga.wav";
    cancion(src, 100, 150.0);
    fs::create_directories(tmp.path() / "w");
    const std::string dst = tmp / "salida.wav";
    base::Event ev;
    std::atomic<bool> fin{false};
    std::thread vigia([&] {
        // Cancel as soon as the writer has opened its partial file.
        while (!fin && !fs::exists(dst + ".parcial")) std::this_thread::sleep_for(std::chrono::microseconds(50));
        ev.set();
    });
    EXPECT_THROW(music::claqueta(src, {1.0, 2.0}, {1.0}, dst, tmp / "w", &ev), audio::Cancelado);
    fin = true;
    vigia.join();
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_FALSE(fs::exists(dst + ".parcial"));
    EXPECT_TRUE(fs::is_empty(tmp.path() / "w"));
}

// A stand-in AI tracker: answers given lists, fails, or waits for the cancel.
class Falso : public music::TrackerIA {
public:
    enum Modo { Listas, Falla, Espera } modo = Listas;
    std::vector<double> beats, downbeats;
    int llamadas = 0;
    bool disponible() override { return true; }
    std::pair<std::vector<double>, std::vector<double>> seguir(const std::string&, const std::string&,
                                                               const base::Event* cancel) override {
        ++llamadas;
        if (modo == Falla) throw std::runtime_error("la separación ha fallado: sin modelo");
        if (modo == Espera) {
            while (!cancel->is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            throw audio::Cancelado();
        }
        return {beats, downbeats};
    }
};

struct SinTracker {
    ~SinTracker() { music::usar_tracker_ia(nullptr); }
};

std::vector<std::pair<long, std::string>> marcas_xml(const std::string& path, const char* xpath) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_file(path.c_str())) << path;
    std::vector<std::pair<long, std::string>> out;
    for (auto n : doc.select_nodes(xpath)) out.emplace_back(n.node().child("in").text().as_llong(), n.node().child("name").text().get());
    return out;
}

TEST(DetectarBasicoArchivoE2E, ReadInBlocksAsInMemoryAndTheWorkFileGoes) {
    // 40 s: the frames come in two blocks, so a block's seam lies inside the song.
    Tmp tmp;
    const std::string src = (tmp.path() / "cancion.wav").string();
    cancion(src, 118, 40);
    const fs::path oculta = tmp.path() / "trabajo";
    fs::create_directories(oculta);
    const music::Deteccion a = music::detectar_basico_archivo(src, oculta.string());
    EXPECT_TRUE(fs::is_empty(oculta));
    auto [x, sr] = music::leer_mono(src, 22050, oculta.string());
    const music::Deteccion b = music::detectar_basico(x, sr);
    ASSERT_GE(a.beats.size(), 60u);
    EXPECT_EQ(a.beats, b.beats);
    EXPECT_EQ(a.downbeats, b.downbeats);
    EXPECT_EQ(a.bpm, b.bpm);
    EXPECT_THROW(music::detectar_basico_archivo((tmp.path() / "no_existe.wav").string(), oculta.string()), std::exception);
    EXPECT_TRUE(fs::is_empty(oculta));
}

TEST(MarcarCancionE2E, ClassicPathFilesFiguresAndNames) {
    Tmp tmp;
    fs::create_directories(tmp.path() / "Canciones");
    const std::string src = tmp / "Canciones/Vals.wav";
    cancion(src, 120, 20.0);
    const std::string out = tmp / "Resultados";
    std::vector<std::pair<double, std::string>> prog;
    music::ProgresoTempo p = [&](double f, const std::string& m) { prog.emplace_back(f, m); };
    base::json r = music::marcar_cancion(src, out, "tiempos", "25", true, p, nullptr, std::nullopt);
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"origen", "nombre", "xml", "nombre_xml", "fcpxml", "nombre_fcpxml",
                                              "claqueta", "nombre_claqueta", "bpm", "tempo_variable", "variacion_bpm",
                                              "tiempos", "compases", "marcadores", "metodo", "segundos", "tiempo_s"}));
    EXPECT_EQ(r["nombre_xml"], "Vals - tempo Brisvane.xml");
    EXPECT_EQ(r["nombre_fcpxml"], "Vals - tempo Brisvane.fcpxml");
    EXPECT_EQ(r["nombre_claqueta"], "Vals - con claqueta Brisvane.wav");
    EXPECT_NEAR(r["bpm"].get<double>(), 120.0, 3.0);
    EXPECT_EQ(r["tempo_variable"], false);
    EXPECT_EQ(r["metodo"], "basico");
    EXPECT_NEAR(r["segundos"].get<double>(), 20.0, 0.01);
    EXPECT_EQ(r["marcadores"], r["tiempos"]);
    EXPECT_FALSE(fs::exists(fs::path(out) / ".brisvane_tmp"));
    EXPECT_EQ(prog, (std::vector<std::pair<double, std::string>>{{0.05, "Escuchando el ritmo de la canción…"},
                                                                 {0.7, "Creando los marcadores…"},
                                                                 {0.8, "Preparando la claqueta para escucharlo…"},
                                                                 {1.0, "Hecho"}}));
    auto xm = marcas_xml(r["xml"], "/xmeml/sequence/marker");
    EXPECT_EQ(xm.size(), r["tiempos"].get<size_t>());
    EXPECT_EQ(xm[0].second.rfind("1", 0), 0u);
    pugi::xml_document f;
    ASSERT_TRUE(f.load_file(r["fcpxml"].get<std::string>().c_str()));
    size_t en_clip = 0, fuera = 0;
    for (auto n : f.select_nodes("//marker")) (std::string(n.node().parent().name()) == "asset-clip" ? en_clip : fuera)++;
    // Every beat inside the clip (the last one may lie just past the song's end, where the
    // FCPXML has no clip to hold it).
    size_t dentro = 0;
    for (const auto& m : xm) dentro += m.first < 500 ? 1 : 0;
    EXPECT_EQ(en_clip, dentro);
    EXPECT_GE(en_clip + 1, r["tiempos"].get<size_t>());
    EXPECT_EQ(fuera, 0u);
    const char* env = std::getenv("BV_REFERENCE_DIR");
    const std::string dtd = std::string(env && *env ? env : BV_REFERENCE_DIR) + "/FCPXMLv1_9.dtd";
    if (fs::exists(dtd)) {
        base::RunOptions o;
        o.timeout_s = 60;
        auto v = base::run({"xmllint", "--noout", "--dtdvalid", dtd, r["fcpxml"].get<std::string>()}, o);
        EXPECT_TRUE(v.ok()) << v.err;
        v = base::run({"xmllint", "--noout", r["xml"].get<std::string>()}, o);
        EXPECT_TRUE(v.ok()) << v.err;
    }
    // A second run numbers every new name " 2"; without the click track its keys are null.
    base::json r2 = music::marcar_cancion(src, out, "compases", "25", false);
    EXPECT_EQ(r2["nombre_xml"], "Vals - tempo Brisvane 2.xml");
    EXPECT_EQ(r2["nombre_fcpxml"], "Vals - tempo Brisvane 2.fcpxml");
    EXPECT_EQ(r2["claqueta"], nullptr);
    EXPECT_EQ(r2["nombre_claqueta"], nullptr);
    EXPECT_EQ(r2["marcadores"], r2["compases"]);
    EXPECT_EQ(music::nombre(out, "Vals", "con claqueta Brisvane", ".wav", {}), out + "/Vals - con claqueta Brisvane 2.wav");
    EXPECT_EQ(music::nombre(tmp.path().string() + "/Canciones", "Vals", "x", ".wav", {}),
              tmp.path().string() + "/Canciones/Vals - x.wav");
    EXPECT_EQ(music::nombre(tmp.path().string() + "/Canciones", "Vals", "x", ".wav",
                            {tmp.path().string() + "/Canciones/Vals - x.wav"}),
              tmp.path().string() + "/Canciones/Vals - x 2.wav");

    // A still image: no sound, no folder. A foreign file keeps the hidden folder.
    const std::string img = tmp / "foto.png";
    ASSERT_TRUE(music_test::ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x32:d=1", "-frames:v", "1", img}));
    try {
        music::marcar_cancion(img, tmp / "Otra");
        ADD_FAILURE() << "no error";
    } catch (const base::InvalidInput& e) {
        EXPECT_STREQ(e.what(), "ese archivo no tiene sonido");
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "Otra"));
    fs::create_directories(fs::path(out) / ".brisvane_tmp");
    { std::ofstream(fs::path(out) / ".brisvane_tmp" / "ajeno.txt") << "x"; }
    music::marcar_cancion(src, out, "tiempos", "25", false);
    EXPECT_TRUE(fs::exists(fs::path(out) / ".brisvane_tmp" / "ajeno.txt"));
}

TEST(MarcarCancionE2E, AiSeamAnswersFailuresAndCancel) {
    SinTracker limpiar;
    Tmp tmp;
    const std::string src = tmp / "Baile.wav";
    cancion(src, 120, 12.0);
    const std::string out = tmp / "R";
    // No tracker plugged in: not available, the classic path.
    EXPECT_FALSE(music::ia_tempo_disponible());
    EXPECT_THROW(music::detectar_ia(src, out), std::runtime_error);

    auto falso = std::make_shared<Falso>();
    music::usar_tracker_ia(falso);
    EXPECT_TRUE(music::ia_tempo_disponible());
    for (double t = 0.27; t < 12.0; t += 0.5) falso->beats.push_back(t);
    falso->downbeats = {0.27, 2.27, 4.27};
    base::json r = music::marcar_cancion(src, out, "tiempos", "25", false);
    EXPECT_EQ(r["metodo"], "ia");
    EXPECT_EQ(r["bpm"], 120.0);
    EXPECT_EQ(r["variacion_bpm"], 0.0);
    EXPECT_EQ(r["tempo_variable"], false);
    EXPECT_EQ(r["compases"], 3);
    auto xm = marcas_xml(r["xml"], "/xmeml/sequence/marker");
    ASSERT_EQ(xm.size(), falso->beats.size());
    for (size_t i = 0; i < xm.size(); ++i)
        EXPECT_EQ(xm[i].first, static_cast<long>(std::nearbyint(falso->beats[i] * 25.0))) << i;
    EXPECT_EQ(xm[0].second, "1 · compás 1");
    EXPECT_EQ(xm[4].second, "1 · compás 2");
    EXPECT_EQ(xm[12].second, "5");

    // usar_ia false never asks the tracker.
    const int antes = falso->llamadas;
    EXPECT_EQ(music::marcar_cancion(src, out, "tiempos", "25", false, nullptr, nullptr, false)["metodo"], "basico");
    EXPECT_EQ(falso->llamadas, antes);
    // A failing tracker, or answers that are not usable, give the classic detector.
    falso->modo = Falso::Falla;
    EXPECT_EQ(music::marcar_cancion(src, out, "tiempos", "25", false)["metodo"], "basico");
    falso->modo = Falso::Listas;
    const auto buenos = falso->beats;
    for (const auto& malos : std::vector<std::vector<double>>{{0.5, 1.0, NAN, 2.0, 2.5},
                                                              {0.5, 1.0, INFINITY, 2.0},
                                                              {0.5, 1.0, 1.0, 1.5, 2.0},
                                                              {0.5, 2.0, 1.0, 2.5, 3.0}}) {
        falso->beats = malos;
        base::json m = music::marcar_cancion(src, out, "tiempos", "25", false);
        EXPECT_EQ(m["metodo"], "basico");
        EXPECT_GT(m["bpm"].get<double>(), 0.0);
        EXPECT_TRUE(std::isfinite(m["bpm"].get<double>()));
    }
    falso->beats = buenos;
    falso->downbeats = {0.27, NAN};
    EXPECT_EQ(music::marcar_cancion(src, out, "tiempos", "25", false)["metodo"], "basico");
    // Three beats: no clear rhythm, no file.
    falso->beats = {1.0, 1.5, 2.0};
    falso->downbeats = {};
    const std::string vacia = tmp / "V";
    try {
        music::marcar_cancion(src, vacia, "tiempos", "25", true);
        ADD_FAILURE() << "no error";
    } catch (const base::InvalidInput& e) {
        EXPECT_STREQ(e.what(), "no he encontrado un ritmo claro en esta canción");
    }
    EXPECT_TRUE(fs::is_empty(vacia));
    // Four beats exactly succeed, with no spread.
    falso->beats = {1.0, 1.5, 2.0, 2.6};
    EXPECT_EQ(music::marcar_cancion(src, out, "tiempos", "25", false)["variacion_bpm"], 0.0);
    // A cancel while the tracker runs ends the job; nothing is left in the hidden folder.
    falso->modo = Falso::Espera;
    base::Event ev;
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ev.set();
    });
    EXPECT_THROW(music::marcar_cancion(src, tmp / "C", "tiempos", "25", true, nullptr, &ev), audio::Cancelado);
    t.join();
    EXPECT_TRUE(fs::is_empty(tmp.path() / "C"));
}

}  // namespace
