// HTDemucs on the engine against the PyTorch reference written from the published architecture,
// Demucs's apply_model (segments, triangular weights, shifts), settings and model files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "ai/htdemucs.h"
#include "ai/motor.h"
#include "ai_support.h"
#include "entorno_prueba.h"

namespace fs = std::filesystem;
using ai::Tensor;

namespace {

using aitest::Carpeta;
using aitest::torch_available;

// Training segments of 8000 samples keep the network quick to run, and the signal lengths in these
// tests are chosen around that number.
ai::ConfigHTDemucs pequena() { return aitest::htdemucs_pequena(8000); }

void escribir_texto(const fs::path& path, const std::string& s) { std::ofstream(path, std::ios::binary) << s; }

struct CasoRef {
    Tensor mix;
    // One offset in samples for each shifted pass; an empty list means no shift.
    std::vector<int64_t> desp;
    bool split = true;
    double overlap = 0.25;
};

// The reference's apply_model on the same weights, inputs and shift offsets (one interpreter run).
std::vector<Tensor> referencia(const fs::path& dir, const ai::ConfigHTDemucs& c, const ai::Pesos& p,
                               const std::vector<CasoRef>& casos) {
    // Settings and weights go through files so that the reference runs with exactly the values the
    // engine was given.
    escribir_texto(dir / "cfg.json", ai::config_a_json(c).dump());
    aitest::write_tensors(dir / "w.safetensors", aitest::tensores(p));
    std::string cmd = "BV_TORCH_HILOS=2 /usr/bin/python3 '" BV_SOURCE_DIR "/tests/ai/htdemucs_ref.py' aplicar '" +
                      (dir / "cfg.json").string() + "' '" + (dir / "w.safetensors").string() + "'";
    for (size_t i = 0; i < casos.size(); ++i) {
        const auto& k = casos[i];
        // Safetensors metadata holds only strings, so every setting travels as text: the offsets
        // {0, 22050} become "[0,22050]" and the overlap 0.25 becomes "0.25".
        nlohmann::ordered_json meta = {{"desplazamientos", nlohmann::json(k.desp).dump()},
                                       {"split", k.split ? "true" : "false"},
                                       {"overlap", nlohmann::json(k.overlap).dump()}};
        const fs::path in = dir / ("in" + std::to_string(i) + ".safetensors");
        aitest::write_tensors(in.string(), {{"mix", k.mix}}, meta);
        cmd += " '" + in.string() + "' '" + (dir / ("out" + std::to_string(i) + ".safetensors")).string() + "'";
    }
    // The callers have already checked that PyTorch is there, so a failed run is an error and not
    // a reason to skip. The message carries the command so that it can be repeated by hand.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("falló la referencia: " + cmd);
    std::vector<Tensor> out;
    for (size_t i = 0; i < casos.size(); ++i) {
        const ai::Pesos r = ai::_safetensors((dir / ("out" + std::to_string(i) + ".safetensors")).string());
        out.push_back(ai::a_tensor(r.at(0).second));
    }
    return out;
}

// max |a - b| / max |b|
double error_relativo(const Tensor& a, const Tensor& b) {
    // The worst sample decides, not the average, so one bad segment joint is enough to fail. With
    // a peak of 0.5 and a largest gap of 0.00004 the result is 0.00008, inside a bound of 1e-4.
    // The loop runs over b, so a must hold at least as many values. An all-zero b gives infinity
    // or NaN, which no upper bound accepts.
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
        // The phase (300 + 400t)t makes the sweep's frequency 300 + 800t, so it starts at 300 Hz
        // and reaches 1100 Hz after one second.
        x.data[i] += static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * (300 + 400 * t) * t));
        // The channels lie one after the other, n samples each, so n + i is the second channel.
        // Its different tone makes swapped channels show up as an error.
        x.data[n + i] += static_cast<float>(0.25 * std::sin(2 * M_PI * 330 * t));
    }
    return x;
}

}  // namespace

