// The separation operations through the real worker: the built add-on package installed from a
// loopback add-on source, small seeded-weight models put in its model folder, then "separar",
// "valorar" and "pelicula" asked of it (film mastering's dialogue path included), and a cancel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ai/cnn10.h"
#include "ai/externo.h"
#include "ai/htdemucs.h"
#include "ai/ia_modulo.h"
#include "ai/pelicula_ia.h"
#include "ai/separacion.h"
#include "ai/valorar.h"
#include "ai_support.h"
#include "sep_support.h"
#include "audio/cancel.h"
#include "audio/decode.h"
#include "audio/master.h"
#include "audio/raw.h"
#include "audio/wav.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "base/threads.h"
#include "engine/media.h"
#include "support/fake_http.h"

namespace fs = std::filesystem;
using base::json;

namespace {

// Dumps the interleaved samples as raw floats beside the target, then has ffmpeg wrap them as
// 32-bit float WAV, so no rounding comes between the vector and the file. A failed ffmpeg run is
// only recorded as a test failure: the raw file is still removed and the path still returned.
std::string wav_float(const fs::path& dst, const std::vector<float>& x, int sr, int ch) {
    const std::string raw = dst.string() + ".raw";
    base::write_file(raw, std::string(reinterpret_cast<const char*>(x.data()), x.size() * 4));
    const base::RunResult r = base::run({engine::find_tool("ffmpeg").value_or("ffmpeg"), "-nostdin", "-v", "error", "-y", "-f",
                                         "f32le", "-ar", std::to_string(sr), "-ac", std::to_string(ch), "-i", raw, "-c:a",
                                         "pcm_f32le", dst.string()});
    EXPECT_TRUE(r.ok()) << r.err;
    fs::remove(raw);
    return dst.string();
}

using septest::entradas;

// Each test calls preparar() first, which installs the package through instalar() and points the
// caller side at it, then fuente() to write the recording. The fixture changes process-wide state
// on the way (HOME, the OMP variables, the registered add-on), and TearDown puts it back so that
// later tests in the same process do not inherit it.
class SeparacionTrabajadorE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart, and clearing the
        // folder first drops leftovers from an earlier run that had the same id.
        dir_ = fs::temp_directory_path() / ("bv_sep_trab_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "home");
    }
    void TearDown() override {
        ai::usar_complemento({});
        unsetenv("OMP_THREAD_LIMIT");
        unsetenv("OMP_WAIT_POLICY");
        ai::olvidar_disponibilidad();
        // viejo_ is filled by instalar(), so a test skipped before the installation leaves HOME
        // alone here.
        if (viejo_) setenv("HOME", viejo_->c_str(), 1);
        fs::remove_all(dir_);
    }
    // Installs the built package from a loopback source into a HOME of the test's own.
    std::optional<ai::Rutas> instalar() {
        const fs::path paq = BV_PAQUETE_IA;
        const std::string manifiesto = base::read_file(paq / "ia-otra.json");
        const json m = base::loads(manifiesto);
        const std::string paquete = base::read_file(paq / m["archivo"].get<std::string>());
        // The handler captures the manifest and package by reference; both are declared before the
        // server and so outlive it. Only these two targets are answered, and a request for
        // anything else gets a 404.
        testsupport::FakeHttpServer srv([&](const testsupport::FakeRequest& r) {
            testsupport::FakeReply a;
            if (r.target == "/ia/ia-otra.json") a.body = manifiesto;
            else if (r.target == "/ia/" + m["archivo"].get<std::string>()) a.body = paquete;
            else a.status = 404;
            return a;
        });
        // The old HOME has to be read before the next line replaces it, as TearDown has no other
        // copy.
        if (const char* h = std::getenv("HOME")) viejo_ = h;
        setenv("HOME", (dir_ / "home").c_str(), 1);
        setenv("BRISVANE_MODULO_URL", (srv.url() + "/ia/").c_str(), 1);
        ai::instalar();
        // The server stops when this function returns, so its address must not stay in the
        // environment for later code.
        unsetenv("BRISVANE_MODULO_URL");
        return ai::rutas();
    }
    // The add-on installed with small seeded models in its model folder (the voice model under its
    // signature, the speech model where the model cache keeps it, so nothing is fetched), and the
    // caller side pointed at it.
    void preparar() {
        // An ASSERT here returns from preparar() alone, not from the test that called it, which is
        // why the callers check HasFatalFailure() afterwards.
        const std::optional<ai::Rutas> r = instalar();
        ASSERT_TRUE(r);
        fs::create_directories(r->modelos / "demucs");
        aitest::poner_htdemucs(r->modelos / "demucs", "04573f0d", aitest::htdemucs_pequena(44100), 3);
        fs::create_directories(r->modelos / "hub/checkpoints");
        aitest::write_tensors((r->modelos / "hub/checkpoints/panns_cnn10.safetensors").string(),
                              aitest::tensores(ai::pesos_aleatorios_cnn10(4), "backbone."));

        ai::Complemento comp;
        // The paths are captured by value because the registered function is called after
        // preparar() has returned and its local r is gone.
        comp.rutas = [r]() -> std::optional<ai::RutasIA> {
            return ai::RutasIA{r->interprete.string(), r->codigo.string(), r->modelos.string()};
        };
        // Turns the name and value pairs into "NAME=value" strings. The second argument is
        // ignored, so the worker's environment comes from ai::entorno() whatever the caller
        // passes.
        comp.entorno = [](const std::string& modelos, const std::optional<ai::Entorno>&) {
            ai::Entorno out;
            for (const auto& [k, v] : ai::entorno(modelos)) out.push_back(k + "=" + v);
            return out;
        };
        // The worker's engine on two threads that sleep when idle: a busy test machine then costs no spinning.
        setenv("OMP_THREAD_LIMIT", "2", 1);
        setenv("OMP_WAIT_POLICY", "passive", 1);
        ai::usar_complemento(comp);
        ai::olvidar_disponibilidad();
        ASSERT_TRUE(ai::separacion_disponible());
        ASSERT_FALSE(ai::ia_local());

    }
    // Mono mix of a 1000 Hz and a 150 Hz tone, with a peak of at most 0.2 + 0.1 = 0.3, so it
    // cannot clip. 1.2 seconds give 52920 samples. They stay in x_ for the test to compare with
    // the separated files.
    std::string fuente(double segundos) {
        const size_t n = static_cast<size_t>(44100 * segundos);
        x_.resize(n);
        for (size_t i = 0; i < n; ++i)
            x_[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 1000 * i / 44100.0) + 0.1 * std::sin(2 * M_PI * 150 * i / 44100.0));
        return wav_float(dir_ / "boda.wav", x_, 44100, 1);
    }
    fs::path dir_;
    std::optional<std::string> viejo_;
    std::vector<float> x_;
};

}  // namespace


