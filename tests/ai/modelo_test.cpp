// The AI module's model state: device choice with its forcing variable and graphics cross-check (an
// injected fake device), the voice model with its fallback, and one chunk through _sep_trozo.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ai/htdemucs.h"
#include "ai/modelo.h"
#include "ai/modelos_ia.h"
#include "ai/motor.h"
#include "ai_support.h"
#include "entorno_prueba.h"

namespace fs = std::filesystem;
using ai::Tensor;

namespace {

// A separation model whose "vocals" are half the mix. On its graphics device ("cuda" or "mps") it
// gives the processor's result times (1 + desvio), or fails when `falla_grafica`.
class Falso : public ai::ModeloSeparacion {
public:
    std::vector<std::string> fuentes{"drums", "bass", "other", "vocals"};
    double desvio = 0.0;
    bool falla_grafica = false;
    std::string donde = "cpu";
    std::atomic<int> llamadas{0};
    bool cerrojo_tomado = false;

    const std::vector<std::string>& sources() const override { return fuentes; }
    void to(const std::string& d) override {
        if (d != "cpu" && falla_grafica) throw std::runtime_error("sin gráfica");
        donde = d;
    }
    Tensor apply_model(const Tensor& mix, int, double, bool, const std::string& device) override {
        ++llamadas;
        if (device != "cpu" && falla_grafica) throw std::runtime_error("sin gráfica");
        // Whether the model lock is held while the model runs (asked from another thread).
        std::thread([&] {
            if (ai::_IA_LOCK.try_lock()) ai::_IA_LOCK.unlock();
            else cerrojo_tomado = true;
        }).join();
        const int64_t B = mix.shape[0], C = mix.shape[1], n = mix.shape[2], S = static_cast<int64_t>(fuentes.size());
        Tensor out({B, S, C, n});
        const float f = static_cast<float>(0.5 * (device == "cpu" ? 1.0 : 1.0 + desvio));
        for (int64_t b = 0; b < B; ++b)
            for (int64_t i = 0; i < C * n; ++i) out.data[((b * S + 3) * C) * n + i] = f * mix.data[b * C * n + i];
        return out;
    }
};

struct Estado {
    Estado() {
        ai::_MODELO.vaciar();
        ai::_fijar_graficas(false, false);
    }
    ~Estado() {
        ai::_MODELO.vaciar();
        ai::_fijar_graficas(false, false);
    }
};

struct Carpeta {
    fs::path dir;
    Carpeta() : dir(fs::temp_directory_path() / ("bv_modelo_" + std::to_string(getpid()))) {
        fs::remove_all(dir);
        fs::create_directories(dir / "demucs");
    }
    ~Carpeta() { fs::remove_all(dir); }
};

// The shared small network with Demucs's own norms and DConv and two transformer layers.
ai::ConfigHTDemucs pequena(int64_t segmento) {
    const ai::ConfigHTDemucs demucs;
    ai::ConfigHTDemucs c = aitest::htdemucs_pequena(segmento);
    c.norm_starts = demucs.norm_starts;
    c.norm_groups = demucs.norm_groups;
    c.dconv_mode = demucs.dconv_mode;
    c.t_layers = 2;
    return c;
}

void instalar_modelo(const fs::path& carpeta, const std::string& nombre, int64_t segmento) {
    aitest::poner_htdemucs(carpeta, nombre, pequena(segmento), 1);
}

std::vector<float> estereo(size_t n) {
    std::vector<float> x(2 * n);
    for (size_t i = 0; i < n; ++i) {
        x[2 * i] = static_cast<float>(0.3 * std::sin(0.01 * i) + 0.1);
        x[2 * i + 1] = static_cast<float>(0.2 * std::cos(0.013 * i) - 0.05);
    }
    return x;
}

}  // namespace

