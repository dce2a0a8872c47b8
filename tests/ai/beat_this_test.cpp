// The beat tracker: front end and network against a PyTorch reference written from the published
// model, the peak picking, and weights built here that make the network a click detector, run in
// this process and through the real worker of the add-on installed from a loopback source.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ai/beat_this.h"
#include "ai/modelos_ia.h"
#include "ai/externo.h"
#include "ai/ia_modulo.h"
#include "ai/modelo.h"
#include "ai/safetensors.h"
#include "ai_support.h"
#include "paquete.h"
#include "audio/cancel.h"
#include "audio/wav.h"
#include "base/files.h"
#include "base/process.h"
#include "base/threads.h"
#include "music/ia_tempo.h"
#include "music/tempo.h"
#include "support/fake_http.h"

namespace fs = std::filesystem;

namespace {

const std::string REF = std::string(BV_SOURCE_DIR) + "/tests/ai/beat_this_ref.py";
const std::string CONV = std::string(BV_SOURCE_DIR) + "/tools/convert_beat_this.py";

bool python_tiene(const char* modulo) {
    return base::run({"/usr/bin/python3", "-c", std::string("import ") + modulo}).ok();
}

void python(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/python3");
    base::RunOptions o;
    o.timeout_s = 600;
    const auto r = base::run(args, o);
    ASSERT_TRUE(r.ok()) << r.err;
}

class BeatThis : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("bv_beat_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string en(const std::string& n) const { return (dir_ / n).string(); }
    fs::path dir_;
};

void escribir_f32(const std::string& path, const std::vector<float>& x) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(x.data()),
                                                static_cast<std::streamsize>(x.size() * sizeof(float)));
}

ai::Tensor tensor_de(const std::string& path, const std::string& nombre) {
    for (auto& [n, a] : ai::_safetensors(path))
        if (n == nombre) return ai::a_tensor(a);
    ADD_FAILURE() << nombre << " no está en " << path;
    return {};
}

// Hann-shaped tone bursts centred on each time.
void rafaga(std::vector<float>& x, double t, double f, double dur, float a) {
    const int64_t n = static_cast<int64_t>(dur * ai::BT_SR), i0 = std::llround(t * ai::BT_SR) - n / 2;
    for (int64_t k = 0; k < n; ++k) {
        if (i0 + k < 0 || i0 + k >= static_cast<int64_t>(x.size())) continue;
        const double env = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(k) / static_cast<double>(n));
        x[static_cast<size_t>(i0 + k)] += static_cast<float>(a * env * std::sin(2 * M_PI * f * static_cast<double>(k) / ai::BT_SR));
    }
}

// A click every 0.5 s (120 BPM) from 1 s on: a 2 kHz click, and on every 4th (the bar's "1") a loud
// 300 Hz tone with it. Returns the samples; clicks and accents get the click times.
std::vector<float> claqueta(double seg, std::vector<double>& clicks, std::vector<double>& acentos) {
    std::vector<float> x(static_cast<size_t>(seg * ai::BT_SR));
    for (int k = 0; 1.0 + 0.5 * k < seg - 0.5; ++k) {
        const double t = 1.0 + 0.5 * k;
        clicks.push_back(t);
        rafaga(x, t, 2000, 0.02, 0.5f);
        if (k % 4 == 0) {
            acentos.push_back(t);
            rafaga(x, t, 300, 0.02, 0.8f);
        }
    }
    return x;
}

// Weights that make the network a click detector: every residual branch zeroed (the frequency and time
// attention of the front-end blocks left out, as the published option allows), the front end
// summing the log-mel energy (all bands, and the low bands up to about 870 Hz), a constant unit of
// 10000 beside them so the final norm stays linear, and a head firing where the energy passes 20.
ai::ConfigBeatThis config_construida() {
    ai::ConfigBeatThis c;
    c.stem_dim = 16;
    c.head_dim = 16;
    c.transformer_dim = 32;
    c.n_layers = 1;
    c.ff_mult = 2;
    c.partial_transformers = false;
    return c;
}

