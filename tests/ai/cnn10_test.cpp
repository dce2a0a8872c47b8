// CNN10 on the engine against the PyTorch reference of the published architecture; the renaming table
// and strict loading; the weights fetched once into the model cache through ".parcial".
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ai/cnn10.h"
#include "ai/motor.h"
#include "audio/cancel.h"
#include "base/threads.h"
#include "ai_support.h"
#include "entorno_prueba.h"
#include "support/fake_http.h"

namespace fs = std::filesystem;
using ai::Tensor;

namespace {

using aitest::Carpeta;
using aitest::torch_available;

// Names as the published file has them: the front end's three entries under their original names.
std::vector<std::pair<std::string, Tensor>> como_archivo(const ai::Pesos& p, const std::string& prefijo) {
    // Only the three front-end entries change their base name. The prefix then goes in front of
    // every name, so "melW" with "backbone." becomes "backbone.logmel_extractor.melW".
    auto ts = aitest::tensores(p);
    for (auto& [n, t] : ts) {
        if (n == "melW") n = "logmel_extractor.melW";
        else if (n == "cr") n = "spectrogram_extractor.stft.conv_real.weight";
        else if (n == "ci") n = "spectrogram_extractor.stft.conv_imag.weight";
        n = prefijo + n;
    }
    return ts;
}

// Three windows of 2 s at 32000 Hz: a 1 kHz tone, seeded noise, silence.
Tensor ventanas() {
    // One window per row. The third row is never written below and counts as silence, which rests
    // on the tensor starting out as zeros.
    Tensor x({3, 64000});
    const Tensor ruido = aitest::seeded({64000}, 3, 0.1f);
    for (int64_t i = 0; i < 64000; ++i) {
        // At 1000 Hz and 32000 samples per second a period is exactly 32 samples, so the window
        // holds 2000 whole periods with amplitude 0.5.
        x.data[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / 32000.0));
        x.data[64000 + i] = ruido.data[i];
    }
    return x;
}

// The cast rounds to half precision and memcpy takes the bits unchanged, so 1.0f gives 0x3C00. A
// plain cast to uint16_t would convert the value instead of its bit pattern.
uint16_t a_half(float f) {
    _Float16 h = static_cast<_Float16>(f);
    uint16_t b;
    std::memcpy(&b, &h, 2);
    return b;
}

// The weights as F16 with the header padded by spaces to exactly `bytes` bytes in all.
void escribir_f16_de_tamano(const fs::path& path, const ai::Pesos& p, uint64_t bytes) {
    // The file is first written normally, then read back and rebuilt with a longer header. Tensor
    // offsets in safetensors count from the end of the header, so padding moves the data without
    // making any offset wrong.
    std::vector<aitest::Entry> es;
    uint64_t datos = 0;
    for (const auto& [n, a] : p) {
        std::string b(a.f32.size() * 2, '\0');
        for (size_t i = 0; i < a.f32.size(); ++i) {
            const uint16_t h = a_half(a.f32[i]);
            std::memcpy(&b[2 * i], &h, 2);
        }
        datos += b.size();
        es.push_back({n, "F16", a.shape, std::move(b)});
    }
    aitest::write_safetensors(path.string(), es);
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    uint64_t h = 0;
    // The first eight bytes are the header length, lowest byte first: 0x10, 0x02 and six zeros
    // give 528. The step through unsigned char keeps a byte of 0x80 or more from being
    // sign-extended into the higher bits.
    for (int b = 0; b < 8; ++b) h |= static_cast<uint64_t>(static_cast<unsigned char>(s[b])) << (8 * b);
    // The subtraction is unsigned, so `bytes` must be at least the size of the unpadded file. A
    // smaller target would wrap round to a huge count.
    const uint64_t falta = bytes - s.size();
    std::string nuevo = s.substr(8, h) + std::string(falta, ' ');
    const uint64_t nh = nuevo.size();
    std::string out(8, '\0');
    // The length field has to count the added spaces as well, or a reader would take them for
    // tensor data.
    for (int b = 0; b < 8; ++b) out[b] = static_cast<char>((nh >> (8 * b)) & 0xff);
    out += nuevo;
    out += s.substr(8 + h);
    // The temporary stream is flushed and closed at the end of this statement, so callers can
    // check the file size straight away.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

}  // namespace