TEST(HTDemucsTorchE2E, SmallNetworkMatchesTheReferenceThroughSegmentsAndShifts) {
    if (!torch_available()) GTEST_SKIP() << "python3-torch is not installed";
    Carpeta d("bv_htd_small");
    ai::fijar_hilos(2);
    const ai::ConfigHTDemucs c = pequena();
    // Random weights are enough because the test compares arithmetic, not how well voices are
    // separated. The fixed seed repeats the same network on each run.
    const ai::Pesos p = ai::pesos_aleatorios(c, 7);
    ai::HTDemucs m(c, p);
    // Many segments with two shifts; the last segment shorter than the others; one segment padded
    // from its neighbours' context; a short signal in one padded pass.
    const std::vector<std::string> nombres = {"two shifts, split", "one shift, split, overlap 0.5", "no shift, split",
                                              "no shift, one pass"};
    // With segments of 8000 and an overlap of 0.25 a new segment starts every 6000 samples; with
    // 0.5, every 4000. The unshifted 17000 samples thus start segments at 0, 6000 and 12000, the
    // last with only 5000 left. The offsets 0 and 22050 are the two ends of the allowed range, and
    // 5000 samples fit in one pass without splitting.
    const std::vector<CasoRef> casos = {{senal(30000, 11), {0, 22050}, true, 0.25},
                                        {senal(20011, 12), {1234}, true, 0.5},
                                        {senal(17000, 13), {}, true, 0.25},
                                        {senal(5000, 14), {}, false, 0.25}};
    const std::vector<Tensor> want = referencia(d.dir, c, p, casos);
    for (size_t i = 0; i < casos.size(); ++i) {
        SCOPED_TRACE(nombres[i]);
        const auto& k = casos[i];
        // The offsets are passed explicitly, since a random draw on each side would shift the two
        // signals differently.
        const Tensor got = m.aplicar(k.mix, k.desp, k.overlap, k.split);
        // One batch, four sources, two channels and the input's length. The shapes are asserted
        // first because error_relativo compares values by position alone.
        ASSERT_EQ(got.shape, (std::vector<int64_t>{1, 4, 2, k.mix.shape[2]}));
        ASSERT_EQ(want[i].shape, got.shape);
        EXPECT_LE(error_relativo(got, want[i]), 1e-4);
    }
}

// The published vocals network at full width; the training segment shortened to 1 s so that 2 s of
// stereo with one shift make three segments (the segment length is a setting, not a layer).
TEST(HTDemucsTorchE2E, VocalsNetworkMatchesTheReferenceWithSplitAndShift) {
    if (!torch_available()) GTEST_SKIP() << "python3-torch is not installed";
    Carpeta d("bv_htd_full");
    ai::fijar_hilos(2);
    ai::ConfigHTDemucs c = ai::config_voces();
    c.segment_length = 44100;
    const ai::Pesos p = ai::pesos_aleatorios(c, 3);
    ai::HTDemucs m(c, p);
    const int64_t n = 2 * 44100;
    // Split and overlap are left at CasoRef's defaults, true and 0.25, and must agree with the
    // arguments given to aplicar below.
    const CasoRef k{senal(n, 5), ai::desplazamientos(1, 22050, 0)};
    const Tensor want = referencia(d.dir, c, p, {k}).at(0);
    const Tensor got = m.aplicar(k.mix, k.desp, 0.25, true);
    ASSERT_EQ(got.shape, (std::vector<int64_t>{1, 4, 2, n}));
    EXPECT_LE(error_relativo(got, want), 1e-3);
}

// At the vocals configuration itself (segments of 343980 samples) on 3 s and on 10 s of stereo;
// run with the label "long".
TEST(HTDemucsLargaTorchE2E, VocalsConfigurationMatchesTheReference) {
    // Checked before PyTorch, so an ordinary run does not even start Python for this test.
    if (!std::getenv("BRISVANE_PRUEBAS_LARGAS")) GTEST_SKIP() << "long test: set BRISVANE_PRUEBAS_LARGAS=1";
    if (!torch_available()) GTEST_SKIP() << "python3-torch is not installed";
    Carpeta d("bv_htd_long");
    ai::fijar_hilos(2);
    const ai::ConfigHTDemucs c = ai::config_voces();
    const ai::Pesos p = ai::pesos_aleatorios(c, 4);
    ai::HTDemucs m(c, p);
    // 3 s are 132300 samples, less than one segment of 343980, so they are padded; 10 s are
    // 441000, more than one segment, so the joining of segments is tested as well.
    const std::vector<CasoRef> casos = {{senal(3 * 44100, 6), ai::desplazamientos(1, 22050, 0)},
                                        {senal(10 * 44100, 7), ai::desplazamientos(1, 22050, 1)}};
    const std::vector<Tensor> want = referencia(d.dir, c, p, casos);
    for (size_t i = 0; i < casos.size(); ++i) {
        const Tensor got = m.aplicar(casos[i].mix, casos[i].desp, 0.25, true);
        ASSERT_EQ(want[i].shape, got.shape);
        EXPECT_LE(error_relativo(got, want[i]), 1e-3) << casos[i].mix.shape[2] << " samples";
    }
}