std::vector<std::pair<std::string, ai::Tensor>> pesos_construidos(const ai::ConfigBeatThis& c) {
    std::vector<std::pair<std::string, ai::Tensor>> w;
    auto norma = [&](const std::string& p, int64_t n) {
        w.push_back({p + ".weight", ai::Tensor({n}, 1.0f)});
        w.push_back({p + ".bias", ai::Tensor({n}, 0.0f)});
        w.push_back({p + ".running_mean", ai::Tensor({n}, 0.0f)});
        w.push_back({p + ".running_var", ai::Tensor({n}, 1.0f - 1e-5f)});
    };
    auto atencion = [&](const std::string& p, int64_t d) {
        const int64_t h = d / c.head_dim;
        w.push_back({p + ".norm.gamma", ai::Tensor({d}, 1.0f)});
        w.push_back({p + ".to_qkv.weight", ai::Tensor({3 * d, d})});
        w.push_back({p + ".to_gates.weight", ai::Tensor({h, d})});
        w.push_back({p + ".to_gates.bias", ai::Tensor({h})});
        w.push_back({p + ".to_out.0.weight", ai::Tensor({d, d})});
    };
    auto avance = [&](const std::string& p, int64_t d, int64_t m) {
        w.push_back({p + ".net.0.gamma", ai::Tensor({d}, 1.0f)});
        w.push_back({p + ".net.1.weight", ai::Tensor({d * m, d})});
        w.push_back({p + ".net.1.bias", ai::Tensor({d * m})});
        w.push_back({p + ".net.4.weight", ai::Tensor({d, d * m})});
        w.push_back({p + ".net.4.bias", ai::Tensor({d})});
    };
    norma("frontend.stem.bn1d", c.spect_dim);
    ai::Tensor stem({c.stem_dim, 1, 4, 3});
    for (int f = 0; f < 4; ++f) stem.data[static_cast<size_t>(f * 3 + 1)] = 1.0f;
    w.push_back({"frontend.stem.conv2d.weight", stem});
    norma("frontend.stem.bn2d", c.stem_dim);
    int64_t d = c.stem_dim;
    for (int b = 0; b < 3; ++b) {
        const std::string p = "frontend.blocks." + std::to_string(b);
        if (c.partial_transformers) {
            atencion(p + ".partial.attnF", d);
            avance(p + ".partial.ffF", d, 4);
            atencion(p + ".partial.attnT", d);
            avance(p + ".partial.ffT", d, 4);
        }
        ai::Tensor k({2 * d, d, 2, 3});
        k.data[1] = k.data[4] = 1.0f;  // out 0 <- in 0, both bands, centre frame
        w.push_back({p + ".conv2d.weight", k});
        norma(p + ".norm", 2 * d);
        d *= 2;
    }
    const int64_t F = c.spect_dim / 32, D = c.transformer_dim;
    ai::Tensor lw({D, d * F}), lb({D});
    for (int64_t f = 0; f < F; ++f) lw.data[static_cast<size_t>(f)] = 1.0f;  // energy of all bands
    lw.data[static_cast<size_t>(d * F)] = 1.0f;                               // the low bands
    lb.data[2] = 10000.0f;
    w.push_back({"frontend.linear.weight", lw});
    w.push_back({"frontend.linear.bias", lb});
    for (int64_t l = 0; l < c.n_layers; ++l) {
        atencion("transformer_blocks.layers." + std::to_string(l) + ".0", D);
        avance("transformer_blocks.layers." + std::to_string(l) + ".1", D, c.ff_mult);
    }
    w.push_back({"transformer_blocks.norm.gamma", ai::Tensor({D}, 1.0f)});
    // beat + downbeat = 100 (all - 20 unit), downbeat = 100 (low - 20 unit), over the norm.
    const float G = 100.0f, umbral = 20.0f / 10000.0f;
    ai::Tensor hw({2, D});
    hw.data[0] = G;
    hw.data[1] = -G;
    hw.data[static_cast<size_t>(D) + 1] = G;
    hw.data[static_cast<size_t>(D) + 2] = -G * umbral;
    w.push_back({"task_heads.beat_downbeat_lin.weight", hw});
    w.push_back({"task_heads.beat_downbeat_lin.bias", ai::Tensor({2})});
    return w;
}

void escribir_modelo(const fs::path& carpeta) {
    fs::create_directories(carpeta);
    const ai::ConfigBeatThis c = config_construida();
    aitest::write_tensors((carpeta / ai::BT_PESOS).string(), pesos_construidos(c));
    base::write_file(carpeta / ai::BT_CONFIG,
                     R"({"stem_dim": 16, "head_dim": 16, "transformer_dim": 32, "n_layers": 1, "ff_mult": 2,)"
                     R"( "partial_transformers": false})");
}

