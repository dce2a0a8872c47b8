// AI engine speed against PyTorch on the CPU at the same thread count: CNN10 blocks at batch 32,
// HTDemucs convolutions and transposed convolutions, transformer matrix products and attention over
// 1500 frames. Prints per shape our best time, torch's, and torch/ours (1.0 or more: we are as fast).
// Usage: bench_ai_motor [threads=4]
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ai/capas.h"
#include "ai/motor.h"
#include "base/json.h"
#include "base/process.h"

namespace {

using ai::Tensor;
using base::json;

Tensor azar(std::vector<int64_t> s, uint32_t seed) {
    Tensor t(std::move(s));
    std::mt19937 g(seed);
    std::normal_distribution<float> d;
    for (float& v : t.data) v = d(g);
    return t;
}

struct Forma {
    std::string nombre, op;
    json params;
};

double mejor_ms(const std::function<void()>& f, int reps) {
    f();
    double best = 1e300;
    for (int i = 0; i < reps; ++i) {
        const auto t = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    }
    return best;
}

std::vector<int64_t> v(const json& j) { return j.get<std::vector<int64_t>>(); }

}  // namespace

int main(int argc, char** argv) {
    const int hilos = argc > 1 ? std::atoi(argv[1]) : 4;
    ai::fijar_hilos(hilos);
    auto conv = [](std::string n, std::vector<int64_t> x, std::vector<int64_t> w, std::vector<int64_t> s,
                   std::vector<int64_t> p, bool t) {
        return Forma{std::move(n), t ? "conv_transpose" : "conv", {{"x", x}, {"w", w}, {"stride", s}, {"padding", p}}};
    };
    const std::vector<Forma> formas{
        conv("cnn10 block1 conv1 1->64 (32x1x100x64)", {32, 1, 100, 64}, {64, 1, 3, 3}, {1, 1}, {1, 1}, false),
        conv("cnn10 block1 conv2 64->64 (32x64x100x64)", {32, 64, 100, 64}, {64, 64, 3, 3}, {1, 1}, {1, 1}, false),
        conv("cnn10 block2 conv 64->128 (32x64x50x32)", {32, 64, 50, 32}, {128, 64, 3, 3}, {1, 1}, {1, 1}, false),
        conv("cnn10 block3 conv 128->256 (32x128x25x16)", {32, 128, 25, 16}, {256, 128, 3, 3}, {1, 1}, {1, 1}, false),
        conv("cnn10 block4 conv 256->512 (32x256x12x8)", {32, 256, 12, 8}, {512, 256, 3, 3}, {1, 1}, {1, 1}, false),
        conv("htdemucs time enc 48->96 k8 s4 (1x48x88200)", {1, 48, 88200}, {96, 48, 8}, {4}, {0}, false),
        conv("htdemucs freq enc 48->96 (8,1) s(4,1) (1x48x512x336)", {1, 48, 512, 336}, {96, 48, 8, 1}, {4, 1}, {0, 0}, false),
        conv("htdemucs time dec 96->48 k8 s4 (1x96x22050)", {1, 96, 22050}, {96, 48, 8}, {4}, {0}, true),
        conv("htdemucs freq dec 96->48 (8,1) s(4,1) (1x96x128x336)", {1, 96, 128, 336}, {96, 48, 8, 1}, {4, 1}, {0, 0}, true),
        {"transformer linear 1500x512 -> 2048", "linear", {{"x", {1, 1500, 512}}, {"w", {2048, 512}}}},
        {"transformer linear 1500x2048 -> 512", "linear", {{"x", {1, 1500, 2048}}, {"w", {512, 2048}}}},
        {"attention 8 heads x 1500 frames x 64", "attention", {{"q", {1, 8, 1500, 64}}}},
    };
    json lista = json::array();
    for (const auto& f : formas) lista.push_back({f.nombre, f.op, f.params});

    std::map<std::string, double> nuestro;
    for (const auto& f : formas) {
        const json& p = f.params;
        std::function<void()> fn;
        if (f.op == "conv" || f.op == "conv_transpose") {
            const Tensor x = azar(v(p["x"]), 1), w = azar(v(p["w"]), 2);
            ai::Conv c;
            c.stride = v(p["stride"]);
            c.padding = v(p["padding"]);
            const bool t = f.op == "conv_transpose";
            fn = [x, w, c, t] { t ? (void)ai::conv_transpose(x, w, {}, c) : (void)ai::conv(x, w, {}, c); };
        } else if (f.op == "linear") {
            const Tensor x = azar(v(p["x"]), 1), w = azar(v(p["w"]), 2);
            fn = [x, w] { (void)ai::linear(x, w, {}); };
        } else {
            const Tensor q = azar(v(p["q"]), 1), k = azar(v(p["q"]), 2), vv = azar(v(p["q"]), 3);
            fn = [q, k, vv] { (void)ai::attention(q, k, vv); };
        }
        nuestro[f.nombre] = mejor_ms(fn, 3);
    }

    base::RunOptions o;
    o.timeout_s = 1800;
    const auto r = base::run({"/usr/bin/python3", BV_SOURCE_DIR "/bench/ai_motor.py", std::to_string(hilos), lista.dump()}, o);
    if (!r.ok()) {
        std::fprintf(stderr, "torch no disponible: %s\n", r.err.c_str());
        return 1;
    }
    std::map<std::string, double> torch_ms;
    std::string blas = "?";
    size_t pos = 0;
    while (pos < r.out.size()) {
        const size_t nl = r.out.find('\n', pos);
        const std::string line = r.out.substr(pos, nl - pos);
        pos = nl == std::string::npos ? r.out.size() : nl + 1;
        if (line.rfind("BLAS ", 0) == 0) blas = line.substr(5);
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) torch_ms[line.substr(0, tab)] = std::stod(line.substr(tab + 1));
    }
    std::printf("threads %d, torch BLAS %s\n", hilos, blas.c_str());
    std::printf("%-56s %10s %10s %8s\n", "shape", "ours ms", "torch ms", "ratio");
    double peor = 1e300;
    for (const auto& f : formas) {
        const double a = nuestro[f.nombre], b = torch_ms[f.nombre];
        peor = std::min(peor, b / a);
        std::printf("%-56s %10.2f %10.2f %8.2f\n", f.nombre.c_str(), a, b, b / a);
    }
    std::printf("lowest ratio (torch/ours) %.2f (goal >= 1.0)\n", peor);
    return 0;
}
