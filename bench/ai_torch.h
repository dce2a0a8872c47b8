// How the AI benches start PyTorch, their reference. Debian's torch links libblas.so.3, whose system
// alternative stays on the unoptimised reference BLAS (the test suite's torch oracle reads the same
// library, so the benches leave the system alone). When Debian's OpenBLAS is installed, the torch
// child alone is pointed at it with LD_LIBRARY_PATH, its threads set to the bench's count, so both
// sides multiply matrices on an optimised library with the same threads. "--blas-sistema" keeps the
// system's library (then the benches say so and give no ratio where the BLAS does the work).
// Allocation: our side runs with the add-on worker's settings (mallopt: blocks up to 512 MiB come
// from the heap, which is trimmed only past 1 GiB free), so a large output is not a fresh mapping
// paying its page faults on every call. "Equal terms" gives the torch child the same two settings
// through glibc's MALLOC_MMAP_THRESHOLD_ and MALLOC_TRIM_THRESHOLD_; "as shipped" leaves glibc's
// defaults. The benches time both, the goal being on equal terms.
#pragma once
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/medida.h"

extern char** environ;

namespace bench {

inline constexpr const char* kDirOpenBlas = "/usr/lib/x86_64-linux-gnu/openblas-pthread";

// The add-on worker's allocation settings, as the benches' own processes take them.
inline constexpr int kMmapUmbral = 512 << 20;
inline constexpr int kTrimUmbral = 1024 << 20;

inline void asignacion_del_trabajador() {
    mallopt(M_MMAP_THRESHOLD, kMmapUmbral);
    mallopt(M_TRIM_THRESHOLD, kTrimUmbral);
}

struct TorchBlas {
    bool openblas = false;  // the torch child loads OpenBLAS from kDirOpenBlas
    int hilos = 1;
    bool malloc_igual = false;  // the torch child takes our allocation settings (equal terms)

    // How the child allocates, for the benches' output.
    std::string asignacion() const {
        return malloc_igual ? "equal terms (MALLOC_MMAP_THRESHOLD_=" + std::to_string(kMmapUmbral) +
                                  " MALLOC_TRIM_THRESHOLD_=" + std::to_string(kTrimUmbral) + ", as ours)"
                            : "as shipped (glibc's default allocation)";
    }

    // "NAME=value" entries the torch child gets on top of this process's environment.
    std::vector<std::string> variables() const {
        const std::string h = std::to_string(hilos);
        std::vector<std::string> v{"OPENBLAS_NUM_THREADS=" + h, "OMP_NUM_THREADS=" + h, "BV_TORCH_HILOS=" + h};
        if (malloc_igual) {
            v.push_back("MALLOC_MMAP_THRESHOLD_=" + std::to_string(kMmapUmbral));
            v.push_back("MALLOC_TRIM_THRESHOLD_=" + std::to_string(kTrimUmbral));
        }
        if (openblas) {
            const char* prev = std::getenv("LD_LIBRARY_PATH");
            v.push_back(std::string("LD_LIBRARY_PATH=") + kDirOpenBlas + (prev && *prev ? std::string(":") + prev : ""));
        }
        return v;
    }
    // Names the child must not inherit: glibc's allocation settings, which only variables() may give.
    static std::vector<std::string> quitadas() { return {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "GLIBC_TUNABLES"}; }
    // This process's environment with variables() in place of the same names (for base::run).
    std::vector<std::string> entorno() const {
        std::vector<std::string> out = variables();
        for (char** e = environ; *e; ++e) {
            const char* eq = std::strchr(*e, '=');
            if (!eq) continue;
            const std::string nombre(*e, static_cast<size_t>(eq - *e + 1));
            bool tapada = false;
            for (const auto& v : variables()) tapada = tapada || v.rfind(nombre, 0) == 0;
            for (const auto& q : quitadas()) tapada = tapada || nombre == q + "=";
            if (!tapada) out.emplace_back(*e);
        }
        return out;
    }
    // "env -u NAME ... NAME=value ... " to put before a shell command line.
    std::string prefijo_shell() const {
        std::string s = "env";
        for (const auto& q : quitadas()) s += " -u " + q;
        for (const auto& v : variables()) s += " '" + v + "'";
        return s + " ";
    }
    // Sets variables() in this process: for the child just forked, before its exec.
    void aplicar() const {
        for (const auto& q : quitadas()) unsetenv(q.c_str());
        for (const auto& v : variables()) {
            const auto eq = v.find('=');
            setenv(v.substr(0, eq).c_str(), v.substr(eq + 1).c_str(), 1);
        }
    }
};

// OpenBLAS when its folder is there, unless "--blas-sistema" is among the arguments; that flag is
// taken out of argv (argc follows), so the positional arguments keep their places. The caller sets
// the threads.
inline TorchBlas elegir_blas(int& argc, char** argv) {
    bool sistema = false;
    int j = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--blas-sistema") == 0) sistema = true;
        else argv[j++] = argv[i];
    }
    argc = j;
    argv[argc] = nullptr;
    TorchBlas t;
    t.openblas = !sistema && access((std::string(kDirOpenBlas) + "/libblas.so.3").c_str(), R_OK) == 0;
    return t;
}

// Whether a BLAS description from bench/ai_blas.py names an optimised library.
inline bool blas_optimizada(const std::string& desc) {
    return desc.find("openblas") != std::string::npos || desc.find("mkl") != std::string::npos ||
           desc.find("blis") != std::string::npos;
}

}  // namespace bench
