// The scan's search for identical copies on two identical camera files of N MiB (and a third of
// their size that differs in its head): bytes read and wall time of find_duplicados against a
// whole-file comparison of the two copies (read both in 4 MiB pieces and compare), the way a
// search that confirms every byte would spend them. Both run on one thread over files the page
// cache holds (just written), so the figures are the reading's cost without the disk's; from a
// disk the whole-file comparison takes the disk's time for 2 x N MiB.
//   bench_duplicados [MiB]   (default 1024)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "bench/medida.h"
#include "engine/scan.h"

namespace fs = std::filesystem;

namespace {

uint64_t leidos() {
    std::ifstream io("/proc/self/io");
    std::string k;
    uint64_t v = 0;
    while (io >> k >> v)
        if (k == "rchar:") return v;
    return 0;
}

void escribir(const fs::path& p, uint64_t mib, uint32_t semilla_cabeza) {
    std::ofstream f(p, std::ios::binary);
    std::vector<uint32_t> trozo((4u << 20) / 4);
    std::mt19937 g(7);
    for (uint64_t i = 0; i < mib; i += 4) {
        for (auto& x : trozo) x = g();
        if (i == 0) trozo[0] = semilla_cabeza;
        f.write(reinterpret_cast<const char*>(trozo.data()), static_cast<std::streamsize>(trozo.size() * 4));
    }
}

bool iguales(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::string x(4u << 20, '\0'), y(4u << 20, '\0');
    while (true) {
        fa.read(x.data(), static_cast<std::streamsize>(x.size()));
        fb.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (fa.gcount() != fb.gcount() || x.compare(0, static_cast<size_t>(fa.gcount()), y, 0, static_cast<size_t>(fb.gcount())) != 0)
            return false;
        if (fa.gcount() < static_cast<std::streamsize>(x.size())) return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    base::TempDir dir("bv_bench_duplicados_");
    std::vector<engine::Clip> clips;
    for (const char* n : {"A.MP4", "B.MP4", "C.MP4"}) {
        const fs::path p = dir.path() / n;
        escribir(p, mib, n[0] == 'C' ? 1u : 0u);
        engine::Clip c;
        c.path = p.string();
        c.name = n;
        clips.push_back(c);
    }
    double t_nuestro = 1e9, t_ref = 1e9;
    uint64_t b_nuestro = 0, b_ref = 0;
    size_t pares = 0;
    bool igual = false;
    for (int vuelta = 0; vuelta < 3; ++vuelta) {
        uint64_t r0 = leidos();
        auto a = bench::Clock::now();
        pares = engine::find_duplicados(clips).size();
        auto b = bench::Clock::now();
        t_nuestro = std::min(t_nuestro, bench::segundos(a, b));
        b_nuestro = leidos() - r0;
        r0 = leidos();
        a = bench::Clock::now();
        igual = iguales(dir.path() / "A.MP4", dir.path() / "B.MP4");
        b = bench::Clock::now();
        t_ref = std::min(t_ref, bench::segundos(a, b));
        b_ref = leidos() - r0;
    }
    std::printf("copy search, 2 identical files of %llu MiB and a third: pairs %zu (whole comparison says %s)\n",
                static_cast<unsigned long long>(mib), pares, igual ? "equal" : "different");
    std::printf("  find_duplicados       %10.1f MiB read  %8.4f s\n", static_cast<double>(b_nuestro) / 1048576.0, t_nuestro);
    std::printf("  whole-file comparison %10.1f MiB read  %8.4f s\n", static_cast<double>(b_ref) / 1048576.0, t_ref);
    std::printf("  ratio (ours / whole)  time %.5f  bytes %.5f\n", t_nuestro / t_ref,
                static_cast<double>(b_nuestro) / static_cast<double>(b_ref));
    return 0;
}
