// The film mastering job end to end on short sources: loudness targets under the ceiling
// (libebur128 as the independent meter), the report, notices, the same sound with and without
// the no-AI path, the block-wise reference EQ, refusals, cancel at each late stage and clean-up.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "audio/cancel.h"
#include "audio/master.h"
#include "audio/master_eq.h"
#include "audio/raw.h"
#include "audio/wav.h"
#include "base/crypto.h"
#include "base/errors.h"
#include "base/threads.h"
#include "ebur128_ref.h"
#include "engine/media.h"
#include "fixtures.h"
#include "helpers.h"

namespace {

using namespace audio;
using audio_test::ffmpeg;
namespace fs = std::filesystem;

// Writes interleaved stereo float samples as a float WAV (decoded back exactly).
void wav_f32(const audio_test::Tmp& t, const std::string& dst, const std::vector<float>& x, int sr) {
    // The samples go through a headerless file of 4 bytes per float, so the format, rate and
    // channel count must be given to ffmpeg ahead of the input name.
    const std::string raw = dst + ".raw";
    audio_test::escribir_bytes(raw, std::string(reinterpret_cast<const char*>(x.data()), x.size() * 4));
    ffmpeg({"-f", "f32le", "-ar", std::to_string(sr), "-ac", "2", "-i", raw, "-c:a", "pcm_f32le", dst});
    // The raw copy goes as soon as the WAV exists, so it does not stay among the files the tests
    // look through.
    fs::remove(raw);
    (void)t;
}

// Stereo noise with a slow level change, scaled so its largest sample is `pico`.
std::vector<float> musica(size_t frames, float pico, uint32_t seed) {
    // Two random values per frame, so left and right differ while sharing one envelope. The
    // envelope swings between 0.2 and 1.0 with a period of 2 pi / 2e-4, about 31416 frames or 0.65
    // s at 48 kHz.
    auto a = audio_test::ruido(frames * 2, 0.1f, seed);
    for (size_t i = 0; i < frames; ++i) {
        const float env = 0.6f + 0.4f * static_cast<float>(std::sin(i * 2e-4));
        a[2 * i] *= env;
        a[2 * i + 1] *= env;
    }
    // The peak is measured after the envelope, because the envelope changes which sample is
    // largest. The division below needs a signal that is not silent.
    float m = 0;
    for (float v : a) m = std::max(m, std::fabs(v));
    for (float& v : a) v *= pico / m;
    return a;
}

// Reads the whole result as interleaved stereo, so a file of n frames gives 2 * n values.
std::vector<float> leer_todo(const std::string& wav) {
    auto r = leer_wav24(wav, 2);
    return r[all_rows()].data;
}

// Searches the folder tree for the job's working folder or a name containing ".parcial", and stops
// at the first match. The tests call it after success, refusal and cancel alike.
bool queda_temporal(const audio_test::Tmp& t) {
    for (auto& e : fs::recursive_directory_iterator(t.path())) {
        const std::string n = e.path().filename().string();
        if (n == ".brisvane_tmp" || n.find(".parcial") != std::string::npos) return true;
    }
    return false;
}

// Runs the same 6 s source through the four targets, each into its own folder so the plain output
// name is free each time. The source's hash is taken first and compared at the end, which shows
// the job leaves its input untouched.
TEST(MasterE2E, TargetsUnderTheCeilingWithTheReport) {
    audio_test::Tmp t;
    const std::string src = t / "Boda.wav";
    wav_f32(t, src, musica(48000 * 6, 0.5f, 1), 48000);
    const std::string sha = base::sha256_hex(audio_test::leer_bytes(src));
    for (auto [obj, lufs] : {std::pair{"redes", -14.0}, {"web", -16.0}, {"tv", -23.0}, {"cine", -14.0}}) {
        SCOPED_TRACE(obj);
        const std::string out = t / obj;
        std::vector<double> fr;
        json r = masterizar_pelicula(src, out, obj, false, std::nullopt, {},
                                     [&](double f, const std::string&) { fr.push_back(f); }, nullptr, false);
        std::vector<std::string> keys;
        for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
        // The comparison includes the order of the keys, so the report must keep insertion order.
        // It also fails if an optional key such as the reference curve turns up when no reference
        // was given.
        EXPECT_EQ(keys, (std::vector<std::string>{"origen", "video", "nombre_video", "audio", "nombre_audio", "segundos",
                                                  "antes_lufs", "despues_lufs", "antes_pico_db", "despues_pico_db",
                                                  "objetivo", "objetivo_lufs", "dialogos", "referencia", "avisos",
                                                  "tiempo_s"}));
        // The source is a WAV with no picture, so only the audio output is made.
        EXPECT_TRUE(r["video"].is_null());
        EXPECT_EQ(r["nombre_audio"], "Boda - audio masterizado Brisvane.wav");
        EXPECT_EQ(r["objetivo"], obj);
        EXPECT_EQ(r["objetivo_lufs"], lufs);
        EXPECT_EQ(r["segundos"], 6.0);
        EXPECT_EQ(r["avisos"], json::array());
        auto y = leer_todo(r["audio"]);
        // 6 s at 48 kHz in stereo is 576000 values: mastering may neither add nor drop frames.
        ASSERT_EQ(y.size(), 48000u * 6 * 2);
        auto ref = audio_test::ebur128_ref(y, 2, 48000);
        EXPECT_NEAR(ref.I, lufs, 0.5);
        // The ceiling is -1.3 dB. The extra term is one 24-bit step at full scale, about 1e-6 dB,
        // which leaves room for rounding when the samples are written.
        EXPECT_LE(20 * std::log10(ref.peak), -1.3 + 20 * std::log10(1 + 1.0 / 8388607) + 1e-9);
        // Progress starts at exactly 0, ends at exactly 1 and may repeat a value but never go
        // back.
        EXPECT_EQ(fr.front(), 0.0);
        EXPECT_EQ(fr.back(), 1.0);
        EXPECT_TRUE(std::is_sorted(fr.begin(), fr.end()));
        EXPECT_FALSE(queda_temporal(t));
    }
    EXPECT_EQ(base::sha256_hex(audio_test::leer_bytes(src)), sha);
}

// The fourth argument asks for dialogue treatment and the last one is false, so the AI is not
// used. Asking for it must then change the notices and leave the samples identical.
TEST(MasterE2E, NoAiNoticeOnlyAddsTheNoticeAndClippingNoticeComesLast) {
    audio_test::Tmp t;
    const std::string src = t / "Boda.wav";
    // Steps down one float at a time to the first peak no higher than -0.05 dB, which must still
    // raise the clipping notice.
    float casi = 1.0f;
    while (20 * std::log10(casi + 1e-12) > -0.05) casi = std::nextafter(casi, 0.0f);
    wav_f32(t, src, musica(48000 * 3, casi, 2), 48000);
    json a = masterizar_pelicula(src, t / "a", "redes", false, std::nullopt, {}, nullptr, nullptr, false);
    json b = masterizar_pelicula(src, t / "b", "redes", true, std::nullopt, {}, nullptr, nullptr, false);
    EXPECT_EQ(leer_todo(a["audio"]), leer_todo(b["audio"]));
    EXPECT_FALSE(b["dialogos"].get<bool>());
    ASSERT_EQ(a["avisos"].size(), 1u);
    EXPECT_EQ(a["avisos"][0]["texto"].get<std::string>().rfind("La exportación original llegaba al máximo", 0), 0u);
    ASSERT_EQ(b["avisos"].size(), 2u);
    EXPECT_EQ(b["avisos"][0]["texto"],
              "Sin el módulo de IA no se pueden tratar los diálogos: se ha ajustado el volumen final y nada más.");
    EXPECT_TRUE(b["avisos"][0]["t"].is_null());
    // The same notice, field for field, moves to second place because the missing-AI notice goes
    // before it.
    EXPECT_EQ(b["avisos"][1], a["avisos"][0]);

    // The other side of the limit: a peak just at or below -0.1 dB must raise no notice. Together
    // the two sources hold the limit between -0.1 and -0.05 dB.
    float justo = 1.0f;
    while (20 * std::log10(justo + 1e-12) > -0.1) justo = std::nextafter(justo, 0.0f);
    const std::string src2 = t / "Justo.wav";
    wav_f32(t, src2, musica(48000 * 3, justo, 3), 48000);
    json c = masterizar_pelicula(src2, t / "c", "redes", false, std::nullopt, {}, nullptr, nullptr, false);
    EXPECT_EQ(c["avisos"], json::array());
}

TEST(MasterE2E, BlockwiseReferenceEqEqualsOnePass) {
    audio_test::Tmp t;
    const double sr = 16000;
    const size_t n = 16000 * 70;
    // This copy stays unfiltered and later feeds the single pass, while the block-wise run changes
    // Y in place.
    auto x = musica(n, 0.5f, 4);
    Raw Y(t / "y.f32", 2, n);
    Y.write(all_rows(), x);
    auto c = centros_tercio(sr);
    std::vector<double> db(c.size());
    for (size_t i = 0; i < c.size(); ++i) db[i] = 3.0 * std::sin(0.3 * static_cast<double>(i));  // a gentle curve, as the reference match makes
    eq_referencia_bloques(Y, bloques(n, sr), sr, c, db);
    Samples uno = eq_curva(Samples::interleaved(x, 2), sr, c, db);
    // The bound allows for float rounding. A block joined at the wrong place or filtered without
    // its surroundings would show up as a much larger difference.
    EXPECT_LT(audio_test::max_abs_diff(Y[all_rows()].data, uno.data), 2e-6);
}

TEST(MasterE2E, ReferenceCurveInTheReportAndSilentReferenceSkipsIt) {
    audio_test::Tmp t;
    const std::string src = t / "Boda.wav", ref = t / "Ref.wav", sil = t / "Sil.wav";
    wav_f32(t, src, musica(48000 * 3, 0.5f, 5), 48000);
    // The reference has a different sample rate from the film on purpose, so the curve has to be
    // built across two rates.
    wav_f32(t, ref, musica(44100 * 3, 0.5f, 6), 44100);
    wav_f32(t, sil, std::vector<float>(48000 * 2 * 2, 0.0f), 48000);
    json r = masterizar_pelicula(src, t / "o", "redes", false, ref, {}, nullptr, nullptr, false);
    EXPECT_EQ(r["referencia"], "Ref.wav");
    ASSERT_TRUE(r.contains("referencia_curva"));
    // 31 bands is the count for the film's 48 kHz; 44.1 kHz would give 30. Each entry starts with
    // its centre, and index 17 is 1000 Hz: twelve thirds of an octave higher, index 29 is 16000
    // Hz.
    EXPECT_EQ(r["referencia_curva"].size(), 31u);
    EXPECT_EQ(r["referencia_curva"][17][0], 1000.0);
    json s = masterizar_pelicula(src, t / "o", "redes", false, sil, {}, nullptr, nullptr, false);
    EXPECT_FALSE(s.contains("referencia_curva"));
    // This second job writes to the same folder as the first, so the plain name is taken and the
    // number 2 is added.
    EXPECT_EQ(s["nombre_audio"], "Boda - audio masterizado Brisvane 2.wav");
    // The reference itself is never an output name.
    json u = masterizar_pelicula(src, t.path().string(), "redes", false, src, {t / "Boda - audio masterizado Brisvane.wav"},
                                 nullptr, nullptr, false);
    // The earlier outputs went to another folder, so no file here has the plain name. The 2 comes
    // only from the list of names passed to the job.
    EXPECT_EQ(u["nombre_audio"], "Boda - audio masterizado Brisvane 2.wav");
    EXPECT_FALSE(queda_temporal(t));
}

TEST(MasterE2E, Refusals) {
    audio_test::Tmp t;
    const std::string mudo = t / "Mudo.mp4";
    ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=32x32:r=10:d=1", "-c:v", "libx264", mudo});
    // Returns the refusal text, or a marker when the job succeeds. Only InvalidInput is caught, so
    // another kind of exception escapes and fails the test.
    auto msg = [&](const std::string& src, const std::string& out) {
        try {
            masterizar_pelicula(src, out, "redes", false, std::nullopt, {}, nullptr, nullptr, false);
        } catch (const base::InvalidInput& e) {
            return std::string(e.what());
        }
        return std::string("(sin error)");
    };
    // A source without sound is refused before the output folder is created.
    EXPECT_EQ(msg(mudo, t / "no"), "ese archivo no tiene sonido");
    EXPECT_FALSE(fs::exists(t / "no"));
    const std::string corto = t / "Corto.wav", justo = t / "Justo.wav";
    // 48000 * 19 / 10 is 91200 frames, or 1.9 s, and is refused. The next source is exactly 2 s
    // and must be accepted, so the limit is inclusive.
    wav_f32(t, corto, musica(48000 * 19 / 10, 0.5f, 7), 48000);
    wav_f32(t, justo, musica(48000 * 2, 0.5f, 8), 48000);
    EXPECT_EQ(msg(corto, t / "c"), "el sonido dura menos de dos segundos");
    EXPECT_FALSE(fs::exists(t / "c/.brisvane_tmp"));
    EXPECT_EQ(msg(justo, t / "j"), "(sin error)");
    // Replaces the free-space query with one that reports 1000 bytes. It has to be undone below,
    // or later jobs in this process would be refused too.
    usar_espacio_libre([](const std::string&) { return int64_t{1000}; });
    EXPECT_EQ(msg(justo, t / "d"), "no hay espacio en el disco (hacen falta 0.3 GB libres)");
    usar_espacio_libre(nullptr);
    EXPECT_FALSE(queda_temporal(t));
}

// The parameter picks the media route: true forces the external program, false leaves the
// libraries in use. Both must give the same names, messages and leftovers.
class MasterFilmE2E : public ::testing::TestWithParam<bool> {};

TEST_P(MasterFilmE2E, FilmMadeAndCancelsLeaveOnlyWhatIsComplete) {
    engine::force_program_route(GetParam());
    audio_test::Tmp t;
    const std::string film = t / "Boda.mov";
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=3", "-f", "lavfi", "-i", "sine=f=440:d=3", "-c:v", "libx264",
            "-c:a", "pcm_s16le", film});
    const std::string sha = base::sha256_hex(audio_test::leer_bytes(film));
    std::vector<std::string> msgs;
    json r = masterizar_pelicula(film, t / "o", "web", false, std::nullopt, {},
                                 [&](double, const std::string& m) { msgs.push_back(m); }, nullptr, false);
    EXPECT_EQ(r["nombre_video"], "Boda - masterizada Brisvane.mov");
    EXPECT_TRUE(fs::exists(r["video"].get<std::string>()));
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Creando la película masterizada…"), msgs.end());
    EXPECT_EQ(msgs.back(), "Hecho");

    // The progress messages serve as triggers: the callback sets the event when the stage is
    // announced, so the cancel lands in that stage without depending on timing.
    for (const char* at : {"Guardando el audio masterizado…", "Creando la película masterizada…"}) {
        SCOPED_TRACE(at);
        // The first letter of the message keeps the two output folders apart: "xG" and "xC".
        const std::string out = t / (std::string("x") + at[0]);
        base::Event cancel;
        EXPECT_THROW(masterizar_pelicula(film, out, "web", false, std::nullopt, {},
                                         [&](double, const std::string& m) {
                                             if (m == at) cancel.set();
                                         },
                                         &cancel, false),
                     Cancelado);
        std::vector<std::string> left;
        for (auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
        // Cancelling while the audio is being saved leaves nothing. Cancelling while the film is
        // being made leaves the WAV, which was already complete, but no part of the film.
        if (at[0] == 'G') EXPECT_TRUE(left.empty());
        else EXPECT_EQ(left, (std::vector<std::string>{"Boda - audio masterizado Brisvane.wav"}));
    }
    EXPECT_FALSE(queda_temporal(t));
    EXPECT_EQ(base::sha256_hex(audio_test::leer_bytes(film)), sha);
    // The forced route outlives this test, so it is put back for those that follow.
    engine::force_program_route(false);
}

INSTANTIATE_TEST_SUITE_P(Rutas, MasterFilmE2E, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("Programa") : std::string("Librerias"); });

}  // namespace