TEST(HTDemucs, ApplyModelRepeatsAndRefusesOtherDevices) {
    ai::fijar_hilos(2);
    ai::ConfigHTDemucs c = pequena();
    ai::HTDemucs m(c, ai::pesos_aleatorios(c, 1));
    const Tensor mix = senal(12000, 2);
    const Tensor a = m.apply_model(mix, 1, 0.25, true, "cpu");
    const Tensor b = m.apply_model(mix, 1, 0.25, true, "cpu");
    // The values must be identical, not just close: drawing the offset may not advance the model's
    // seed from one call to the next.
    EXPECT_EQ(a.data, b.data);
    // The offset drawn is the one the explicit form takes.
    const Tensor e = m.aplicar(mix, ai::desplazamientos(1, 22050, m.semilla), 0.25, true);
    EXPECT_EQ(a.data, e.data);
    // Both ends of the range are allowed. 22050 samples are half a second at 44100 Hz.
    for (const auto& off : ai::desplazamientos(50, 22050, 9)) {
        EXPECT_GE(off, 0);
        EXPECT_LE(off, 22050);
    }
    // A device other than the CPU is refused with an error, not quietly replaced by the CPU.
    EXPECT_THROW(m.apply_model(mix, 0, 0.25, true, "cuda"), std::runtime_error);
    EXPECT_THROW(m.to("mps"), std::runtime_error);
    EXPECT_NO_THROW(m.to("cpu"));
    // Without split a signal longer than the training segment is refused, as Demucs does.
    EXPECT_THROW(m.aplicar(senal(9000, 3), {}, 0.25, false), std::invalid_argument);
}

TEST(HTDemucs, VocalsSettingsAndStrictLoading) {
    const ai::ConfigHTDemucs v = ai::config_voces();
    // 7.8 s at 44100 Hz. With the overlap of 0.25, segments start every 257985 samples, as the
    // next check works out.
    EXPECT_EQ(v.segment_length, 343980);
    EXPECT_EQ(static_cast<int64_t>(0.75 * static_cast<double>(v.segment_length)), 257985);
    // The order matters as much as the names, because the second dimension of Demucs's output
    // follows it: index 3 is the vocals.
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
        // A fresh copy for each turn, so that each refusal is due to one key alone. The value has
        // the type that key takes (1, [0.5], "cape" or true) and asks for a variant which loading
        // must refuse instead of ignoring.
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
        // Without its first array the list no longer covers all the network's parameters; a
        // missing one is reported as out_of_range, while surplus or misshapen ones give
        // runtime_error.
        ai::Pesos falta(p.begin() + 1, p.end());
        EXPECT_THROW(ai::HTDemucs(c, falta), std::out_of_range);
    }
    {
        ai::Pesos sobra = p;
        sobra.push_back(sobra.front());
        // Renamed so that the surplus entry is an unknown name and not a repeated one.
        sobra.back().first = "encoder.9.conv.weight";
        EXPECT_THROW(ai::HTDemucs(c, sobra), std::runtime_error);
    }
    {
        ai::Pesos forma = p;
        // An extra dimension of 1 leaves the number of values unchanged, so only a comparison of
        // shapes can notice it.
        forma[3].second.shape.push_back(1);
        EXPECT_THROW(ai::HTDemucs(c, forma), std::runtime_error);
    }
}

TEST(HTDemucs, GetModelReadsTheCacheFiles) {
    Carpeta d("bv_htd_files");
    const ai::ConfigHTDemucs c = pequena();
    aitest::poner_htdemucs(d.dir, "pequeno", c, 2);
    auto m = ai::get_model("pequeno", d.dir);
    EXPECT_EQ(m->config().segment_length, 8000);
    EXPECT_EQ(m->sources().size(), 4u);
    try {
        ai::get_model("04573f0d", d.dir);
        FAIL();
    } catch (const std::runtime_error& e) {
        // The message names the model that was asked for, and the whole sentence is pinned.
        EXPECT_STREQ(e.what(), "no se encuentra el modelo de separación «04573f0d»");
    }
    // With the weights gone, what remains of the model in the folder must not be enough to load
    // it.
    fs::remove(d.dir / "pequeno.safetensors");
    EXPECT_THROW(ai::get_model("pequeno", d.dir), std::runtime_error);
    EXPECT_THROW(ai::get_model("../pequeno", d.dir), std::runtime_error);
}

