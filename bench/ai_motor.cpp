// AI engine speed against PyTorch on the CPU at the same thread count: CNN10 blocks at batch 32,
// HTDemucs convolutions and transposed convolutions, transformer matrix products and attention over
// 1500 frames. Prints per shape our best time, torch's, and torch/ours (1.0 or more: we are as fast).
// Ours is the convolution into an output kept between calls, as a network keeps its layers' outputs
// (torch's allocator hands back its freed blocks without touching them); "new" is the same call
// returning a fresh tensor, whose zero-filled buffer costs extra on large outputs. The process takes
// the add-on worker's allocation settings (large blocks stay in the heap), as the engine runs there.
// The machine is shared, so our runs and torch's alternate over a few rounds and each keeps its best.
// Usage: bench_ai_motor [threads=4] [rounds=3]
#include <algorithm>
#include <chrono>
#include <malloc.h>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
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
    const int rondas = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 1024 << 20);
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
        conv("htdemucs freq enc 48->96 (8,1) s(4,1) batch 4 (4x48x512x336)", {4, 48, 512, 336}, {96, 48, 8, 1}, {4, 1},
             {0, 0}, false),
        conv("htdemucs freq enc 96->192 (8,1) s(4,1) p(2,0) (1x96x128x336)", {1, 96, 128, 336}, {192, 96, 8, 1}, {4, 1},
             {2, 0}, false),
        // The deepest frequency layer: both sides run oneDNN's blocked kernel here (the row kernel is slower).
        conv("htdemucs freq enc 192->384 (8,1) s(4,1) p(2,0) (1x192x32x336)", {1, 192, 32, 336}, {384, 192, 8, 1},
             {4, 1}, {2, 0}, false),
        conv("htdemucs time dec 96->48 k8 s4 (1x96x22050)", {1, 96, 22050}, {96, 48, 8}, {4}, {0}, true),
        conv("htdemucs freq dec 96->48 (8,1) s(4,1) (1x96x128x336)", {1, 96, 128, 336}, {96, 48, 8, 1}, {4, 1}, {0, 0}, true),
        {"transformer linear 1500x512 -> 2048", "linear", {{"x", {1, 1500, 512}}, {"w", {2048, 512}}}},
        {"transformer linear 1500x2048 -> 512", "linear", {{"x", {1, 1500, 2048}}, {"w", {512, 2048}}}},
        {"attention 8 heads x 1500 frames x 64", "attention", {{"q", {1, 8, 1500, 64}}}},
    };
    json lista = json::array();
    for (const auto& f : formas) lista.push_back({f.nombre, f.op, f.params});

    // One closure per shape and way of calling; the tensors live as long as the closures.
    std::vector<std::function<void()>> reusado, nuevo;
    for (const auto& f : formas) {
        const json& p = f.params;
        if (f.op == "conv" || f.op == "conv_transpose") {
            const Tensor x = azar(v(p["x"]), 1), w = azar(v(p["w"]), 2);
            ai::Conv c;
            c.stride = v(p["stride"]);
            c.padding = v(p["padding"]);
            const bool t = f.op == "conv_transpose";
            auto y = std::make_shared<Tensor>();
            reusado.push_back([x, w, c, t, y] { t ? ai::conv_transpose(x, w, {}, c, *y) : ai::conv(x, w, {}, c, *y); });
            nuevo.push_back([x, w, c, t] { t ? (void)ai::conv_transpose(x, w, {}, c) : (void)ai::conv(x, w, {}, c); });
        } else if (f.op == "linear") {
            const Tensor x = azar(v(p["x"]), 1), w = azar(v(p["w"]), 2);
            reusado.push_back([x, w] { (void)ai::linear(x, w, {}); });
            nuevo.push_back(reusado.back());
        } else {
            const Tensor q = azar(v(p["q"]), 1), k = azar(v(p["q"]), 2), vv = azar(v(p["q"]), 3);
            reusado.push_back([q, k, vv] { (void)ai::attention(q, k, vv); });
            nuevo.push_back(reusado.back());
        }
    }

    std::map<std::string, double> nuestro, nuestro_nuevo, torch_ms;
    std::string blas = "?";
    auto mejor = [](std::map<std::string, double>& m, const std::string& k, double ms) {
        auto it = m.find(k);
        if (it == m.end() || ms < it->second) m[k] = ms;
    };
    for (int r = 0; r < rondas; ++r) {
        for (size_t i = 0; i < formas.size(); ++i) {
            mejor(nuestro, formas[i].nombre, mejor_ms(reusado[i], 5));
            mejor(nuestro_nuevo, formas[i].nombre, mejor_ms(nuevo[i], 5));
        }
        base::RunOptions o;
        o.timeout_s = 1800;
        const auto res =
            base::run({"/usr/bin/python3", BV_SOURCE_DIR "/bench/ai_motor.py", std::to_string(hilos), lista.dump()}, o);
        if (!res.ok()) {
            std::fprintf(stderr, "torch no disponible: %s\n", res.err.c_str());
            return 1;
        }
        size_t pos = 0;
        while (pos < res.out.size()) {
            const size_t nl = res.out.find('\n', pos);
            const std::string line = res.out.substr(pos, nl - pos);
            pos = nl == std::string::npos ? res.out.size() : nl + 1;
            if (line.rfind("BLAS ", 0) == 0) blas = line.substr(5);
            const size_t tab = line.find('\t');
            if (tab != std::string::npos) mejor(torch_ms, line.substr(0, tab), std::stod(line.substr(tab + 1)));
        }
    }
    std::printf("threads %d, rounds %d, torch BLAS %s\n", hilos, rondas, blas.c_str());
    std::printf("%-66s %10s %10s %8s %10s %8s\n", "shape", "ours ms", "torch ms", "ratio", "new ms", "ratio");
    double peor = 1e300;
    for (const auto& f : formas) {
        const double a = nuestro[f.nombre], b = torch_ms[f.nombre], n = nuestro_nuevo[f.nombre];
        peor = std::min(peor, b / a);
        std::printf("%-66s %10.2f %10.2f %8.2f %10.2f %8.2f\n", f.nombre.c_str(), a, b, b / a, n, b / n);
    }
    std::printf("lowest ratio (torch/ours) %.2f (goal >= 1.0)\n", peor);
    return 0;
}