void comprobar_clicks(const std::vector<double>& beats, const std::vector<double>& downbeats,
                      const std::vector<double>& clicks, const std::vector<double>& acentos) {
    ASSERT_EQ(beats.size(), clicks.size());
    for (size_t i = 0; i < clicks.size(); ++i) EXPECT_NEAR(beats[i], clicks[i], 0.02) << i;
    ASSERT_EQ(downbeats.size(), acentos.size());
    for (size_t i = 0; i < acentos.size(); ++i) EXPECT_NEAR(downbeats[i], acentos[i], 0.02) << i;
}

std::string wav_claqueta(const std::string& path, double seg, std::vector<double>& clicks, std::vector<double>& acentos) {
    const std::vector<float> x = claqueta(seg, clicks, acentos);
    const std::string raw = path + ".f32";
    escribir_f32(raw, x);
    const auto r = base::run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "f32le", "-ar", "22050", "-ac", "1", "-i",
                              raw, "-c:a", "pcm_s16le", path});
    fs::remove(raw);
    EXPECT_TRUE(r.ok()) << r.err;
    return path;
}

// Puts the model state back as a new process has it, with the model folder at `modelos`.
struct EstadoModelo {
    explicit EstadoModelo(const std::string& modelos) {
        ai::_MODELO.vaciar();
        setenv("BRISVANE_IA_MODELOS", modelos.c_str(), 1);
    }
    ~EstadoModelo() {
        ai::_MODELO.vaciar();
        unsetenv("BRISVANE_IA_MODELOS");
        unsetenv("BRISVANE_DISPOSITIVO");
    }
};

}  // namespace

TEST_F(BeatThis, FrontEndMatchesTorchaudioOnAChirpAndAClickTrack) {
    if (!python_tiene("torchaudio")) GTEST_SKIP() << "python3-torchaudio is not installed";
    std::vector<double> c, a;
    std::vector<float> clicks = claqueta(3.3, c, a);
    clicks.resize(clicks.size() - 37);
    std::vector<float> chirp(static_cast<size_t>(4.01 * ai::BT_SR));
    for (size_t i = 0; i < chirp.size(); ++i) {
        const double t = static_cast<double>(i) / ai::BT_SR;
        chirp[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * (40.0 * t + 0.5 * (10000.0 - 40.0) / 4.0 * t * t)));
    }
    const std::vector<std::vector<float>> senales = {chirp, clicks};
    std::vector<std::string> args = {REF, "espectro"};
    for (size_t i = 0; i < senales.size(); ++i) {
        escribir_f32(en("x" + std::to_string(i) + ".f32"), senales[i]);
        args.push_back(en("x" + std::to_string(i) + ".f32"));
        args.push_back(en("y" + std::to_string(i) + ".safetensors"));
    }
    python(args);
    for (size_t s = 0; s < senales.size(); ++s) {
        const std::vector<float>& x = senales[s];
        const ai::Tensor ref = tensor_de(en("y" + std::to_string(s) + ".safetensors"), "y");
        const ai::Tensor y = ai::espectro_beat_this(x.data(), x.size());
        ASSERT_EQ(y.shape, ref.shape);
        EXPECT_EQ(y.size(0), static_cast<int64_t>(1 + x.size() / 441));
        double peor = 0;
        for (size_t i = 0; i < y.data.size(); ++i) peor = std::max(peor, std::abs(double(y.data[i]) - ref.data[i]));
        EXPECT_LT(peor, 1e-4) << s;
    }
    // Too short for one reflected frame: no frame.
    EXPECT_EQ(ai::espectro_beat_this(chirp.data(), 512).size(0), 0);
}

