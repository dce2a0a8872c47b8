// Beat tracker speed against PyTorch on the CPU at the same thread count: a seeded tracker of the
// published configuration on a 5-minute song (front end and network, excerpts of 1500 frames), ours
// and the PyTorch reference of the same network (tests/ai/beat_this_ref.py through bench/ai_beat.py).
// The sides alternate round by round and each keeps its best network time; each warms up first with
// one pass that is not timed (ours once before the rounds, torch's child in every round, as it starts
// anew). Torch runs twice a round: on equal terms (our allocation settings, the goal's ratio) and as
// shipped (glibc's default allocation), see bench/ai_torch.h. It runs on Debian's OpenBLAS at the same
// threads when it is installed; its BLAS, threads and allocation are printed, and no ratio is given
// against the unoptimised reference BLAS. Prints times real time for each and torch/ours (1.0 or more:
// we are as fast), the load average, then our peak memory.
// Usage: bench_ai_beat [threads=4] [seconds=300] [rounds=3] [--blas-sistema]
#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "ai/beat_this.h"
#include "ai/motor.h"
#include "base/json.h"
#include "base/process.h"
#include "bench/ai_torch.h"
#include "bench/medida.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    bench::TorchBlas blas = bench::elegir_blas(argc, argv);
    // The add-on worker's allocation settings (large blocks stay in the heap), as the networks run there.
    bench::asignacion_del_trabajador();
    const int hilos = std::max(1, argc > 1 ? std::atoi(argv[1]) : 4);
    const double seg = argc > 2 ? std::atof(argv[2]) : 300.0;
    const int rondas = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
    blas.hilos = hilos;
    const fs::path dir = fs::temp_directory_path() / ("bv_bench_beat_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string fuente = BV_SOURCE_DIR;
    base::RunOptions o;
    o.timeout_s = 3600;
    bench::TorchBlas igual = blas;
    igual.malloc_igual = true;
    auto py = [&](std::vector<std::string> a, const bench::TorchBlas* torch) {
        a.insert(a.begin(), "/usr/bin/python3");
        base::RunOptions oo = o;
        if (torch) oo.env = torch->entorno();
        auto r = base::run(a, oo);
        if (!r.ok()) {
            std::fprintf(stderr, "%s\n", r.err.c_str());
            std::exit(1);
        }
        return r.out;
    };
    py({fuente + "/tests/ai/beat_this_ref.py", "modelo", "{}", "3", (dir / "m.ckpt").string()}, nullptr);
    py({fuente + "/tools/convert_beat_this.py", (dir / "m.ckpt").string(), (dir / "modelos").string()}, nullptr);
    ai::fijar_hilos(hilos);
    const auto red = ai::cargar_beat_this((dir / "modelos").string(), "cpu");
    std::vector<float> x(static_cast<size_t>(seg * ai::BT_SR));
    std::mt19937 g(5);
    std::normal_distribution<float> d(0.0f, 0.1f);
    for (float& v : x) v = d(g);
    double frente = 1e300, nuestro = 1e300, torch = 1e300, torch_tc = 1e300;
    std::string torch_blas, torch_tc_blas;
    auto torch_ronda = [&](const bench::TorchBlas& t, double& mejor, std::string& desc) {
        const std::string out =
            py({fuente + "/bench/ai_beat.py", (dir / "m.ckpt").string(), std::to_string(seg), "1"}, &t);
        const base::json j = base::loads(out.substr(out.rfind('{')));
        for (const auto& s : j["segundos"]) mejor = std::min(mejor, s.get<double>());
        desc = j["blas"].get<std::string>();
    };
    auto nuestra_ronda = [&] {
        const auto t0 = bench::Clock::now();
        const ai::Tensor s = ai::espectro_beat_this(x.data(), x.size());
        const auto t1 = bench::Clock::now();
        (void)red->logits(s);
        const auto t2 = bench::Clock::now();
        frente = std::min(frente, bench::segundos(t0, t1));
        nuestro = std::min(nuestro, bench::segundos(t1, t2));
    };
    const std::string carga0 = bench::carga();
    (void)red->logits(ai::espectro_beat_this(x.data(), x.size()));  // warm-up, as torch's child warms its own
    for (int r = 0; r < rondas; ++r) {
        if (r % 2 == 0) {
            nuestra_ronda();
            torch_ronda(igual, torch, torch_blas);
        } else {
            torch_ronda(igual, torch, torch_blas);
            nuestra_ronda();
        }
        torch_ronda(blas, torch_tc, torch_tc_blas);
    }
    std::printf("beat tracker, %.0f s song, %d threads, %d rounds (best of each side, warm-up excluded), load average "
                "%s before, %s after\n",
                seg, hilos, rondas, carga0.c_str(), bench::carga().c_str());
    std::printf("  ours: allocation as the add-on worker (mmap threshold 512 MiB, trim threshold 1 GiB)\n");
    std::printf("  torch on equal terms: %s\n", torch_blas.c_str());
    std::printf("  torch as shipped:     %s\n", torch_tc_blas.c_str());
    std::printf("  ours : front end %.2f s, network %.2f s, %.1f x real time\n", frente, nuestro,
                seg / (frente + nuestro));
    std::printf("  torch on equal terms: network %.2f s, %.1f x real time\n", torch, seg / torch);
    std::printf("  torch as shipped:     network %.2f s, %.1f x real time\n", torch_tc, seg / torch_tc);
    if (bench::blas_optimizada(torch_blas))
        std::printf("  torch/ours (network): equal terms %.2f  (goal >= 1.0); as shipped %.2f\n", torch / nuestro,
                    torch_tc / nuestro);
    else
        std::printf("  torch ran on the unoptimised reference BLAS: no ratio\n");
    std::printf("  peak memory %.0f MiB\n", static_cast<double>(bench::vmhwm_kb()) / 1024.0);
    fs::remove_all(dir);
}
