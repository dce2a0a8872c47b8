// HTDemucs on the engine against the PyTorch reference written from the published architecture,
// Demucs's apply_model (segments, triangular weights, shifts), settings and model files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ai/htdemucs.h"
#include "ai/motor.h"
#include "ai_support.h"

namespace fs = std::filesystem;
using ai::Tensor;

namespace {

bool torch_available() { return std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") == 0; }

struct Carpeta {
    fs::path dir;
    explicit Carpeta(const std::string& nombre)
        : dir(fs::temp_directory_path() / ("bv_htd_" + nombre + "_" + std::to_string(getpid()))) {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Carpeta() { fs::remove_all(dir); }
};

// A small network with every kind of layer: group norms from the second layer, DConv in both
// directions, the bottom projections and three transformer layers (self, cross, self).
ai::ConfigHTDemucs pequena() {
    ai::ConfigHTDemucs c;
    c.channels = 4;
    c.nfft = 512;
    c.depth = 2;
    c.norm_starts = 1;
    c.norm_groups = 2;
    c.dconv_mode = 3;
    c.dconv_comp = 2;
    c.bottom_channels = 16;
    c.t_layers = 3;
    c.t_heads = 2;
    c.segment_length = 8000;
    return c;
}

void escribir_pesos(const fs::path& path, const ai::Pesos& p) {
    std::vector<std::pair<std::string, Tensor>> ts;
    for (const auto& [n, a] : p) ts.emplace_back(n, ai::a_tensor(a));
    aitest::write_tensors(path, ts);
}

void escribir_texto(const fs::path& path, const std::string& s) { std::ofstream(path, std::ios::binary) << s; }

// The reference's apply_model on the same weights, input and shift offsets.
Tensor referencia(const fs::path& dir, const ai::ConfigHTDemucs& c, const ai::Pesos& p, const Tensor& mix,
                  const std::vector<int64_t>& desp, bool split, double overlap = 0.25) {
    escribir_texto(dir / "cfg.json", ai::config_a_json(c).dump());
    escribir_pesos(dir / "w.safetensors", p);
    nlohmann::ordered_json meta = {{"desplazamientos", nlohmann::json(desp).dump()},
                                   {"split", split ? "true" : "false"},
                                   {"overlap", nlohmann::json(overlap).dump()}};
    aitest::write_tensors(dir / "in.safetensors", {{"mix", mix}}, meta);
    const std::string cmd = "BV_TORCH_HILOS=2 /usr/bin/python3 '" BV_SOURCE_DIR "/tests/ai/htdemucs_ref.py' aplicar '" +
                            (dir / "cfg.json").string() + "' '" + (dir / "w.safetensors").string() + "' '" +
                            (dir / "in.safetensors").string() + "' '" + (dir / "out.safetensors").string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("falló la referencia: " + cmd);
    const ai::Pesos r = ai::_safetensors((dir / "out.safetensors").string());
    return ai::a_tensor(r.at(0).second);
}

// max |a - b| / max |b|
double error_relativo(const Tensor& a, const Tensor& b) {
    double pico = 0, err = 0;
    for (size_t i = 0; i < b.data.size(); ++i) {
        pico = std::max(pico, static_cast<double>(std::abs(b.data[i])));
        err = std::max(err, static_cast<double>(std::abs(a.data[i] - b.data[i])));
    }
    return err / pico;
}

// Stereo music-like test signal: two tones, a sweep and seeded noise.
Tensor senal(int64_t n, uint32_t seed) {
    Tensor x = aitest::seeded({1, 2, n}, seed, 0.05f);
    for (int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 44100.0;
        x.data[i] += static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * (300 + 400 * t) * t));
        x.data[n + i] += static_cast<float>(0.25 * std::sin(2 * M_PI * 330 * t));
    }
    return x;
}

}  // namespace

