// brisvane-ia: the AI add-on's interpreter. It runs one of three program texts: the worker
// (plugin operation with protocol lines "P <fraction> <message>" and "R <json>"), the availability
// probe (which also prints "M <record>" of the models it holds) and the install test; "-u" makes
// the standard streams unbuffered.
#include <dlfcn.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}
#include <oneapi/dnnl/dnnl.hpp>

#include "ai/interprete.h"
#include "ai/modelos_ia.h"

namespace {

using Ejecutar = int (*)(const char*, void (*)(void*, double, const char*), void*, char**);
using Liberar = void (*)(char*);

int fallo(const std::string& m) {
    std::fprintf(stderr, "%s\n", m.c_str());
    std::fflush(stderr);
    return 1;
}

// The engine and the media libraries answer: the probe's whole work.
void cargar_motor() {
    dnnl::engine e(dnnl::engine::kind::cpu, 0);
    (void)e;
    (void)avformat_version();
}

void* cargar_plugin(const std::string& codigo) {
    const std::string ruta = codigo + "/" + std::string(ai::PLUGIN_MEJORAS);
    void* h = dlopen(ruta.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) throw std::runtime_error(std::string("no se puede cargar el módulo: ") + dlerror());
    return h;
}

void progreso(void*, double f, const char* m) {
    std::printf("P %.4f %s\n", f, m ? m : "");
    std::fflush(stdout);
}

int ayudante(const std::string& codigo, const std::string& peticion) {
    void* h = cargar_plugin(codigo);
    auto ejecutar = reinterpret_cast<Ejecutar>(dlsym(h, "brisvane_ia_ejecutar"));
    auto liberar = reinterpret_cast<Liberar>(dlsym(h, "brisvane_ia_liberar"));
    if (!ejecutar || !liberar) return fallo("el módulo de IA está incompleto");
    char* salida = nullptr;
    const int rc = ejecutar(peticion.c_str(), progreso, nullptr, &salida);
    const std::string texto = salida ? salida : "";
    liberar(salida);
    if (rc != 0) return fallo(texto);
    std::printf("R %s\n", texto.c_str());
    std::fflush(stdout);
    return 0;
}

int comprobar(const std::string& codigo) {
    cargar_motor();
    void* h = cargar_plugin(codigo);
    if (!dlsym(h, "brisvane_ia_ejecutar")) return fallo("el módulo de IA está incompleto");
    std::printf("ok\n");
    std::fflush(stdout);
    return 0;
}

int uso() {
    return fallo("uso: brisvane-ia [-u] -c PROGRAMA [ARGUMENTOS...] | brisvane-ia --probar | brisvane-ia CODIGO PETICION");
}

}  // namespace

int main(int argc, char** argv) {
    // A worker never outlives the program that started it: when that program ends in any way,
    // the system ends the worker too, instead of leaving it computing for nobody.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return 1;
    // Layers allocate and free large buffers over and over: keep them in the heap instead of
    // mapping fresh pages each time.
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 1024 << 20);
    std::vector<std::string> a(argv + 1, argv + argc);
    size_t i = 0;
    while (i < a.size() && a[i] == ai::OPCION_SIN_BUFER) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        std::setvbuf(stderr, nullptr, _IONBF, 0);
        ++i;
    }
    std::string programa;
    std::vector<std::string> args;
    if (i < a.size() && a[i] == "--probar") {
        programa = ai::PROGRAMA_SONDA;
    } else if (i + 1 < a.size() && a[i] == ai::OPCION_PROGRAMA) {
        programa = a[i + 1];
        args.assign(a.begin() + static_cast<long>(i) + 2, a.end());
    } else if (a.size() - i == 2) {  // the short worker form: code folder, request
        programa = ai::PROGRAMA_AYUDANTE;
        args.assign(a.begin() + static_cast<long>(i), a.end());
    } else {
        return uso();
    }
    try {
        if (programa == ai::PROGRAMA_SONDA) {
            cargar_motor();
            // Which trained models the add-on holds, for the program's availability record.
            if (const char* m = std::getenv(std::string(ai::VAR_MODELOS).c_str()); m && *m) {
                std::printf("M %s\n", ai::modelos_json(ai::modelos_en(m)).c_str());
                std::fflush(stdout);
            }
            return 0;
        }
        if (programa == ai::PROGRAMA_COMPROBAR && args.size() >= 1) return comprobar(args[0]);
        if (programa == ai::PROGRAMA_AYUDANTE && args.size() >= 2) return ayudante(args[0], args[1]);
    } catch (const std::exception& e) {
        return fallo(e.what());
    }
    return uso();
}