// Both sides read the same random weights and the same three windows from files. Three stages are
// compared, so a mismatch shows whether it arises in the log-mel front end, the feature map or the
// class scores.
TEST(Cnn10TorchE2E, MatchesTheReferenceOnTwoHundredAndOneFrames) {
    if (!torch_available()) GTEST_SKIP() << "python3-torch is not installed";
    Carpeta d("bv_cnn10_torch");
    ai::fijar_hilos(2);
    const ai::Pesos p = ai::pesos_aleatorios_cnn10(5);
    aitest::write_tensors((d.dir / "w.safetensors").string(), aitest::tensores(p));
    const Tensor x = ventanas();
    aitest::write_tensors((d.dir / "in.safetensors").string(), {{"wav", x}});
    const std::string cmd = "BV_TORCH_HILOS=2 /usr/bin/python3 '" BV_SOURCE_DIR "/tests/ai/cnn10_ref.py' aplicar '" +
                            (d.dir / "w.safetensors").string() + "' '" + (d.dir / "in.safetensors").string() + "' '" +
                            (d.dir / "out.safetensors").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const ai::Pesos ref = ai::_safetensors((d.dir / "out.safetensors").string());
    std::map<std::string, Tensor> want;
    for (const auto& [n, a] : ref) want[n] = ai::a_tensor(a);

    ai::Cnn10 red(p);
    const Tensor lm = red.logmel(x), mp = red.mapa(x), y = red.forward(x);
    ASSERT_EQ(lm.shape, (std::vector<int64_t>{3, 201, 64}));
    // Halving four times and rounding down gives these sizes: 201, 100, 50, 25, 12 frames and 64,
    // 32, 16, 8, 4 bands.
    ASSERT_EQ(mp.shape, (std::vector<int64_t>{3, 512, 12, 4}));
    ASSERT_EQ(y.shape, (std::vector<int64_t>{3, 527}));
    // The first pair is spelled out because the element type of the list is deduced from it; the
    // other two braces convert to that type. Pointers avoid copying the tensors.
    for (const auto& [nombre, got] : {std::pair<std::string, const Tensor*>{"logmel", &lm}, {"mapa", &mp}, {"y", &y}}) {
        SCOPED_TRACE(nombre);
        const Tensor& w = want.at(nombre);
        ASSERT_EQ(w.shape, got->shape);
        float pico = 0, err = 0;
        for (size_t i = 0; i < w.data.size(); ++i) {
            pico = std::max(pico, std::abs(w.data[i]));
            err = std::max(err, std::abs(w.data[i] - got->data[i]));
        }
        // The tolerance scales with the peak but never drops below 1e-5. Silence at -100 dB puts
        // the log-mel peak near 100 or above, which allows about 1e-3, while scores up to 1 get
        // 1e-5.
        EXPECT_LE(err, 1e-5f * std::max(pico, 1.0f)) << "peak " << pico;
    }
    // Silence sits on the floor of -100 dB in every mel band.
    for (int64_t i = 2 * 201 * 64; i < 3 * 201 * 64; ++i) ASSERT_EQ(lm.data[i], -100.0f);
    // A NaN fails both comparisons, so this loop also rejects scores that are not numbers.
    for (float v : y.data) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }
}

