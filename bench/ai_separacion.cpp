// Separation and speech-model speed against PyTorch at the same thread count: a random-weight HTDemucs
// at the vocals configuration through apply_model (one shift, split) on stereo noise, and CNN10 over a
// step scan (2-s windows at 32000 Hz, one per second, batches of 32). Both sides do the same work: the
// same seconds of HTDemucs and the same number of CNN10 windows, each after one warm-up run on a short
// input that is not timed (10 s of HTDemucs, one batch of CNN10), and torch runs for inference (no
// gradient records, as ours keeps none). The sides alternate round by round (the first to run turns
// each round) and each keeps its best. Torch runs twice a round: on equal terms (our allocation
// settings, the goal's ratio) and as shipped (glibc's default allocation), see bench/ai_torch.h.
// Prints × real time (seconds of audio per second of work) for ours and for each torch run, the ratio
// ours/torch (1.0 or more: we are as fast), the load average, and our peak memory. Torch runs on
// Debian's OpenBLAS at the same threads when it is installed; the BLAS and allocation it really ran
// on are printed, and no ratio is given against the unoptimised reference BLAS.
// Usage: bench_ai_separacion [seconds=60] [threads=4] [scan windows=960] [rounds=2] [--blas-sistema]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The last line of a reference run: {"segundos": s, "audio": seconds of audio, "blas": ...}.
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

// Best of the rounds of one side.
struct Mejor {
    double t = 1e300;
    base::json ref;  // torch's last answer (its BLAS), null when it never ran
    bool fallo = false;
    void tomar(double s) { t = std::min(t, s); }
    void tomar(const base::json& j) {
        if (j.is_null()) {
            fallo = true;
            return;
        }
        t = std::min(t, j["segundos"].get<double>());
        ref = j;
    }
};

void linea(const char* que, double audio, const Mejor& ours, const Mejor& igual, const Mejor& tal_cual) {
    std::printf("%s, %.0f s of audio each side:\n", que, audio);
    std::printf("  ours                 %8.3f x real time (%.1f s)\n", audio / ours.t, ours.t);
    auto torch = [&](const char* como, const Mejor& m) -> double {
        if (m.fallo || m.ref.is_null()) {
            std::printf("  torch %-14s reference not run\n", como);
            return 0;
        }
        const std::string blas = m.ref.value("blas", std::string("?"));
        std::printf("  torch %-14s %8.3f x real time (%.1f s); %s\n", como, audio / m.t, m.t, blas.c_str());
        return bench::blas_optimizada(blas) ? m.t : 0;
    };
    const double ti = torch("equal terms", igual), tt = torch("as shipped", tal_cual);
    if (ti > 0) std::printf("  ours/torch on equal terms %.2f (goal >= 1.0)", ti / ours.t);
    else std::printf("  no ratio on equal terms (torch not run or on the unoptimised reference BLAS)");
    if (tt > 0) std::printf("; as shipped %.2f", tt / ours.t);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    bench::TorchBlas blas = bench::elegir_blas(argc, argv);
    // The add-on worker's allocation settings (large blocks stay in the heap), as the networks run there.
    bench::asignacion_del_trabajador();
    const double segundos = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int hilos = argc > 2 ? std::atoi(argv[2]) : 4;
    const int64_t ventanas = argc > 3 ? std::atoll(argv[3]) : 960;
    const int rondas = std::max(1, argc > 4 ? std::atoi(argv[4]) : 2);
    blas.hilos = std::max(1, hilos);
    bench::TorchBlas igual = blas, tal_cual = blas;
    igual.malloc_igual = true;
    tal_cual.malloc_igual = false;
    ai::fijar_hilos(hilos);
    const std::string fuente = BV_SOURCE_DIR;
    const std::string script = fuente + "/bench/ai_separacion.py";
    const auto dir = std::filesystem::temp_directory_path() / ("bv_bench_sep_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::printf("threads %d, rounds %d (best of each side, warm-up excluded); ours: allocation as the add-on worker "
                "(mmap threshold 512 MiB, trim threshold 1 GiB)\n",
                hilos, rondas);

    // Runs ours and both torch sides `rondas` times, alternating which goes first.
    auto alternar = [&](const std::function<double()>& nuestro, const std::vector<std::string>& args, Mejor& o,
                        Mejor& i, Mejor& t) {
        for (int r = 0; r < rondas; ++r) {
            if (r % 2 == 0) {
                o.tomar(nuestro());
                i.tomar(referencia(script, args, igual));
            } else {
                i.tomar(referencia(script, args, igual));
                o.tomar(nuestro());
            }
            t.tomar(referencia(script, args, tal_cual));
        }
    };

    // HTDemucs.
    {
        const std::string carga0 = bench::carga();
        const ai::ConfigHTDemucs c = ai::config_voces();
        ai::HTDemucs m(c, ai::pesos_aleatorios(c, 0));
        auto ruido = [](double s, uint32_t semilla) {
            Tensor mix({1, 2, static_cast<int64_t>(s * 44100)});
            std::mt19937 g(semilla);
            std::normal_distribution<float> d(0.0f, 0.1f);
            for (float& v : mix.data) v = d(g);
            return mix;
        };
        const Tensor mix = ruido(segundos, 1);
        m.apply_model(ruido(10.0, 3), 1, 0.25, true, "cpu");  // warm-up, as torch's child warms its own
        std::ofstream(dir / "cfg.json") << ai::config_a_json(c).dump();
        Mejor o, i, t;
        alternar(
            [&] {
                const auto t0 = bench::Clock::now();
                m.apply_model(mix, 1, 0.25, true, "cpu");
                return bench::segundos(t0, bench::Clock::now());
            },
            {"htdemucs", (dir / "cfg.json").string(), std::to_string(segundos)}, o, i, t);
        linea("HTDemucs (vocals config)", segundos, o, i, t);
        std::printf("  load average %s before, %s after\n", carga0.c_str(), bench::carga().c_str());
    }

    // CNN10 step scan.
    {
        const std::string carga0 = bench::carga();
        ai::Cnn10 red(ai::pesos_aleatorios_cnn10(0));
        const int64_t lote = 32;
        Tensor x({lote, 64000});
        std::mt19937 g(2);
        std::normal_distribution<float> d(0.0f, 0.1f);
        for (float& v : x.data) v = d(g);
        red.forward(x);  // warm-up, as torch's child warms its own
        Mejor o, i, t;
        alternar(
            [&] {
                const auto t0 = bench::Clock::now();
                for (int64_t k = 0; k < ventanas; k += lote) {
                    const int64_t b = std::min(lote, ventanas - k);
                    red.forward(b == lote ? x
                                          : Tensor({b, 64000}, std::vector<float>(x.data.begin(),
                                                                                   x.data.begin() + b * 64000)));
                }
                return bench::segundos(t0, bench::Clock::now());
            },
            {"cnn10", std::to_string(ventanas)}, o, i, t);
        linea("CNN10 step scan", static_cast<double>(ventanas), o, i, t);
        std::printf("  load average %s before, %s after\n", carga0.c_str(), bench::carga().c_str());
    }
    std::printf("peak memory %ld KiB\n", bench::vmhwm_kb());
    std::filesystem::remove_all(dir);
    return 0;
}