TEST(HTDemucsTorchE2E, SmallNetworkMatchesTheReferenceThroughSegmentsAndShifts) {
    if (!torch_available()) GTEST_SKIP() << "python3-torch is not installed";
    Carpeta d("small");
    ai::fijar_hilos(2);
    const ai::ConfigHTDemucs c = pequena();
    const ai::Pesos p = ai::pesos_aleatorios(c, 7);
    ai::HTDemucs m(c, p);
    struct Caso {
        const char* nombre;
        int64_t n;
        std::vector<int64_t> desp;
        bool split;
        double overlap;
    };
    // Many segments with two shifts; the last segment shorter than the others; one segment padded
    // from its neighbours' context; a short signal in one padded pass.
    const std::vector<Caso> casos = {{"two shifts, split", 30000, {0, 22050}, true, 0.25},
                                     {"one shift, split, overlap 0.5", 20011, {1234}, true, 0.5},
                                     {"no shift, split", 17000, {}, true, 0.25},
                                     {"no shift, one pass", 5000, {}, false, 0.25}};
    for (const auto& k : casos) {
        SCOPED_TRACE(k.nombre);
        const Tensor mix = senal(k.n, 11);
        const Tensor want = referencia(d.dir, c, p, mix, k.desp, k.split, k.overlap);
        const Tensor got = m.aplicar(mix, k.desp, k.overlap, k.split);
        ASSERT_EQ(got.shape, (std::vector<int64_t>{1, 4, 2, k.n}));
        ASSERT_EQ(want.shape, got.shape);
        EXPECT_LE(error_relativo(got, want), 1e-4);
    }
}

// The published vocals configuration on 3 s of stereo: one segment of 343980 samples, with split and
// one shift as the separation uses it.
TEST(HTDemucsTorchE2E, VocalsConfigurationMatchesTheReferenceWithSplitAndShift) {
    if (!torch_available()) GTEST_SKIP() << "python3-torch is not installed";
    Carpeta d("full");
    ai::fijar_hilos(2);
    const ai::ConfigHTDemucs c = ai::config_voces();
    const ai::Pesos p = ai::pesos_aleatorios(c, 3);
    ai::HTDemucs m(c, p);
    const int64_t n = 3 * 44100;
    const Tensor mix = senal(n, 5);
    const auto desp = ai::desplazamientos(1, 22050, 0);
    const Tensor want = referencia(d.dir, c, p, mix, desp, true);
    const Tensor got = m.aplicar(mix, desp, 0.25, true);
    ASSERT_EQ(got.shape, (std::vector<int64_t>{1, 4, 2, n}));
    EXPECT_LE(error_relativo(got, want), 1e-3);
}

// The same on 10 s (two segments); run with the label "long".
TEST(HTDemucsLargaTorchE2E, VocalsConfigurationOnTenSecondsMatchesTheReference) {
    if (!std::getenv("BRISVANE_PRUEBAS_LARGAS")) GTEST_SKIP() << "long test: set BRISVANE_PRUEBAS_LARGAS=1";
    if (!torch_available()) GTEST_SKIP() << "python3-torch is not installed";
    Carpeta d("long");
    ai::fijar_hilos(2);
    const ai::ConfigHTDemucs c = ai::config_voces();
    const ai::Pesos p = ai::pesos_aleatorios(c, 4);
    ai::HTDemucs m(c, p);
    const int64_t n = 10 * 44100;
    const Tensor mix = senal(n, 6);
    const auto desp = ai::desplazamientos(1, 22050, 0);
    const Tensor want = referencia(d.dir, c, p, mix, desp, true);
    const Tensor got = m.aplicar(mix, desp, 0.25, true);
    EXPECT_LE(error_relativo(got, want), 1e-3);
}