TEST(Cnn10, RenamingTableAndStrictLoading) {
    ai::fijar_hilos(2);
    const ai::Pesos p = ai::pesos_aleatorios_cnn10(1);
    Tensor x({1, 16000});
    for (int64_t i = 0; i < 16000; ++i) x.data[i] = static_cast<float>(std::sin(i * 0.05));
    // Reference output from the weights under the engine's own names. The renamed copies below
    // must match it bit for bit, with no tolerance.
    const Tensor base = ai::Cnn10(p).forward(x);
    EXPECT_EQ(base.shape, (std::vector<int64_t>{1, 527}));

    // With and without "backbone.", step counters dropped: the same network.
    for (const std::string prefijo : {"", "backbone."}) {
        auto ts = como_archivo(p, prefijo);
        // A batch-norm step counter has no place in the network, so strict loading needs the
        // renaming to drop it. The size comparison below shows that it did.
        ts.emplace_back(prefijo + "bn0.num_batches_tracked", Tensor({}, 0.0f));
        ai::Pesos archivo;
        for (auto& [n, t] : ts) {
            ai::Arreglo a;
            a.shape = t.shape;
            a.f32.assign(t.data.begin(), t.data.end());
            archivo.emplace_back(n, std::move(a));
        }
        const ai::Pesos r = ai::renombrar_habla(archivo);
        EXPECT_EQ(r.size(), p.size());
        EXPECT_EQ(ai::Cnn10(r).forward(x).data, base.data) << prefijo;
    }
    {
        ai::Pesos sobra = p;
        sobra.emplace_back("fc2.bias", p.back().second);
        // Braces are needed here: with parentheses the statement would declare a variable called
        // sobra instead of building a network from it.
        EXPECT_THROW(ai::Cnn10{sobra}, std::runtime_error);
    }
    {
        // Leaves out the last entry. A missing tensor is reported as out_of_range, unlike a
        // surplus or misshapen one, which gives runtime_error.
        ai::Pesos falta(p.begin(), p.end() - 1);
        EXPECT_THROW(ai::Cnn10{falta}, std::out_of_range);
    }
    {
        ai::Pesos forma = p;
        // 256 times 2 is 512, so the shape and the number of values agree with each other, and the
        // shape is what has to be refused.
        for (auto& [n, a] : forma)
            if (n == "fc1.bias") a.shape = {256, 2}, a.f32.resize(512);
        EXPECT_THROW(ai::Cnn10{forma}, std::runtime_error);
    }
    // The weights are valid here, so the exception comes from the input: 512 samples are refused,
    // where the 16000 above were accepted.
    EXPECT_THROW(ai::Cnn10(p).forward(Tensor({1, 512})), std::invalid_argument);
}