namespace {

// A seeded model written as a published checkpoint, converted by the tool, and its whole-song
// logits on a random spectrogram compared with the reference's (within 1e-3 of the peak).
void red_contra_referencia(const fs::path& dir, const std::string& config, int64_t frames) {
    const std::string ckpt = (dir / "m.ckpt").string(), modelos = (dir / "modelos").string();
    python({REF, "modelo", config, "7", ckpt});
    python({CONV, ckpt, modelos});
    const auto red = ai::cargar_beat_this(modelos, "cpu");
    const ai::Tensor x = aitest::seeded({frames, red->config().spect_dim}, 11);
    aitest::write_tensors((dir / "x.safetensors").string(), {{"x", x}});
    python({REF, "red", ckpt, (dir / "x.safetensors").string(), (dir / "l.safetensors").string()});
    const auto [beat, down] = red->logits(x);
    for (const auto& [nombre, v] : {std::pair{"beat", beat}, std::pair{"downbeat", down}}) {
        const ai::Tensor ref = tensor_de((dir / "l.safetensors").string(), nombre);
        ASSERT_EQ(static_cast<int64_t>(v.size()), ref.numel());
        double pico = 0, peor = 0;
        for (size_t i = 0; i < v.size(); ++i) {
            pico = std::max(pico, std::abs(double(ref.data[i])));
            peor = std::max(peor, std::abs(double(v[i]) - ref.data[i]));
        }
        EXPECT_LT(peor, 1e-3 * pico) << nombre << " peak " << pico;
    }
}

}  // namespace

TEST_F(BeatThis, ConvertedSeededNetworkMatchesTheReferenceAcrossExcerpts) {
    if (!python_tiene("torch")) GTEST_SKIP() << "python3-torch is not installed";
    // 32 s: two excerpts, the second moved back to end with the song. Few bands and a narrow
    // transformer keep the reference's time small; the published sizes run under the label "long".
    red_contra_referencia(
        dir_, R"({"spect_dim": 32, "stem_dim": 16, "head_dim": 16, "transformer_dim": 32, "n_layers": 2, "ff_mult": 2})",
        1600);
    // The converter leaves neither counters nor rotary tables: the strict load above took every tensor.
    const auto pesos = ai::_safetensors(en("modelos/beat_this_final0.safetensors"));
    for (const auto& [n, a] : pesos) {
        EXPECT_EQ(n.find("num_batches_tracked"), std::string::npos) << n;
        EXPECT_EQ(n.find("rotary"), std::string::npos) << n;
        EXPECT_NE(n.rfind("model.", 0), 0u) << n;
    }
    const base::json hp = base::loads(base::read_file(dir_ / "modelos/beat_this_final0.json"));
    EXPECT_EQ(hp["transformer_dim"], 32);
    EXPECT_FALSE(hp.contains("dropout"));

    // A checkpoint that would run a command when unpickled is refused before it can.
    const std::string marca = en("marca"), malo = en("malo.ckpt");
    python({"-c", "import os, pickle, sys, zipfile\nclass M:\n    def __reduce__(self): return (os.system, ('touch ' + sys.argv[1],))\n"
                  "with zipfile.ZipFile(sys.argv[2], 'w') as z:\n"
                  "    z.writestr('archive/data.pkl', pickle.dumps({'state_dict': {}, 'hyper_parameters': M()}, protocol=2))",
            marca, malo});
    base::RunOptions o;
    o.timeout_s = 120;
    const auto r = base::run({"/usr/bin/python3", CONV, malo, en("otros")}, o);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.err.find("clase no permitida en el punto de control: posix.system"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(marca));
}

// The published configuration on 70 s; the reference alone takes minutes of processor time, so it
// runs under the label "long" (BRISVANE_PRUEBAS_LARGAS=1).
TEST_F(BeatThis, PublishedConfigurationOnSeventySecondsMatchesTheReference) {
    if (!std::getenv("BRISVANE_PRUEBAS_LARGAS"))
        GTEST_SKIP() << "long test: set BRISVANE_PRUEBAS_LARGAS=1 (CTest label long)";
    if (!python_tiene("torch")) GTEST_SKIP() << "python3-torch is not installed";
    red_contra_referencia(dir_, "{}", 3500);
}

