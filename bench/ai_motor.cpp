// AI engine speed against PyTorch on the CPU at the same thread count: CNN10 blocks at batch 32,
// HTDemucs convolutions and transposed convolutions, transformer matrix products and attention over
// 1500 frames. Prints per shape our best time, torch's, and torch/ours (1.0 or more: we are as fast).
// Fairness: both sides allocate their output on every call (the ratio column), neither clearing it
// first (torch.empty; our tensors leave an output a kernel writes whole unset); "kept" is ours
// writing into an output kept between calls, as a network keeps its layers' outputs, shown apart.
// Our engine keeps a layer's weights transformed into its kernels' layout between calls with the same
// weights (checked byte for byte on every call), as it does for a network's layers; torch's eager
// calls transform them on every call. Each side warms up once, then keeps its best of five calls
// (three where a call takes 0.2 s or more).
// Torch stays loaded in child processes and the sides alternate shape by shape, each keeping its best
// over the rounds, so all meet the same machine load. Two torch children run: one on equal terms
// (our allocation settings, see bench/ai_torch.h: the goal's ratio) and one as shipped (glibc's
// default allocation, where each large output is a fresh mapping paying its page faults), shown
// apart. The load average is printed with each thread count's table. Torch's matrix products run on the
// BLAS its process loads: Debian's OpenBLAS at our thread count when libopenblas0-pthread is installed
// (listed in tools/packages-bench.txt; see bench/ai_torch.h), else the libblas.so.3 alternative;
// against the unoptimised reference BLAS no ratio is given for the shapes it computes. Its
// convolutions run on oneDNN either way. The process takes the add-on worker's allocation settings
// (large blocks stay in the heap), as the engine runs there.
// Usage: bench_ai_motor [threads=4, or a list as 1,4,8] [rounds=3] [only the shapes whose name holds
//        this text] [--blas-sistema]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <malloc.h>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ai/capas.h"
#include "ai/motor.h"
#include "base/json.h"
#include "bench/ai_torch.h"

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

// The best of five calls after one to warm up, three where that one took 0.2 s or more: the same
// rule as bench/ai_motor.py applies to torch.
double mejor_ms(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const int reps = std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(200) ? 5 : 3;
    double best = 1e300;
    for (int i = 0; i < reps; ++i) {
        const auto t = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    }
    return best;
}

std::vector<int64_t> v(const json& j) { return j.get<std::vector<int64_t>>(); }