TEST(Dispositivo, ForcingVariableAndGraphicsCrossCheck) {
    struct Caso {
        const char* nombre;
        std::optional<std::string> forzado;
        bool cuda, mps;
        double desvio;
        bool falla;
        std::string esperado;
        bool carga_modelo;  // the cross-check ran
    };
    const std::vector<Caso> casos = {
        {"CPU in capitals with spaces", std::string("  CPU \t"), true, false, 0.0, false, "cpu", false},
        {"forced cuda without CUDA", std::string("cuda"), false, false, 0.0, false, "cuda", false},
        {"forced mps", std::string(" Mps"), false, false, 0.0, false, "mps", false},
        {"other text with CUDA", std::string("gpu"), true, false, 0.0, false, "cuda", false},
        {"other text without devices", std::string("gpu"), false, false, 0.0, false, "cpu", false},
        {"unset, no device", std::nullopt, false, false, 0.0, false, "cpu", false},
        {"empty, no device", std::string(""), false, false, 0.0, false, "cpu", false},
        {"unset, CUDA 2 % off", std::nullopt, true, false, 0.02, false, "cpu", true},
        {"unset, CUDA 0.5 % off", std::nullopt, true, false, 0.005, false, "cuda", true},
        {"unset, MPS 0.5 % off", std::nullopt, false, true, 0.005, false, "mps", true},
        {"unset, CUDA fails", std::nullopt, true, false, 0.0, true, "cpu", true},
    };
    for (const auto& k : casos) {
        SCOPED_TRACE(k.nombre);
        Estado e;
        aitest::EnvVar var("BRISVANE_DISPOSITIVO", k.forzado);
        ai::_fijar_graficas(k.cuda, k.mps);
        auto m = std::make_shared<Falso>();
        m->desvio = k.desvio;
        m->falla_grafica = k.falla;
        ai::_MODELO.poner_m(m);
        EXPECT_EQ(ai::dispositivo(), k.esperado);
        EXPECT_EQ(m->llamadas.load() > 0, k.carga_modelo);
        if (k.carga_modelo && !k.falla) {
            EXPECT_EQ(m->llamadas.load(), 2);
            EXPECT_EQ(m->donde, "cpu");  // moved back after the check
        }
        // A second call answers the stored name without any work.
        const int antes = m->llamadas.load();
        aitest::EnvVar otro("BRISVANE_DISPOSITIVO", std::string("mps"));
        EXPECT_EQ(ai::dispositivo(), k.esperado);
        EXPECT_EQ(m->llamadas.load(), antes);
    }
}

TEST(Dispositivo, NoModelIsLoadedWhenNoCheckIsNeeded) {
    Estado e;
    Carpeta d;  // an empty model cache: loading a model would fail
    aitest::EnvVar cache("BRISVANE_IA_MODELOS", d.dir.string());
    aitest::EnvVar var("BRISVANE_DISPOSITIVO", std::nullopt);
    EXPECT_EQ(ai::dispositivo(), "cpu");
    EXPECT_EQ(ai::_MODELO.m(), nullptr);
    // With a device but no loadable model, the failed check gives the processor.
    ai::_MODELO.vaciar();
    ai::_fijar_graficas(true, false);
    EXPECT_EQ(ai::dispositivo(), "cpu");
    EXPECT_EQ(ai::_MODELO.m(), nullptr);
}

TEST(ModeloVoces, SignatureFirstThenTheFallbackAndNothingCachedOnFailure) {
    Estado e;
    Carpeta d;
    aitest::EnvVar cache("BRISVANE_IA_MODELOS", d.dir.string());
    // Neither model: the sentence naming the model and its folder, nothing stored.
    try {
        ai::_modelo();
        FAIL();
    } catch (const ai::FaltaModelo& err) {
        EXPECT_EQ(std::string(err.what()), ai::frase_falta(ai::Modelo::separacion, d.dir));
        EXPECT_NE(std::string(err.what()).find("«" + (d.dir / "demucs").string() + "»"), std::string::npos);
    }
    EXPECT_EQ(ai::_MODELO.m(), nullptr);

    instalar_modelo(d.dir / "demucs", "htdemucs", 6000);
    auto m = std::dynamic_pointer_cast<ai::HTDemucs>(ai::_modelo());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->config().segment_length, 6000);
    EXPECT_EQ(ai::_modelo().get(), m.get());  // kept under "m"

    ai::_MODELO.vaciar();
    instalar_modelo(d.dir / "demucs", "04573f0d", 7000);
    m = std::dynamic_pointer_cast<ai::HTDemucs>(ai::_modelo());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->config().segment_length, 7000);
    EXPECT_GE(ai::hilos(), 1);
}

TEST(SepTrozo, VoiceOfAChunkThroughTheNormalisation) {
    Estado e;
    aitest::EnvVar var("BRISVANE_DISPOSITIVO", std::string("cpu"));
    auto m = std::make_shared<Falso>();
    ai::_MODELO.poner_m(m);
    for (size_t n : {size_t{1}, size_t{2}, size_t{1000}}) {
        SCOPED_TRACE(n);
        const std::vector<float> x = estereo(n), copia = x;
        const std::vector<float> v = ai::_sep_trozo(x.data(), n);
        ASSERT_EQ(v.size(), 2 * n);
        EXPECT_EQ(x, copia);
        // vocals = 0.5 (x - mu) / sd, scaled back: 0.5 x + 0.5 mu, mu the mean of the mono mix.
        double mu = 0;
        for (size_t i = 0; i < n; ++i) mu += 0.5 * (x[2 * i] + x[2 * i + 1]);
        mu /= static_cast<double>(n);
        for (size_t i = 0; i < 2 * n; ++i) {
            ASSERT_TRUE(std::isfinite(v[i]));
            // One frame: deviation 0 (plus 1e-8), so the voice still is finite and voice + music = mix.
            EXPECT_NEAR(v[i], 0.5 * x[i] + 0.5 * mu, 1e-6);
        }
    }
    EXPECT_TRUE(m->cerrojo_tomado);
    EXPECT_TRUE(ai::_sep_trozo(nullptr, 0).empty());
}