TEST(BeatThisPicos, MinimalPostProcessingTable) {
    struct Caso {
        const char* que;
        std::vector<std::pair<int, float>> beat, down;  // (frame, logit) over a floor of -5
        std::vector<double> beats, downbeats;
    };
    const std::vector<Caso> casos = {
        {"a plateau of two frames gives its middle, a 0.01-s multiple", {{10, 2}, {11, 2}}, {}, {0.21}, {}},
        {"a logit of exactly 0 is not kept", {{10, 0.0f}, {30, 0.5f}}, {}, {0.6}, {}},
        {"equal peaks 3 frames apart are both kept", {{10, 2}, {13, 2}}, {}, {0.2, 0.26}, {}},
        {"a smaller logit within 3 frames of a larger one is no peak", {{10, 2}, {13, 1}}, {}, {0.2}, {}},
        {"a downbeat moves to the nearer beat", {{10, 2}, {35, 2}}, {{31, 1}}, {0.2, 0.7}, {0.7}},
        {"two downbeats onto one beat give one", {{10, 2}, {50, 2}}, {{8, 1}, {13, 1}}, {0.2, 1.0}, {0.2}},
        {"no beats give two empty lists", {}, {{10, 3}}, {}, {}},
        {"a three-frame plateau merges as published: by the running mean", {{10, 2}, {11, 2}, {12, 2}}, {},
         {0.21, 0.24}, {}},
        {"peaks at both ends of the song", {{0, 1}, {99, 1}}, {{99, 1}}, {0.0, 1.98}, {1.98}},
    };
    for (const Caso& c : casos) {
        std::vector<float> b(100, -5.0f), d(100, -5.0f);
        for (auto [f, v] : c.beat) b[static_cast<size_t>(f)] = v;
        for (auto [f, v] : c.down) d[static_cast<size_t>(f)] = v;
        const auto [beats, downbeats] = ai::picos_beat_this(b, d);
        ASSERT_EQ(beats.size(), c.beats.size()) << c.que;
        for (size_t i = 0; i < beats.size(); ++i) EXPECT_NEAR(beats[i], c.beats[i], 1e-12) << c.que;
        ASSERT_EQ(downbeats.size(), c.downbeats.size()) << c.que;
        for (size_t i = 0; i < downbeats.size(); ++i) EXPECT_NEAR(downbeats[i], c.downbeats[i], 1e-12) << c.que;
    }
}

TEST_F(BeatThis, ConstructedWeightsFindTheClicksInProcessAndFallBackToTheProcessor) {
    escribir_modelo(dir_ / "modelos");
    EstadoModelo estado((dir_ / "modelos").string());
    std::vector<double> clicks, acentos;
    const std::vector<float> x = claqueta(70.0, clicks, acentos);

    // The graphics device cannot take the tracker: built again on the processor without a word.
    setenv("BRISVANE_DISPOSITIVO", "cuda", 1);
    const auto [beats, downbeats] = ai::tempo_ia(x, ai::BT_SR);
    comprobar_clicks(beats, downbeats, clicks, acentos);
    const auto cargado = ai::_MODELO.beat();
    ASSERT_TRUE(cargado);
    // A second call reuses the loaded tracker; another rate is resampled first.
    std::vector<float> x44;
    {
        std::vector<double> c2, a2;
        x44.assign(static_cast<size_t>(20.0 * 44100), 0.0f);
        const std::vector<float> corto = claqueta(20.0, c2, a2);
        for (size_t i = 0; i < x44.size(); ++i) x44[i] = corto[std::min(corto.size() - 1, i / 2)];
        const auto [b2, d2] = ai::tempo_ia(x44, 44100);
        comprobar_clicks(b2, d2, c2, a2);
    }
    EXPECT_EQ(ai::_MODELO.beat(), cargado);
    // Silence: no beat, no bar.
    const auto [b0, d0] = ai::tempo_ia(std::vector<float>(22050 * 3, 0.0f), ai::BT_SR);
    EXPECT_TRUE(b0.empty());
    EXPECT_TRUE(d0.empty());

    // From a file: the record, and no work file left in a folder made on the way.
    clicks.clear();
    acentos.clear();
    const std::string wav = wav_claqueta(en("clicks.wav"), 12.0, clicks, acentos);
    const base::json r = ai::tempo_ia_ruta(wav, en("trabajo/sub"));
    EXPECT_EQ(base::dumps(r).rfind("{\"beats\": [", 0), 0u);
    comprobar_clicks(r["beats"].get<std::vector<double>>(), r["downbeats"].get<std::vector<double>>(), clicks, acentos);
    EXPECT_TRUE(fs::is_empty(dir_ / "trabajo/sub"));
}