// bench/ai_motor.py kept running: one shape written on its input, its best time read back.
class Torch {
public:
    explicit Torch(const bench::TorchBlas& blas_hijo) {
        int a[2], b[2];
        if (pipe(a) != 0 || pipe(b) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(a[0], 0);
            dup2(b[1], 1);
            close(a[1]);
            close(b[0]);
            blas_hijo.aplicar();
            const std::string h = std::to_string(blas_hijo.hilos);
            execl("/usr/bin/python3", "python3", BV_SOURCE_DIR "/bench/ai_motor.py", h.c_str(), nullptr);
            _exit(127);
        }
        close(a[0]);
        close(b[1]);
        in_ = fdopen(a[1], "w");
        out_ = fdopen(b[0], "r");
        blas = linea("BLAS ").substr(5);
        hilos_torch = linea("THREADS ").substr(8);
    }
    ~Torch() {
        fclose(in_);
        fclose(out_);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    double ms(const json& forma) {
        const std::string l = forma.dump() + "\n";
        fwrite(l.data(), 1, l.size(), in_);
        fflush(in_);
        const std::string r = linea(forma[0].get<std::string>() + "\t");
        return std::stod(r.substr(r.find('\t') + 1));
    }
    std::string blas, hilos_torch;

private:
    // The next line that starts with `inicio`; others (oneDNN's DNNL_VERBOSE lines, when profiling
    // both sides) are passed over.
    std::string linea(const std::string& inicio) {
        for (;;) {
            std::string l;
            int c;
            while ((c = fgetc(out_)) != EOF && c != '\n') l.push_back(static_cast<char>(c));
            if (l.rfind(inicio, 0) == 0) return l;
            if (c == EOF) throw std::runtime_error("torch no disponible (bench/ai_motor.py no contesta)");
        }
    }
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    bench::TorchBlas blas_hijo = bench::elegir_blas(argc, argv);
    std::vector<int> lista_hilos;
    {
        const std::string a = argc > 1 ? argv[1] : "4";
        for (size_t i = 0; i < a.size();) {
            const size_t j = std::min(a.find(',', i), a.size());
            lista_hilos.push_back(std::max(1, std::atoi(a.substr(i, j - i).c_str())));
            i = j + 1;
        }
        if (lista_hilos.empty()) lista_hilos.push_back(4);
    }
    const int rondas = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    bench::asignacion_del_trabajador();
    auto conv = [](std::string n, std::vector<int64_t> x, std::vector<int64_t> w, std::vector<int64_t> s,
                   std::vector<int64_t> p, bool t) {
        return Forma{std::move(n), t ? "conv_transpose" : "conv", {{"x", x}, {"w", w}, {"stride", s}, {"padding", p}}};
    };
    std::vector<Forma> formas{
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
        // The deepest frequency layer: both sides run oneDNN's blocked kernel here (our row kernel is
        // slower), with its reorders of the input and output; ours keeps the weights reordered.
        conv("htdemucs freq enc 192->384 (8,1) s(4,1) p(2,0) (1x192x32x336)", {1, 192, 32, 336}, {384, 192, 8, 1},
             {4, 1}, {2, 0}, false),
        conv("htdemucs time dec 96->48 k8 s4 (1x96x22050)", {1, 96, 22050}, {96, 48, 8}, {4}, {0}, true),
        conv("htdemucs freq dec 96->48 (8,1) s(4,1) (1x96x128x336)", {1, 96, 128, 336}, {96, 48, 8, 1}, {4, 1}, {0, 0}, true),
        {"transformer linear 1500x512 -> 2048", "linear", {{"x", {1, 1500, 512}}, {"w", {2048, 512}}}},
        {"transformer linear 1500x2048 -> 512", "linear", {{"x", {1, 1500, 2048}}, {"w", {512, 2048}}}},
        {"attention 8 heads x 1500 frames x 64", "attention", {{"q", {1, 8, 1500, 64}}}},
    };
    if (argc > 3) {
        const std::string solo = argv[3];
        std::erase_if(formas, [&](const Forma& f) { return f.nombre.find(solo) == std::string::npos; });
    }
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

    auto mejor = [](std::map<std::string, double>& m, const std::string& k, double ms) {
        auto it = m.find(k);
        if (it == m.end() || ms < it->second) m[k] = ms;
    };
    std::vector<double> peores;
    for (const int hilos : lista_hilos) {
        ai::fijar_hilos(hilos);
        blas_hijo.hilos = hilos;
        bench::TorchBlas igual = blas_hijo, tal_cual = blas_hijo;
        igual.malloc_igual = true;
        tal_cual.malloc_igual = false;
        const std::string carga0 = bench::carga();
        std::map<std::string, double> nuestro, nuestro_nuevo, torch_ms, torch_tal_cual;
        {
            Torch torch(igual), torch_tc(tal_cual);
            const bool blas_referencia = !bench::blas_optimizada(torch.blas);
            // Each side warms up inside its own timing (one call, not counted); the order within a
            // shape turns round by round so no side always runs right after another's calls.
            for (int r = 0; r < rondas; ++r)
                for (size_t i = 0; i < formas.size(); ++i) {
                    const std::string& k = formas[i].nombre;
                    auto nuestro_n = [&] { mejor(nuestro_nuevo, k, mejor_ms(nuevo[i])); };
                    auto torch_i = [&] { mejor(torch_ms, k, torch.ms(lista[i])); };
                    auto torch_t = [&] { mejor(torch_tal_cual, k, torch_tc.ms(lista[i])); };
                    if (r % 2 == 0) { nuestro_n(); torch_i(); torch_t(); }
                    else { torch_i(); nuestro_n(); torch_t(); }
                    mejor(nuestro, k, mejor_ms(reusado[i]));
                }
            std::printf("threads %d, rounds %d, load average %s before, %s after; ours: allocation as the add-on worker "
                        "(mmap threshold 512 MiB, trim threshold 1 GiB)\n",
                        hilos, rondas, carga0.c_str(), bench::carga().c_str());
            std::printf("  torch on equal terms (%s threads): BLAS %s\n", torch.hilos_torch.c_str(), torch.blas.c_str());
            std::printf("  torch as shipped     (%s threads): BLAS %s\n", torch_tc.hilos_torch.c_str(),
                        torch_tc.blas.c_str());
            if (blas_referencia)
                std::printf("torch runs its matrix products on the unoptimised reference BLAS: no ratio for those shapes\n");
            std::printf("%-66s %9s %9s %7s %10s %7s %9s %7s\n", "shape", "ours ms", "torch ms", "ratio", "shipped ms",
                        "ratio", "kept ms", "ratio");
            double peor = 1e300;
            for (const auto& f : formas) {
                const double n = nuestro_nuevo[f.nombre], b = torch_ms[f.nombre], tc = torch_tal_cual[f.nombre],
                             a = nuestro[f.nombre];
                const bool sin_ratio = blas_referencia && (f.op == "linear" || f.op == "attention");
                if (sin_ratio) {
                    std::printf("%-66s %9.2f %9.2f %7s %10.2f %7s %9.2f %7s\n", f.nombre.c_str(), n, b, "-", tc, "-", a,
                                "-");
                    continue;
                }
                peor = std::min(peor, b / n);
                std::printf("%-66s %9.2f %9.2f %7.2f %10.2f %7.2f %9.2f %7.2f\n", f.nombre.c_str(), n, b, b / n, tc,
                            tc / n, a, b / a);
            }
            std::printf("lowest ratio at %d threads (torch on equal terms / ours, both allocating) %.2f (goal >= 1.0)\n\n",
                        hilos, peor);
            peores.push_back(peor);
        }
    }
    if (lista_hilos.size() > 1) {
        std::printf("lowest ratio per thread count:");
        for (size_t i = 0; i < lista_hilos.size(); ++i) std::printf(" %d: %.2f", lista_hilos[i], peores[i]);
        std::printf(" (goal >= 1.0)\n");
    }
    return 0;
}