// The steps build on one another through the file on disk, the in-memory model and the server's
// request count. Emptying the in-memory model stands in for a new process, and the count tells a
// load from disk apart from a download.
TEST(Cnn10E2E, WeightsAreFetchedOnceThroughAPartialFile) {
    Carpeta d("bv_cnn10_cache");
    const ai::Pesos p = ai::pesos_aleatorios_cnn10(2);
    const fs::path servido = d.dir / "servido.safetensors";
    // Serving prefixed names means the downloaded file has to pass through the renaming before the
    // strict load accepts it.
    aitest::write_tensors(servido.string(), como_archivo(p, "backbone."));
    std::string cuerpo;
    {
        std::ifstream f(servido, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        cuerpo = ss.str();
    }
    ASSERT_GT(cuerpo.size(), ai::HABLA_MIN_BYTES);
    // The handler captures these variables by reference. They are declared before the server, so
    // they are destroyed after it, and flipping falla changes the next reply without a restart.
    bool falla = false;
    std::vector<std::string> agentes;
    testsupport::FakeHttpServer srv([&](const testsupport::FakeRequest& r) {
        agentes.push_back(r.header("user-agent"));
        testsupport::FakeReply rep;
        if (falla) rep.status = 404;
        else rep.body = cuerpo;
        return rep;
    });
    aitest::EnvVar modelos("BRISVANE_IA_MODELOS", (d.dir / "modelos").string());
    aitest::EnvVar url("BRISVANE_HABLA_URL", srv.url() + "/panns_cnn10.safetensors");
    const fs::path ruta = d.dir / "modelos" / "hub" / "checkpoints" / "panns_cnn10.safetensors";
    EXPECT_EQ(ai::ruta_pesos_habla(), ruta);
    // Drops a network that another test in the same process may have loaded; with one in memory
    // the failing download below would not be attempted.
    ai::_MODELO.vaciar();

    // A failed download leaves nothing behind and stores nothing.
    falla = true;
    EXPECT_THROW(ai::_modelo_habla(), std::runtime_error);
    EXPECT_FALSE(fs::exists(ruta));
    EXPECT_FALSE(fs::exists(ruta.string() + ".parcial"));
    EXPECT_EQ(ai::_MODELO.h(), nullptr);

    falla = false;
    auto h = ai::_modelo_habla();
    // One request for the 404 and one for the successful download.
    EXPECT_EQ(srv.requests(), 2);
    EXPECT_EQ(fs::file_size(ruta), cuerpo.size());
    EXPECT_FALSE(fs::exists(ruta.string() + ".parcial"));
    // Searching backwards from position 0 can match only at the very start, so npos means that the
    // last user agent does not begin with this word.
    EXPECT_EQ(agentes.back().rfind("Brisvane", 0), std::string::npos);
    // The second call gives the same network and touches nothing.
    EXPECT_EQ(ai::_modelo_habla().get(), h.get());
    EXPECT_EQ(srv.requests(), 2);

    // A fresh process: a file of exactly 20,000,000 bytes is used (half-precision values), one byte
    // short is fetched again.
    ai::_MODELO.vaciar();
    escribir_f16_de_tamano(ruta, p, 20000000);
    ASSERT_EQ(fs::file_size(ruta), 20000000u);
    EXPECT_NE(ai::_modelo_habla(), nullptr);
    // Still two requests: the file of exactly the limit was loaded from disk, and its
    // half-precision values were accepted.
    EXPECT_EQ(srv.requests(), 2);
    ai::_MODELO.vaciar();
    escribir_f16_de_tamano(ruta, p, 19999999);
    EXPECT_NE(ai::_modelo_habla(), nullptr);
    EXPECT_EQ(srv.requests(), 3);
    // The short file was replaced by the full served body, not merely bypassed.
    EXPECT_EQ(fs::file_size(ruta), cuerpo.size());

    // A complete file with a tensor too many fails to load, stores nothing, and the next call tries again.
    ai::_MODELO.vaciar();
    {
        auto ts = como_archivo(p, "");
        ts.emplace_back("sobrante", Tensor({1}, 1.0f));
        aitest::write_tensors(ruta.string(), ts);
    }
    // A try block is used so that the message can be inspected: it must name the surplus tensor.
    try {
        ai::_modelo_habla();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("sobrante"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ai::_MODELO.h(), nullptr);
    aitest::write_tensors(ruta.string(), como_archivo(p, ""));
    EXPECT_NE(ai::_modelo_habla(), nullptr);
    // The count stays at three, so neither the failed load nor the retry went to the server. The
    // retry succeeded because the file on disk had been replaced by hand.
    EXPECT_EQ(srv.requests(), 3);
    ai::_MODELO.vaciar();
}

// A weights server that sends its headers and ten bytes and then holds: the stall limit ends the
// fetch with its error, a cancel ends it within a second as a cancel; neither leaves a partial file.
TEST(Cnn10E2E, AStalledWeightsFetchEndsByStallOrCancelAndLeavesNothing) {
    Carpeta d("bv_cnn10_parado");
    testsupport::FakeHttpServer srv([](const testsupport::FakeRequest&) { return testsupport::stalled_reply(); });
    aitest::EnvVar url("BRISVANE_HABLA_URL", srv.url() + "/panns_cnn10.safetensors");
    const fs::path ruta = d.dir / "hub" / "checkpoints" / "panns_cnn10.safetensors";
    {
        // The inner block keeps the one-second stall limit to this case. In the cancel case below,
        // a stall error at about the same moment could hide whether the cancel worked.
        aitest::EnvVar espera("BRISVANE_HTTP_ESPERA_S", "1");
        try {
            ai::descargar_pesos_habla(ruta);
            ADD_FAILURE() << "a stalled fetch ended without an error";
        } catch (const std::runtime_error& e) {
            // The whole text is compared: what failed, then the cause with the configured limit in
            // seconds. Rewording either part breaks this check.
            EXPECT_STREQ(e.what(), "no se han podido descargar los pesos del modelo de habla: "
                                   "la conexión se ha quedado parada: nada recibido en 1 s");
        }
    }
    base::Event cancel;
    EXPECT_LT(testsupport::seconds_after_cancel(
                  cancel, [&] { EXPECT_THROW(ai::descargar_pesos_habla(ruta, &cancel), audio::Cancelado); }),
              1.0);
    // Checking the whole folder catches a leftover under any name. is_empty throws if the folder
    // does not exist, so the fetch must have created it before failing.
    EXPECT_TRUE(fs::is_empty(ruta.parent_path()));
}

// The reference script writes a checkpoint and the expected tensors, the converter turns the
// checkpoint into safetensors, and the result goes through the same renaming and strict load as a
// downloaded file.
TEST(ConvertidorCnn10TorchE2E, ThePublishedCheckpointBecomesTheSpeechWeights) {
    if (!torch_available()) GTEST_SKIP() << "python3-torch is not installed";
    Carpeta d("bv_cnn10_convert");
    const std::string py = "/usr/bin/python3 '" BV_SOURCE_DIR;
    const std::string crear = py + "/tests/ai/cnn10_ref.py' paquete 4 '" + (d.dir / "Cnn10_mAP=0.380.pth").string() +
                              "' '" + (d.dir / "ref.safetensors").string() + "'";
    ASSERT_EQ(std::system(crear.c_str()), 0) << crear;
    const fs::path out = d.dir / "panns_cnn10.safetensors";
    // The converter's standard output goes to a file so that the value count it prints can be read
    // back. If no number is there, valores ends up as 0 and the comparison fails.
    const std::string convertir = py + "/tools/convert_cnn10.py' '" + (d.dir / "Cnn10_mAP=0.380.pth").string() + "' '" +
                                  out.string() + "' > '" + (d.dir / "n.txt").string() + "'";
    ASSERT_EQ(std::system(convertir.c_str()), 0) << convertir;
    std::ifstream n(d.dir / "n.txt");
    int64_t valores = 0;
    n >> valores;
    EXPECT_EQ(valores, 6306703);
    EXPECT_GT(fs::file_size(out), ai::HABLA_MIN_BYTES);
    const ai::Pesos archivo = ai::_safetensors(out.string());
    // The converter keeps the published names; translating them to the engine's names is left to
    // the renaming at load time.
    EXPECT_TRUE(std::any_of(archivo.begin(), archivo.end(),
                            [](const auto& e) { return e.first == "logmel_extractor.melW"; }));
    const ai::Pesos r = ai::renombrar_habla(archivo);
    ai::Cnn10 red(r);  // strict
    const ai::Pesos ref = ai::_safetensors((d.dir / "ref.safetensors").string());
    std::map<std::string, std::vector<float>> porn;
    for (const auto& [k, a] : ref) porn[k] = a.f32;
    // Values must be identical, not close. The loop runs over the converted weights, and the
    // strict constructor above has already ruled out missing ones; a name absent from the
    // reference throws.
    for (const auto& [k, a] : r) EXPECT_EQ(a.f32, porn.at(k)) << k;
}

// Quality with the converted published weights: espeak-ng speech over music reads as speech, the music
// alone does not. Skips when the weights are absent.
TEST(Cnn10CalidadE2E, PublishedWeightsFindSpeechAmongMusic) {
    const fs::path cache = aitest::pesos_reales();
    if (!fs::exists(cache / "hub" / "checkpoints" / "panns_cnn10.safetensors"))
        GTEST_SKIP() << "converted published weights absent (" << cache << "); quality check not run";
    // Set only after the file is known to exist, so absent weights lead to a skip and not to a
    // download.
    aitest::EnvVar modelos("BRISVANE_IA_MODELOS", cache.string());
    ai::_MODELO.vaciar();
    ai::fijar_hilos(2);
    const std::vector<float> voz = aitest::voz_sintetica("Thank you all for coming to our wedding today.", 32000);
    ASSERT_GT(voz.size(), 32000u);
    const std::vector<float> mus = aitest::musica_sintetica(64000, 32000);
    Tensor x({2, 64000});
    for (size_t i = 0; i < 64000; ++i) {
        // Row 0 is music at half level plus the voice, row 1 the same music at full level. A voice
        // shorter than 64000 samples is followed by music alone, and a longer one is cut.
        x.data[i] = mus[i] * 0.5f + (i < voz.size() ? voz[i] : 0.0f);
        x.data[64000 + i] = mus[i];
    }
    const Tensor y = ai::_modelo_habla()->forward(x);
    // Highest score among the first six of the 527 classes in row b, taken here as the speech
    // group. For row 1 the range is 527 to 532.
    auto habla = [&](int64_t b) { return *std::max_element(y.data.begin() + b * 527, y.data.begin() + b * 527 + 6); };
    EXPECT_GT(habla(0), 0.5f);
    EXPECT_LT(habla(1), habla(0));
    // Row 1, class 137. It shows that the low speech score of the music window comes with a
    // recognised sound, not with scores that are low everywhere.
    EXPECT_GT(y.data[527 + 137], 0.3f);  // music
    // Releases the network with the published weights so that it does not stay in memory for later
    // tests.
    ai::_MODELO.vaciar();
}