TEST_F(BeatThis, WithoutSoundOrWeightsTheRouteFailsAndLeavesNoWorkFile) {
    EstadoModelo estado((dir_ / "vacio").string());
    const std::string img = en("foto.png");
    ASSERT_TRUE(base::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=32x32:d=1",
                           "-frames:v", "1", img}).ok());
    try {
        ai::tempo_ia_ruta(img, en("t"));
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "el archivo no tiene audio");
    }
    EXPECT_TRUE(fs::is_directory(dir_ / "t"));
    EXPECT_TRUE(fs::is_empty(dir_ / "t"));
    std::vector<double> c, a;
    const std::string wav = wav_claqueta(en("c.wav"), 3.0, c, a);
    try {
        ai::tempo_ia_ruta(wav, en("t"));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("El módulo de IA está instalado, pero le falta el modelo de ritmo: ", 0), 0u)
            << e.what();
        EXPECT_NE(dynamic_cast<const ai::FaltaModelo*>(&e), nullptr);
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "t"));
    EXPECT_FALSE(ai::_MODELO.beat());
}

namespace {

// The real add-on package installed under a home folder of the test, from a loopback source.
struct ComplementoInstalado {
    using FuentePaquete = aitest::FuentePaquete;
    explicit ComplementoInstalado(const fs::path& home) {
        FuentePaquete fuente;
        const char* h = std::getenv("HOME");
        viejo = h ? h : "";
        setenv("HOME", home.c_str(), 1);
        ai::instalar();
        rutas = *ai::rutas();
        ai::Complemento c;
        c.rutas = []() -> std::optional<ai::RutasIA> {
            auto r = ai::rutas();
            if (!r) return std::nullopt;
            return ai::RutasIA{r->interprete.string(), r->codigo.string(), r->modelos.string()};
        };
        c.entorno = [](const std::string& modelos, const std::optional<ai::Entorno>&) {
            ai::Entorno out;
            for (const auto& [k, v] : ai::entorno(modelos)) out.push_back(k + "=" + v);
            return out;
        };
        ai::usar_complemento(c);
        ai::olvidar_disponibilidad();
    }
    ~ComplementoInstalado() {
        ai::usar_complemento({});
        ai::olvidar_disponibilidad();
        setenv("HOME", viejo.c_str(), 1);
    }
    std::string viejo;
    ai::Rutas rutas;
};

}  // namespace

TEST_F(BeatThis, TheInstalledWorkerFindsTheClicksAndTheTempoToolUsesItE2E) {
    ComplementoInstalado comp(dir_ / "casa");
    escribir_modelo(comp.rutas.modelos);
    std::vector<double> clicks, acentos;
    const std::string wav = wav_claqueta(en("Baile.wav"), 70.0, clicks, acentos);
    const std::string sha = base::run({"sha256sum", wav}).out;

    // The worker's own answer: one result line, no progress line.
    const std::string req = ai::peticion_ia("tempo", wav, en("tmp"), {}, 0, 0);
    base::RunOptions o;
    o.timeout_s = 300;
    o.env = ai::env_ia();
    const auto crudo = base::run({comp.rutas.interprete.string(), comp.rutas.codigo.string(), req}, o);
    ASSERT_TRUE(crudo.ok()) << crudo.err;
    // Before the result only the announcement of its work file (so a killed run leaves nothing).
    const size_t r_en = crudo.out.find("R {\"beats\": [");
    ASSERT_NE(r_en, std::string::npos) << crudo.out.substr(0, 200);
    EXPECT_EQ(crudo.out.rfind("F \"", 0), 0u) << crudo.out.substr(0, 200);
    EXPECT_NE(crudo.out.find("_tempo_ia.f32\"\n"), std::string::npos) << crudo.out.substr(0, 200);
    EXPECT_EQ(crudo.out.find('\n'), r_en - 1);
    EXPECT_EQ(crudo.out.find("\nP "), std::string::npos);
    EXPECT_EQ(crudo.out.find("P "), std::string::npos);

    // Through the tempo tool's AI detector.
    EXPECT_TRUE(music::ia_tempo_disponible());
    const auto [beats, downbeats] = music::detectar_ia(wav, en("tmp"));
    comprobar_clicks(beats, downbeats, clicks, acentos);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
    const base::json r = music::marcar_cancion(wav, en("Resultados"), "tiempos", "25", false);
    EXPECT_EQ(r["metodo"], "ia");
    EXPECT_EQ(r["tiempos"], clicks.size());
    EXPECT_EQ(r["compases"], acentos.size());
    EXPECT_EQ(r["bpm"], 120.0);
    EXPECT_FALSE(fs::exists(dir_ / "Resultados/.brisvane_tmp"));
    EXPECT_EQ(base::run({"sha256sum", wav}).out, sha);

    // A file without sound, through the worker.
    const std::string img = en("foto.png");
    ASSERT_TRUE(base::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=32x32:d=1",
                           "-frames:v", "1", img}).ok());
    try {
        music::detectar_ia(img, en("tmp"));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "la separación ha fallado: el archivo no tiene audio");
    }
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

    // An add-on without the tracker's weights: the classic detector.
    fs::remove(fs::path(comp.rutas.modelos) / ai::BT_PESOS);
    EXPECT_EQ(music::marcar_cancion(wav, en("Resultados"), "tiempos", "25", false)["metodo"], "basico");
}

