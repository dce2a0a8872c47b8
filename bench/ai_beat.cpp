// Beat tracker speed against PyTorch on the CPU at the same thread count: a seeded tracker of the
// published configuration on a 5-minute song (front end and network, excerpts of 1500 frames), ours
// and the PyTorch reference of the same network. Prints times real time for each and torch/ours
// (1.0 or more: we are as fast), then our peak memory.
// Usage: bench_ai_beat [threads=4] [seconds=300]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "ai/beat_this.h"
#include "ai/motor.h"
#include "base/process.h"
#include "bench/medida.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const int hilos = argc > 1 ? std::atoi(argv[1]) : 4;
    const double seg = argc > 2 ? std::atof(argv[2]) : 300.0;
    const fs::path dir = fs::temp_directory_path() / ("bv_bench_beat_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string ref = std::string(BV_SOURCE_DIR) + "/tests/ai/beat_this_ref.py";
    const std::string conv = std::string(BV_SOURCE_DIR) + "/tools/convert_beat_this.py";
    base::RunOptions o;
    o.timeout_s = 3600;
    auto py = [&](std::vector<std::string> a) {
        a.insert(a.begin(), "/usr/bin/python3");
        auto r = base::run(a, o);
        if (!r.ok()) {
            std::fprintf(stderr, "%s\n", r.err.c_str());
            std::exit(1);
        }
        return r.out;
    };
    py({ref, "modelo", "{}", "3", (dir / "m.ckpt").string()});
    py({conv, (dir / "m.ckpt").string(), (dir / "modelos").string()});
    ai::fijar_hilos(hilos);
    const auto red = ai::cargar_beat_this((dir / "modelos").string(), "cpu");
    std::vector<float> x(static_cast<size_t>(seg * ai::BT_SR));
    std::mt19937 g(5);
    std::normal_distribution<float> d(0.0f, 0.1f);
    for (float& v : x) v = d(g);
    const auto t0 = bench::Clock::now();
    const ai::Tensor s = ai::espectro_beat_this(x.data(), x.size());
    const auto t1 = bench::Clock::now();
    const auto l = red->logits(s);
    const auto t2 = bench::Clock::now();
    const double nuestro = bench::segundos(t0, t2);
    const double torch = std::stod(py({ref, "bench", (dir / "m.ckpt").string(), std::to_string(seg), std::to_string(hilos)}));
    std::printf("beat tracker, %.0f s song, %d threads\n", seg, hilos);
    std::printf("  ours : front end %.2f s, network %.2f s, %.1f x real time\n", bench::segundos(t0, t1),
                bench::segundos(t1, t2), seg / nuestro);
    std::printf("  torch: network %.2f s, %.1f x real time\n", torch, seg / torch);
    std::printf("  torch/ours (network): %.2f  (goal >= 1.0)\n", torch / bench::segundos(t1, t2));
    std::printf("  peak memory %.0f MiB\n", static_cast<double>(bench::vmhwm_kb()) / 1024.0);
    (void)l;
    fs::remove_all(dir);
}
