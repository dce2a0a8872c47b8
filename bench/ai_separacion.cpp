// Separation and speech-model speed against PyTorch at the same thread count: a random-weight HTDemucs
// at the vocals configuration through apply_model (one shift, split) on stereo noise, and CNN10 over a
// one-hour step scan (2-s windows at 32000 Hz, one per second, batches of 32). Prints × real time
// (seconds of audio per second of work) for ours and for the reference, their ratio, and peak memory.
// Torch runs on Debian's OpenBLAS at the same threads when it is installed (see bench/ai_torch.h);
// the BLAS it really loaded is printed, and no ratio is given against the unoptimised reference BLAS.
// Usage: bench_ai_separacion [seconds=600] [threads=4] [reference seconds=60] [scan seconds=3600]
//        [--blas-sistema]
#include <cstdio>
#include <malloc.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ai/cnn10.h"
#include "ai/htdemucs.h"
#include "ai/motor.h"
#include "base/json.h"
#include "base/process.h"
#include "bench/ai_torch.h"
#include "bench/medida.h"

namespace {

using ai::Tensor;

// The last line of a reference run: {"segundos": s, "audio": seconds of audio}.
base::json referencia(const std::string& script, const std::vector<std::string>& args, const bench::TorchBlas& blas) {
    std::string cmd = blas.prefijo_shell() + "/usr/bin/python3 '" + script + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return nullptr;
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out = buf;
    if (pclose(p) != 0 || out.empty()) return nullptr;
    return base::loads(out);
}

void linea(const char* que, double audio_ours, double t_ours, const base::json& ref) {
    const double ours = audio_ours / t_ours;
    if (ref.is_null()) {
        std::printf("%-28s ours %8.3f x real time (%.0f s of audio in %.1f s); reference not run\n", que, ours,
                    audio_ours, t_ours);
        return;
    }
    const double theirs = ref["audio"].get<double>() / ref["segundos"].get<double>();
    const std::string blas = ref.value("blas", std::string("?"));
    if (!bench::blas_optimizada(blas)) {
        std::printf("%-28s ours %8.3f x real time (%.0f s in %.1f s); torch %8.3f x on the reference BLAS (%s): no ratio\n",
                    que, ours, audio_ours, t_ours, theirs, blas.c_str());
        return;
    }
    std::printf("%-28s ours %8.3f x real time (%.0f s in %.1f s); torch %8.3f x (%.0f s in %.1f s); ours/torch %.2f\n",
                que, ours, audio_ours, t_ours, theirs, ref["audio"].get<double>(), ref["segundos"].get<double>(),
                ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
    bench::TorchBlas blas = bench::elegir_blas(argc, argv);
    // The add-on worker's allocation settings (large blocks stay in the heap), as the networks run there.
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 1024 << 20);
    const double segundos = argc > 1 ? std::atof(argv[1]) : 600.0;
    const int hilos = argc > 2 ? std::atoi(argv[2]) : 4;
    const double limite_ref = argc > 3 ? std::atof(argv[3]) : 60.0;
    const double escaneo = argc > 4 ? std::atof(argv[4]) : 3600.0;
    blas.hilos = std::max(1, hilos);
    ai::fijar_hilos(hilos);
    const std::string fuente = BV_SOURCE_DIR;
    const auto dir = std::filesystem::temp_directory_path() / ("bv_bench_sep_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);

    // HTDemucs.
    {
        const ai::ConfigHTDemucs c = ai::config_voces();
        ai::HTDemucs m(c, ai::pesos_aleatorios(c, 0));
        const int64_t n = static_cast<int64_t>(segundos * 44100);
        Tensor mix({1, 2, n});
        std::mt19937 g(1);
        std::normal_distribution<float> d(0.0f, 0.1f);
        for (float& v : mix.data) v = d(g);
        const auto t0 = bench::Clock::now();
        m.apply_model(mix, 1, 0.25, true, "cpu");
        const double t = bench::segundos(t0, bench::Clock::now());
        std::ofstream(dir / "cfg.json") << ai::config_a_json(c).dump();
        const base::json ref = referencia(fuente + "/bench/ai_separacion.py",
                                          {"htdemucs", (dir / "cfg.json").string(), std::to_string(segundos),
                                           std::to_string(limite_ref)},
                                          blas);
        linea("HTDemucs (vocals config)", segundos, t, ref);
    }

    // CNN10 step scan.
    {
        ai::Cnn10 red(ai::pesos_aleatorios_cnn10(0));
        const int64_t ventanas = static_cast<int64_t>(escaneo);
        const int64_t lote = 32;
        Tensor x({lote, 64000});
        std::mt19937 g(2);
        std::normal_distribution<float> d(0.0f, 0.1f);
        for (float& v : x.data) v = d(g);
        const auto t0 = bench::Clock::now();
        for (int64_t i = 0; i < ventanas; i += lote) {
            const int64_t b = std::min(lote, ventanas - i);
            red.forward(b == lote ? x : Tensor({b, 64000}, std::vector<float>(x.data.begin(), x.data.begin() + b * 64000)));
        }
        const double t = bench::segundos(t0, bench::Clock::now());
        const base::json ref =
            referencia(fuente + "/bench/ai_separacion.py", {"cnn10", std::to_string(escaneo), std::to_string(limite_ref * 10)}, blas);
        linea("CNN10 step scan", escaneo, t, ref);
    }
    std::printf("peak memory %ld KiB\n", bench::vmhwm_kb());
    std::filesystem::remove_all(dir);
    return 0;
}
