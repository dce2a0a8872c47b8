// The film mastering job with the AI worker (a fake worker script that hands back stems the test
// made): two espeak-ng voices 8 dB apart over synthetic music come closer, the music drops under
// the covered voice, the sound away from speech is the film times the final gain; a film without
// voice, a worker failure and a cancel that kills the worker.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <filesystem>
#include <cstring>
#include <fstream>

#include "ai/externo.h"
#include "audio/cancel.h"
#include "audio/master.h"
#include "audio/raw.h"
#include "audio/wav.h"
#include "base/threads.h"
#include "fixtures.h"
#include "helpers.h"

namespace {

using namespace audio;
using audio_test::ffmpeg;
namespace fs = std::filesystem;

constexpr int SR = 16000;
constexpr size_t N = SR * 24;  // 24 s: voice A at 2-8 s, voice B at 13-19 s

// Mono samples of a file at SR.
std::vector<float> mono(const std::string& f) {
    // ffmpeg writes bare floats to its standard output, so the bytes are taken unchanged and
    // copied four at a time into the vector.
    base::RunResult r = base::run_raw({audio_test::programa("ffmpeg"), "-nostdin", "-v", "error", "-i", f, "-ac", "1",
                                       "-ar", std::to_string(SR), "-f", "f32le", "-"});
    EXPECT_TRUE(r.ok()) << r.err;
    std::vector<float> v(r.out.size() / 4);
    std::memcpy(v.data(), r.out.data(), v.size() * 4);
    return v;
}

// The limits index vector elements, not frames, so stereo callers must double them. An empty or
// silent range gives -200 dB instead of a division by zero or minus infinity.
double rms_db(const std::vector<float>& v, size_t a, size_t b) {
    double e = 0;
    size_t c = 0;
    for (size_t i = a; i < b && i < v.size(); ++i, ++c) e += double(v[i]) * v[i];
    return 10 * std::log10(e / std::max<size_t>(c, 1) + 1e-20);
}

void escribir_wav(const std::string& dst, const std::vector<float>& stereo) {
    WavNuevo w(dst, SR, 2);
    // The writer counts frames, hence half the number of interleaved values.
    w.escribir(stereo.data(), stereo.size() / 2);
    w.terminar();
}

// The stems and the film (their exact sum, stored as float so it decodes back exactly).
struct Escena {
    std::vector<float> voz, musica, film;  // stereo, N frames
    std::string film_path, voz_path, musica_path;
};

Escena escena(const audio_test::Tmp& t) {
    Escena e;
    const std::string a = t / "a.wav", b = t / "b.wav";
    base::run({"espeak-ng", "-v", "es", "-w", a, "Hoy nos casamos en la playa, gracias a todos por venir desde tan lejos"});
    base::run({"espeak-ng", "-v", "es+f3", "-w", b, "Y ahora unas palabras de la madrina, que lleva toda la semana nerviosa"});
    auto va = mono(a), vb = mono(b);
    // Voice A at -30 dBFS RMS over its sound, voice B 8 dB softer.
    auto escala = [](std::vector<float>& v, double db) {
        // The level is measured over the whole recording, pauses included. A voice found at -20 dB
        // and wanted at -30 dB gets a gain of 10^(-10/20), about 0.316.
        const double now = rms_db(v, 0, v.size());
        const float g = static_cast<float>(std::pow(10.0, (db - now) / 20));
        for (float& x : v) x *= g;
    };
    escala(va, -30);
    escala(vb, -38);
    e.voz.assign(N * 2, 0.0f);
    // Each voice is cut at 6 s and copied equally to both channels. Voice A therefore ends by 8 s
    // and voice B by 19 s, leaving the last 5 s without speech for measuring the final gain.
    for (size_t i = 0; i < va.size() && i < 6u * SR; ++i) e.voz[(2 * SR + i) * 2] = e.voz[(2 * SR + i) * 2 + 1] = va[i];
    for (size_t i = 0; i < vb.size() && i < 6u * SR; ++i) e.voz[(13 * SR + i) * 2] = e.voz[(13 * SR + i) * 2 + 1] = vb[i];
    auto ruido = audio_test::ruido(N * 2, 1.0f, 11);
    e.musica.resize(N * 2);
    // The noise differs between channels and the tone is common to both. The tone alone has an RMS
    // of about -39 dB, close to voice B at -38 dB, which is what makes the music cover that voice.
    for (size_t i = 0; i < N; ++i) {
        const double t0 = double(i) / SR;
        const float tono = static_cast<float>(0.5 * std::sin(2 * M_PI * 220 * t0) + 0.3 * std::sin(2 * M_PI * 660 * t0) +
                                              0.2 * std::sin(2 * M_PI * 1320 * t0));
        e.musica[2 * i] = 0.016f * ruido[2 * i] + 0.025f * tono;
        e.musica[2 * i + 1] = 0.016f * ruido[2 * i + 1] + 0.025f * tono;
    }
    e.film.resize(N * 2);
    for (size_t i = 0; i < N * 2; ++i) e.film[i] = e.voz[i] + e.musica[i];
    e.film_path = t / "Boda.wav";
    const std::string raw = t / "film.raw";
    audio_test::escribir_bytes(raw, std::string(reinterpret_cast<const char*>(e.film.data()), e.film.size() * 4));
    ffmpeg({"-f", "f32le", "-ar", std::to_string(SR), "-ac", "2", "-i", raw, "-c:a", "pcm_f32le", e.film_path});
    e.voz_path = t / "voz.wav";
    e.musica_path = t / "musica.wav";
    escribir_wav(e.voz_path, e.voz);
    escribir_wav(e.musica_path, e.musica);
    return e;
}

// A fake worker: body runs after the request is read (req, carpeta; stems at VOZ and MUSICA).
void trabajador(const audio_test::Tmp& t, const Escena& e, const std::string& body) {
    // The script answers the availability probe by exiting at once. Otherwise it reads the JSON
    // request, creates the folder and writes its process id next to itself, which the cancel test
    // reads later. A new call replaces the previous script.
    const std::string p = t / "trabajador.py";
    std::ofstream(p) << "#!/usr/bin/python3\nimport json, sys, time, os, shutil\n"
                        "if sys.argv[1] == '--probar': sys.exit(0)\n"
                        "req = json.loads(sys.argv[2])\ncarpeta = req['carpeta']\nos.makedirs(carpeta, exist_ok=True)\n"
                        "open(os.path.join(os.path.dirname(sys.argv[0]), 'pid'), 'w').write(str(os.getpid()))\n"
                        "VOZ = '" << e.voz_path << "'\nMUSICA = '" << e.musica_path << "'\n"
                     << body << "\n";
    // The stream above was a temporary, so the file is already closed here. The script is started
    // directly through its first line and needs permission to execute.
    fs::permissions(p, fs::perms::owner_all);
    ::setenv("BRISVANE_IA_TRABAJADOR", p.c_str(), 1);
}

// Progress lines carry a fraction and a message. The second has no valid number on purpose: it
// must be dropped without stopping the job.
const char* const PASOS =
    "print('P 0.0000 Buscando dónde hablan…', flush=True)\n"
    "print('P no-es-un-numero Separando', flush=True)\n"
    "print('P 0.5000 Separando voces…', flush=True)\n";

// Connects the job to the real external separation code, so starting the process, reading its
// lines and killing it are exercised too. Only the worker script is fake.
ServiciosIA servicios() {
    ServiciosIA s;
    s.disponible = [] { return ai::separacion_disponible(); };
    s.pelicula = [](const std::string& src, const std::string& dir, const ProgresoMaster& p, const base::Event* c) {
        return ai::separar_externo(src, dir, {}, p, c, 0, 0, "pelicula");
    };
    return s;
}

class MasterIaE2E : public ::testing::Test {
protected:
    // Runs even after a failed assertion, so the fake worker's path does not leak into later
    // tests.
    void TearDown() override { ::unsetenv("BRISVANE_IA_TRABAJADOR"); }
};

TEST_F(MasterIaE2E, VoicesCloserMusicDuckedElsewhereUnchanged) {
    audio_test::Tmp t;
    Escena e = escena(t);
    // One probability for each of the 24 seconds: 0.95 for seconds 2 to 7 and 13 to 18, where the
    // voices were placed, and 0.05 elsewhere.
    std::string habla = "[";
    for (int s = 0; s < 24; ++s) habla += std::string(s ? ", " : "") + (((s >= 2 && s < 8) || (s >= 13 && s < 19)) ? "0.95" : "0.05");
    habla += "]";
    // The worker copies the prepared stems and returns their paths with the probabilities in a
    // final R line. Since the stems add up exactly to the film, changes in the output come from
    // mastering, not from separation errors.
    trabajador(t, e, std::string(PASOS) +
                         "v = os.path.join(carpeta, 'Boda - voces.wav'); m = os.path.join(carpeta, 'Boda - musica.wav')\n"
                         "shutil.copy(VOZ, v); shutil.copy(MUSICA, m)\n"
                         "print('R ' + json.dumps({'voces': v, 'musica': m, 'habla': " + habla + "}), flush=True)");
    std::vector<std::string> msgs;
    json r = masterizar_pelicula(e.film_path, t / "out", "tv", true, std::nullopt, {},
                                 [&](double, const std::string& m) { msgs.push_back(m); }, nullptr, true, servicios());
    EXPECT_TRUE(r["dialogos"].get<bool>());
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Separando voces…"), msgs.end());
    // This is the text of the malformed progress line, which must not reach the caller.
    EXPECT_EQ(std::find(msgs.begin(), msgs.end(), "Separando"), msgs.end());
    ASSERT_TRUE(r.contains("dialogos_s"));
    // Twelve seconds are marked as speech. The test asks only for more than half, because the
    // synthetic voices contain pauses and may end before their 6 s.
    EXPECT_GT(r["dialogos_s"].get<double>(), 6.0);
    EXPECT_LE(r["voz_igualada_max_db"].get<double>(), 4.0);
    EXPECT_LE(r["musica_bajada_max_db"].get<double>(), 6.0);
    bool tapada = false;
    for (const auto& a : r["avisos"])
        if (a["texto"].get<std::string>().find("la música tapaba la voz") != std::string::npos) tapada = true;
    EXPECT_TRUE(tapada) << r["avisos"].dump();

    const std::vector<float> y = leer_wav24(r["audio"], 2)[all_rows()].data;
    ASSERT_EQ(y.size(), N * 2);
    // Final gain from the stretch without speech (beyond any smoothing reach): there the output
    // must be the film times that gain, to within the 24-bit step.
    double num = 0, den = 0;
    // The least-squares gain of the output against the film on the left channel: the sum of
    // products over the sum of squares. Measuring from 20 s stays a full second after the last
    // possible voice sample.
    for (size_t i = 20 * SR; i < N; ++i) {
        num += double(y[2 * i]) * e.film[2 * i];
        den += double(e.film[2 * i]) * e.film[2 * i];
    }
    const double G = num / den;
    double worst = 0;
    // One gain has to fit the whole stretch, so a music reduction still fading out here would
    // exceed the two-step limit.
    for (size_t i = 20 * SR; i < N; ++i) worst = std::max(worst, std::fabs(y[2 * i] - G * e.film[2 * i]));
    EXPECT_LT(worst, 2.0 / 8388607) << "G " << G;

    // Per-frame least squares of the output on the two known stems (channel 0, 0.1-s frames).
    auto fit = [&](size_t f) {
        // Solves output = a * voice + b * music over 1600 samples through the 2 by 2 normal
        // equations. The output is first divided by G, so a gain of 1 means the stem was left
        // alone.
        double vv = 0, mm = 0, vm = 0, yv = 0, ym = 0;
        for (size_t i = f * SR / 10; i < (f + 1) * SR / 10; ++i) {
            const double v = e.voz[2 * i], m = e.musica[2 * i], o = y[2 * i] / G;
            vv += v * v, mm += m * m, vm += v * m, yv += o * v, ym += o * m;
        }
        // The determinant is zero when the voice is silent, so frames in pauses must be left out
        // before calling this.
        const double det = vv * mm - vm * vm;
        return std::make_pair((yv * mm - ym * vm) / det, (ym * vv - yv * vm) / det);
    };
    auto mediana_db = [&](size_t f0, size_t f1, bool voz) {
        std::vector<double> g;
        for (size_t f = f0; f < f1; ++f) {
            // The voice is interleaved, so the limits are doubled: frame 25 covers values 80000 to
            // 83199.
            if (rms_db(e.voz, 2 * f * SR / 10, 2 * (f + 1) * SR / 10) < -50) continue;  // pauses
            auto [a, b] = fit(f);
            // The magnitude is taken so that a slightly negative fit cannot break the logarithm.
            // The median then ignores a few badly fitted frames.
            g.push_back(20 * std::log10(std::fabs(voz ? a : b)));
        }
        std::sort(g.begin(), g.end());
        // With no usable frames the gain reads 0 dB, which makes the checks for a real change
        // below fail.
        return g.empty() ? 0.0 : g[g.size() / 2];
    };
    // The ranges are 2.5 to 7.5 s and 13.5 to 18.5 s, half a second inside each voice's slot, to
    // keep clear of the smoothed edges.
    const double gA = mediana_db(25, 75, true), gB = mediana_db(135, 185, true), mB = mediana_db(135, 185, false);
    // The limits are the 4 dB levelling and 6 dB music caps plus 0.3 dB for the error of the fit.
    EXPECT_LE(std::fabs(gA), 4.3);
    EXPECT_LE(std::fabs(gB), 4.3);
    EXPECT_GT(gB - gA, 1.0) << gA << " " << gB;  // 8 dB apart before: closer now
    EXPECT_LT(mB, -1.0);
    EXPECT_GE(mB, -6.3);
    EXPECT_FALSE(fs::exists(t / "out/.brisvane_tmp"));
}

TEST_F(MasterIaE2E, NoVoiceFailureAndCancel) {
    audio_test::Tmp t;
    Escena e = escena(t);
    // The worker finds no dialogue and returns no stems. The job must still finish, adjusting only
    // the loudness and explaining why in a single notice.
    trabajador(t, e, std::string(PASOS) +
                         "print('R ' + json.dumps({'voces': None, 'musica': None, 'habla': [0.1]*24, 'sin_dialogos': True}))");
    json r = masterizar_pelicula(e.film_path, t / "a", "tv", true, std::nullopt, {}, nullptr, nullptr, true, servicios());
    EXPECT_FALSE(r["dialogos"].get<bool>());
    ASSERT_EQ(r["avisos"].size(), 1u) << r["avisos"].dump() << r["antes_pico_db"];
    EXPECT_EQ(r["avisos"][0]["texto"],
              "No he encontrado diálogos (sólo música o canciones): se ha ajustado el volumen final y nada más.");
    EXPECT_FALSE(r.contains("dialogos_s"));

    // The worker writes two lines to its error output and exits with 1. Only the last line, not
    // the traceback heading, should reach the message shown to the user.
    trabajador(t, e, "sys.stderr.write('Traceback\\nRuntimeError: modelo roto\\n')\nsys.exit(1)");
    try {
        masterizar_pelicula(e.film_path, t / "b", "tv", true, std::nullopt, {}, nullptr, nullptr, true, servicios());
        FAIL();
    } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "la separación ha fallado: RuntimeError: modelo roto");
    }
    EXPECT_FALSE(fs::exists(t / "b/.brisvane_tmp"));

    // The worker would sleep for two minutes after its progress lines, so a prompt end can come
    // only from the cancel.
    trabajador(t, e, std::string(PASOS) + "time.sleep(120)");
    base::Event cancel;
    EXPECT_THROW(masterizar_pelicula(e.film_path, t / "c", "tv", true, std::nullopt, {},
                                     [&](double, const std::string& m) {
                                         // By this message the script has already written its
                                         // process id, so the check below has something to read.
                                         if (m == "Separando voces…") cancel.set();
                                     },
                                     &cancel, true, servicios()),
                 Cancelado);
    // Each real run rewrites this file, so it holds the id of the cancelled worker. Signal 0 sends
    // nothing and only asks whether the process exists; it would still succeed for a child that
    // had ended but not been waited for.
    const int pid = std::stoi(audio_test::leer_bytes(t / "pid"));
    EXPECT_NE(::kill(pid, 0), 0);  // the worker is gone
    EXPECT_FALSE(fs::exists(t / "c/.brisvane_tmp"));
    // The output folder itself stays after a cancel, but with nothing in it.
    EXPECT_TRUE(fs::is_empty(t / "c"));
}

}  // namespace