TEST(SepTrozo, ForcedGraphicsDeviceFailsOnceThenTheProcessorAnswers) {
    Estado e;
    aitest::EnvVar var("BRISVANE_DISPOSITIVO", std::string("cuda"));
    auto m = std::make_shared<Falso>();
    m->falla_grafica = true;
    ai::_MODELO.poner_m(m);
    EXPECT_EQ(ai::dispositivo(), "cuda");
    const std::vector<float> x = estereo(300);
    const std::vector<float> v = ai::_sep_trozo(x.data(), 300);
    EXPECT_EQ(ai::dispositivo(), "cpu");
    EXPECT_EQ(m->donde, "cpu");
    ai::_MODELO.poner_disp("cpu");
    EXPECT_EQ(ai::_sep_trozo(x.data(), 300), v);

    // A processor failure reaches the caller.
    class Roto : public Falso {
        Tensor apply_model(const Tensor&, int, double, bool, const std::string&) override {
            throw std::runtime_error("fallo del modelo");
        }
    };
    ai::_MODELO.poner_m(std::make_shared<Roto>());
    EXPECT_THROW(ai::_sep_trozo(x.data(), 300), std::runtime_error);
    // A model without "vocals" is refused.
    auto sin_voz = std::make_shared<Falso>();
    sin_voz->fuentes = {"drums", "bass", "other"};
    ai::_MODELO.poner_m(sin_voz);
    EXPECT_THROW(ai::_sep_trozo(x.data(), 300), std::runtime_error);
}

TEST(SepTrozo, EngineModelFromTheCacheSeparatesAChunk) {
    Estado e;
    Carpeta d;
    aitest::EnvVar cache("BRISVANE_IA_MODELOS", d.dir.string());
    aitest::EnvVar var("BRISVANE_DISPOSITIVO", std::nullopt);
    instalar_modelo(d.dir / "demucs", "04573f0d", 6000);
    ai::_modelo();
    ai::fijar_hilos(2);  // loading takes every processor; the test keeps to two
    const std::vector<float> x = estereo(9000);
    const std::vector<float> v = ai::_sep_trozo(x.data(), 9000);
    ASSERT_EQ(v.size(), x.size());
    for (float f : v) ASSERT_TRUE(std::isfinite(f));
    EXPECT_EQ(ai::_sep_trozo(x.data(), 9000), v);  // runs repeat
    EXPECT_EQ(ai::dispositivo(), "cpu");
}

// Quality with the converted published weights: the voice of a speech plus music mix is closer to the
// speech than the mix is. Skips when the weights are absent.
TEST(SepTrozoCalidadE2E, PublishedWeightsFindTheVoiceInASpeechAndMusicMix) {
    const fs::path cache = aitest::pesos_reales();
    if (!fs::exists(cache / "demucs" / "04573f0d.safetensors"))
        GTEST_SKIP() << "converted published weights absent (" << cache << "); quality check not run";
    Estado e;
    aitest::EnvVar var("BRISVANE_IA_MODELOS", cache.string());
    aitest::EnvVar dispo("BRISVANE_DISPOSITIVO", std::string("cpu"));
    const std::vector<float> voz = aitest::voz_sintetica("The bride and the groom walk in together, and everyone stands up.", 44100);
    ASSERT_GT(voz.size(), 44100u);
    const size_t n = voz.size();
    const std::vector<float> mus = aitest::musica_sintetica(n, 44100);
    std::vector<float> mezcla(2 * n);
    for (size_t i = 0; i < n; ++i) mezcla[2 * i] = mezcla[2 * i + 1] = voz[i] + mus[i];
    ai::_modelo();
    ai::fijar_hilos(2);
    const std::vector<float> v = ai::_sep_trozo(mezcla.data(), n);
    double s2 = 0, e_est = 0, e_mez = 0;
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < 2; ++c) {
            s2 += voz[i] * voz[i];
            e_est += (voz[i] - v[2 * i + c]) * (voz[i] - v[2 * i + c]);
            e_mez += (voz[i] - mezcla[2 * i + c]) * (voz[i] - mezcla[2 * i + c]);
        }
    const double sdr = 10 * std::log10(2 * s2 / e_est), sdr_mezcla = 10 * std::log10(2 * s2 / e_mez);
    EXPECT_GT(sdr, sdr_mezcla + 6.0) << "SDR " << sdr << " dB, mix " << sdr_mezcla << " dB";
}