TEST(ConvertidorDemucsTorchE2E, APackageBecomesTheModelFiles) {
    if (!torch_available()) GTEST_SKIP() << "python3-torch is not installed";
    Carpeta d("bv_htd_convert");
    const ai::ConfigHTDemucs c = pequena();
    escribir_texto(d.dir / "cfg.json", ai::config_a_json(c).dump());
    const std::string py = "/usr/bin/python3 '" BV_SOURCE_DIR;
    // The reference script writes the same weights twice, as a Demucs package and as plain
    // safetensors, which gives the converted file something to be compared with. The asserts on
    // each command stop the test early, since every later step reads files made by the one before.
    const std::string crear = py + "/tests/ai/htdemucs_ref.py' paquete '" + (d.dir / "cfg.json").string() + "' 3 '" +
                              (d.dir / "04573f0d-e25f4017.th").string() + "' '" + (d.dir / "ref.safetensors").string() + "'";
    ASSERT_EQ(std::system(crear.c_str()), 0) << crear;
    const std::string convertir = py + "/tools/convert_demucs.py' '" + (d.dir / "04573f0d-e25f4017.th").string() + "' '" +
                                  (d.dir / "demucs").string() + "' >/dev/null";
    ASSERT_EQ(std::system(convertir.c_str()), 0) << convertir;
    // The converted file must stand under its final name alone, which drops the part of the
    // package name after the dash.
    EXPECT_FALSE(fs::exists(d.dir / "demucs" / "04573f0d.safetensors.parcial"));
    auto m = ai::get_model("04573f0d", d.dir / "demucs");  // strict: every name and shape
    EXPECT_EQ(m->config().segment_length, 8000);
    EXPECT_EQ(ai::parametros_htdemucs(m->config()), ai::parametros_htdemucs(c));
    const ai::Pesos a = ai::_safetensors((d.dir / "demucs" / "04573f0d.safetensors").string());
    const ai::Pesos b = ai::_safetensors((d.dir / "ref.safetensors").string());
    ASSERT_EQ(a.size(), b.size());
    // Matched by name because the two files may list their arrays in different orders. The
    // pointers refer into b, which must stay unchanged while the map is in use.
    std::map<std::string, const ai::Arreglo*> porn;
    for (const auto& [n, x] : b) porn[n] = &x;
    for (const auto& [n, x] : a) {
        ASSERT_TRUE(porn.count(n)) << n;
        EXPECT_EQ(x.tipo, ai::TipoDato::F32);
        EXPECT_EQ(x.shape, porn[n]->shape) << n;
        // Exact equality, because conversion only moves the values into another container and may
        // not round them.
        EXPECT_EQ(x.f32, porn[n]->f32) << n;
    }

    // A package whose class reference would run a command is read without running it.
    const fs::path marca = d.dir / "ejecutado";
    // Pickle calls whatever __reduce__ returns when an object is loaded in the ordinary way, here
    // a touch of `marca`. Saving only records the call, so the file's absence after the conversion
    // shows that it was not made.
    const std::string malo = "/usr/bin/python3 -c 'import torch, os\nclass M:\n    def __reduce__(self):\n        return (os.system, (\"touch " +
                             marca.string() + "\",))\ntorch.save({\"klass\": M(), \"args\": [], \"kwargs\": {\"sources\": [\"vocals\"]}, \"state\": {}}, \"" +
                             (d.dir / "malo.th").string() + "\")'";
    ASSERT_EQ(std::system(malo.c_str()), 0) << malo;
    const std::string leer = py + "/tools/convert_demucs.py' '" + (d.dir / "malo.th").string() + "' '" +
                             (d.dir / "malo").string() + "' >/dev/null";
    EXPECT_EQ(std::system(leer.c_str()), 0);
    EXPECT_FALSE(fs::exists(marca));
}