TEST(HTDemucs, ApplyModelRepeatsAndRefusesOtherDevices) {
    ai::fijar_hilos(2);
    ai::ConfigHTDemucs c = pequena();
    ai::HTDemucs m(c, ai::pesos_aleatorios(c, 1));
    const Tensor mix = senal(12000, 2);
    const Tensor a = m.apply_model(mix, 1, 0.25, true, "cpu");
    const Tensor b = m.apply_model(mix, 1, 0.25, true, "cpu");
    EXPECT_EQ(a.data, b.data);
    // The offset drawn is the one the explicit form takes.
    const Tensor e = m.aplicar(mix, ai::desplazamientos(1, 22050, m.semilla), 0.25, true);
    EXPECT_EQ(a.data, e.data);
    for (const auto& off : ai::desplazamientos(50, 22050, 9)) {
        EXPECT_GE(off, 0);
        EXPECT_LE(off, 22050);
    }
    EXPECT_THROW(m.apply_model(mix, 0, 0.25, true, "cuda"), std::runtime_error);
    EXPECT_THROW(m.to("mps"), std::runtime_error);
    EXPECT_NO_THROW(m.to("cpu"));
    // Without split a signal longer than the training segment is refused, as Demucs does.
    EXPECT_THROW(m.aplicar(senal(9000, 3), {}, 0.25, false), std::invalid_argument);
}

TEST(HTDemucs, VocalsSettingsAndStrictLoading) {
    const ai::ConfigHTDemucs v = ai::config_voces();
    EXPECT_EQ(v.segment_length, 343980);
    EXPECT_EQ(static_cast<int64_t>(0.75 * static_cast<double>(v.segment_length)), 257985);
    EXPECT_EQ(v.sources, (std::vector<std::string>{"drums", "bass", "other", "vocals"}));
    // About 42 million values, as the published network.
    const auto lista = ai::parametros_htdemucs(v);
    int64_t valores = 0;
    for (const auto& [n, f] : lista) valores += ai::element_count(f);
    EXPECT_GT(valores, 40000000);
    EXPECT_LT(valores, 44000000);
    // Read back from its JSON record.
    const ai::ConfigHTDemucs r = ai::config_de_json(ai::config_a_json(v));
    EXPECT_EQ(ai::parametros_htdemucs(r), lista);
    for (const char* clave : {"wiener_iters", "t_sparse_self_attn", "multi_freqs", "t_emb"}) {
        base::json j = ai::config_a_json(v);
        j[clave] = std::string(clave) == "wiener_iters" ? base::json(1)
                   : std::string(clave) == "multi_freqs" ? base::json::array({0.5})
                   : std::string(clave) == "t_emb"       ? base::json("cape")
                                                         : base::json(true);
        EXPECT_THROW(ai::config_de_json(j), std::runtime_error) << clave;
    }

    const ai::ConfigHTDemucs c = pequena();
    ai::Pesos p = ai::pesos_aleatorios(c, 1);
    {
        ai::Pesos falta(p.begin() + 1, p.end());
        EXPECT_THROW(ai::HTDemucs(c, falta), std::out_of_range);
    }
    {
        ai::Pesos sobra = p;
        sobra.push_back(sobra.front());
        sobra.back().first = "encoder.9.conv.weight";
        EXPECT_THROW(ai::HTDemucs(c, sobra), std::runtime_error);
    }
    {
        ai::Pesos forma = p;
        forma[3].second.shape.push_back(1);
        EXPECT_THROW(ai::HTDemucs(c, forma), std::runtime_error);
    }
}

TEST(HTDemucs, GetModelReadsTheCacheFiles) {
    Carpeta d("files");
    const ai::ConfigHTDemucs c = pequena();
    escribir_texto(d.dir / "pequeno.json", ai::config_a_json(c).dump());
    escribir_pesos(d.dir / "pequeno.safetensors", ai::pesos_aleatorios(c, 2));
    auto m = ai::get_model("pequeno", d.dir);
    EXPECT_EQ(m->config().segment_length, 8000);
    EXPECT_EQ(m->sources().size(), 4u);
    try {
        ai::get_model("04573f0d", d.dir);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no se encuentra el modelo de separación «04573f0d»");
    }
    fs::remove(d.dir / "pequeno.safetensors");
    EXPECT_THROW(ai::get_model("pequeno", d.dir), std::runtime_error);
    EXPECT_THROW(ai::get_model("../pequeno", d.dir), std::runtime_error);
}