TEST_F(SeparacionTrabajadorE2E, SeparateAndCancelInTheInstalledWorker) {
    preparar();
    if (HasFatalFailure()) return;
    const std::string src = fuente(1.2);
    const size_t n = x_.size();
    // Hashed before the separation and compared afterwards, to show that the source file was left
    // untouched.
    const std::string sha = base::sha256_hex(base::read_file(src));
    std::vector<std::string> msgs;
    const json inf = ai::separar_voces(src, (dir_ / "out").string(), {}, [&](double, const std::string& m) { msgs.push_back(m); },
                                       nullptr, 60.0, 2.0, false);
    // Comparing the keys as a vector pins their order as well as their names, so adding, dropping
    // or moving a field in the report fails here.
    std::vector<std::string> claves;
    for (const auto& [k, v] : inf.items()) claves.push_back(k);
    EXPECT_EQ(claves, (std::vector<std::string>{"origen", "voces", "musica", "nombre_voces", "nombre_musica", "segundos",
                                                "tiempo_s", "rate", "canales", "dispositivo"}));
    EXPECT_EQ(inf["canales"], 1) << inf.dump();
    EXPECT_EQ(inf["rate"], 44100);
    EXPECT_EQ(inf["nombre_voces"], "boda - voces Brisvane.wav");
    EXPECT_EQ(inf["dispositivo"], "cpu");
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.front(), "Leyendo el audio…");
    EXPECT_EQ(msgs.back(), "Hecho");
    for (const char* k : {"voces", "musica"}) {
        const base::RunResult p = base::run({engine::find_tool("ffprobe").value_or("ffprobe"), "-v", "error", "-show_entries",
                                             "stream=sample_rate,channels", "-of", "csv=p=0", inf[k].get<std::string>()});
        EXPECT_EQ(p.out, "44100,1\n") << k;
    }
    const std::vector<float> v = audio::leer_wav24(inf["voces"], 1)[audio::all_rows()].data;
    const std::vector<float> mu = audio::leer_wav24(inf["musica"], 1)[audio::all_rows()].data;
    ASSERT_EQ(v.size(), n);
    ASSERT_EQ(mu.size(), n);
    // Voices plus music must give back the source at every sample, whatever the untrained models
    // decide. Both files hold 24-bit samples, so the limit allows one step of 1/8388607 for each,
    // about 2.4e-7 in total.
    double peor = 0;
    for (size_t i = 0; i < n; ++i) peor = std::max(peor, static_cast<double>(std::fabs(v[i] + mu[i] - x_[i])));
    EXPECT_LE(peor, 2.0 / 8388607);
    EXPECT_EQ(base::sha256_hex(base::read_file(src)), sha);
    // The exact listing also proves that no temporary file stays beside the two results.
    EXPECT_EQ(entradas(dir_ / "out"), (std::vector<std::string>{"boda - música Brisvane.wav", "boda - voces Brisvane.wav"}));

    // A cancel during the worker's separation kills it and leaves nothing.
    base::Event cancel;
    EXPECT_THROW(ai::separar_voces(src, (dir_ / "cancel").string(), {}, [&](double, const std::string& msg) {
        // Cancelling from the progress callback ties the moment to the work itself: the event is
        // set at the first message that starts with "Cargando", where a fixed delay could fire too
        // early or after the end.
        if (msg.rfind("Cargando", 0) == 0) cancel.set();
    }, &cancel), audio::Cancelado);
    EXPECT_EQ(entradas(dir_ / "cancel"), std::vector<std::string>{});
}

