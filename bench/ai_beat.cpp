// Beat tracker speed against PyTorch on the CPU at the same thread count: a seeded tracker of the
// published configuration on a 5-minute song (front end and network, excerpts of 1500 frames), ours
// and the PyTorch reference of the same network (tests/ai/beat_this_ref.py through bench/ai_beat.py).
// The two sides alternate round by round and each keeps its best network time (torch's child runs two
// passes a round, so its warm one counts as ours does after the first round). Torch runs on Debian's
// OpenBLAS at the same threads when it is installed (see bench/ai_torch.h); its BLAS and threads are
// printed, and no ratio is given against the unoptimised reference BLAS. Prints times real time for
// each and torch/ours (1.0 or more: we are as fast), then our peak memory.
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
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 1024 << 20);
    const int hilos = std::max(1, argc > 1 ? std::atoi(argv[1]) : 4);
    const double seg = argc > 2 ? std::atof(argv[2]) : 300.0;
    const int rondas = std::max(1, argc > 3 ? std::atoi(argv[3]) : 3);
    blas.hilos = hilos;
    const fs::path dir = fs::temp_directory_path() / ("bv_bench_beat_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string fuente = BV_SOURCE_DIR;
    base::RunOptions o;
    o.timeout_s = 3600;
    auto py = [&](std::vector<std::string> a, bool torch) {
        a.insert(a.begin(), "/usr/bin/python3");
        base::RunOptions oo = o;
        if (torch) oo.env = blas.entorno();
        auto r = base::run(a, oo);
        if (!r.ok()) {
            std::fprintf(stderr, "%s\n", r.err.c_str());
            std::exit(1);
        }
        return r.out;
    };
    py({fuente + "/tests/ai/beat_this_ref.py", "modelo", "{}", "3", (dir / "m.ckpt").string()}, false);
    py({fuente + "/tools/convert_beat_this.py", (dir / "m.ckpt").string(), (dir / "modelos").string()}, false);
    ai::fijar_hilos(hilos);
    const auto red = ai::cargar_beat_this((dir / "modelos").string(), "cpu");
    std::vector<float> x(static_cast<size_t>(seg * ai::BT_SR));
    std::mt19937 g(5);
    std::normal_distribution<float> d(0.0f, 0.1f);
    for (float& v : x) v = d(g);
    double frente = 1e300, nuestro = 1e300, torch = 1e300;
    std::string torch_blas;
    for (int r = 0; r < rondas; ++r) {
        const auto t0 = bench::Clock::now();
        const ai::Tensor s = ai::espectro_beat_this(x.data(), x.size());
        const auto t1 = bench::Clock::now();
        (void)red->logits(s);
        const auto t2 = bench::Clock::now();
        frente = std::min(frente, bench::segundos(t0, t1));
        nuestro = std::min(nuestro, bench::segundos(t1, t2));
        const std::string out =
            py({fuente + "/bench/ai_beat.py", (dir / "m.ckpt").string(), std::to_string(seg), "2"}, true);
        const base::json j = base::loads(out.substr(out.rfind('{')));
        for (const auto& t : j["segundos"]) torch = std::min(torch, t.get<double>());
        torch_blas = j["blas"].get<std::string>();
    }
    std::printf("beat tracker, %.0f s song, %d threads, %d rounds (best of each side)\n", seg, hilos, rondas);
    std::printf("  torch BLAS: %s\n", torch_blas.c_str());
    std::printf("  ours : front end %.2f s, network %.2f s, %.1f x real time\n", frente, nuestro,
                seg / (frente + nuestro));
    std::printf("  torch: network %.2f s, %.1f x real time\n", torch, seg / torch);
    if (bench::blas_optimizada(torch_blas))
        std::printf("  torch/ours (network): %.2f  (goal >= 1.0)\n", torch / nuestro);
    else
        std::printf("  torch ran on the unoptimised reference BLAS: no ratio\n");
    std::printf("  peak memory %.0f MiB\n", static_cast<double>(bench::vmhwm_kb()) / 1024.0);
    fs::remove_all(dir);
}