// The converted published weights, when a developer has put them in the reference folder
// ("beat_this/"), on rendered material: a drum pattern at 96 BPM over a bass line. The beat
// F-measure (mir_eval, 70 ms window) must reach 0.9.
TEST_F(BeatThis, PublishedWeightsFindTheBeatsOfRenderedMusicE2E) {
    const char* env = std::getenv("BV_REFERENCE_DIR");
    const fs::path dir = fs::path(env && *env ? env : BV_REFERENCE_DIR) / "beat_this";
    if (!fs::exists(dir / ai::BT_PESOS))
        GTEST_SKIP() << "no converted \"final0\" weights in " << dir.string() << " (tools/convert_beat_this.py)";
    if (!python_tiene("mir_eval")) GTEST_SKIP() << "python3-mir-eval is not installed";
    EstadoModelo estado(dir.string());
    const double bpm = 96, periodo = 60.0 / bpm, seg = 40;
    std::vector<float> x(static_cast<size_t>(seg * ai::BT_SR));
    std::vector<double> ref;
    for (int k = 0; 0.5 + k * periodo < seg - 0.5; ++k) {
        const double t = 0.5 + k * periodo;
        ref.push_back(t);
        rafaga(x, t, k % 2 ? 180 : 60, 0.06, k % 2 ? 0.4f : 0.7f);  // kick on 1 and 3, snare-like on 2 and 4
        rafaga(x, t + periodo / 2, 6000, 0.01, 0.15f);             // off-beat hat
        rafaga(x, t, 110 * (1 + (k / 4) % 3), periodo * 0.9, 0.2f); // bass note per bar
    }
    const auto [beats, downbeats] = ai::tempo_ia(x, ai::BT_SR);
    auto texto = [](const std::vector<double>& v) {
        std::string s = "[";
        for (double t : v) s += std::to_string(t) + ",";
        return s + "0]";
    };
    python({"-c", "import sys, json, numpy as np, mir_eval\n"
                  "r = np.array(json.loads(sys.argv[1])[:-1]); e = np.array(json.loads(sys.argv[2])[:-1])\n"
                  "f = mir_eval.beat.f_measure(r, e)\nprint(f)\nsys.exit(0 if f >= 0.9 else 1)",
            texto(ref), texto(beats)});
}

// With the model runtime in this process (as inside the worker) the tempo tool runs the tracker here:
// available only when its weights are in the model folder, and its decode leaves nothing behind.
TEST_F(BeatThis, WithTheRuntimeHereTheTempoToolRunsTheTrackerInProcess) {
    struct Local {
        Local() { ai::set_ia_local(true); }
        ~Local() { ai::set_ia_local(false); }
    } local;
    music::usar_tracker_ia(nullptr);
    EstadoModelo estado((dir_ / "modelos").string());
    EXPECT_FALSE(music::ia_tempo_disponible());
    escribir_modelo(dir_ / "modelos");
    EXPECT_TRUE(music::ia_tempo_disponible());
    std::vector<double> clicks, acentos;
    const std::string wav = wav_claqueta(en("c.wav"), 12.0, clicks, acentos);
    fs::create_directories(dir_ / "tmp");
    const auto [beats, downbeats] = music::detectar_ia(wav, en("tmp"));
    comprobar_clicks(beats, downbeats, clicks, acentos);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}