// The preview, the film dialogue record and film mastering's dialogue path through the worker take
// minutes of processor time with full-size speech windows: run with BRISVANE_PRUEBAS_LARGAS=1.
TEST_F(SeparacionTrabajadorE2E, RateFilmAndMasterInTheInstalledWorker) {
    // Checked before preparar(), so a skipped run does not install the package either.
    if (!std::getenv("BRISVANE_PRUEBAS_LARGAS")) GTEST_SKIP() << "long test: set BRISVANE_PRUEBAS_LARGAS=1";
    preparar();
    if (HasFatalFailure()) return;
    const std::string src = fuente(2.5);
    const json val = ai::valorar_separacion(src);
    // The models have random weights, so the test accepts any of the three grades and checks the
    // shape of the answer, not its quality.
    EXPECT_TRUE(val["nota"] == "buena" || val["nota"] == "regular" || val["nota"] == "mala") << val.dump();
    EXPECT_TRUE(val.contains("trozos"));
    const json film = ai::analizar_pelicula_ia(src, (dir_ / "film").string());
    EXPECT_EQ(film["habla"].size(), 2u) << film.dump();
    // A null voice path is accepted, but a path that is given must lead to an existing file.
    EXPECT_TRUE(film["voces"].is_null() || fs::exists(film["voces"].get<std::string>()));
    // Mastering receives its separation as functions. These send the dialogue request to the
    // external worker as the "pelicula" operation and pass on the progress callback and cancel
    // event, so the "dialogos" entry checked below comes from a run wired to the worker.
    audio::ServiciosIA sv;
    sv.disponible = [] { return ai::separacion_disponible(); };
    sv.pelicula = [](const std::string& s, const std::string& d, const audio::ProgresoMaster& p, const base::Event* ev) {
        return ai::separar_externo(s, d, {}, p, ev, 0, 0, "pelicula");
    };
    const json m = audio::masterizar_pelicula(src, (dir_ / "master").string(), "tv", true, std::nullopt, {}, nullptr,
                                              nullptr, true, sv);
    EXPECT_TRUE(m.contains("dialogos")) << m.dump();
}
