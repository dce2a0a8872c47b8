// generar_bateria CARPETA: writes the regression battery's cases and manifest.
#include <cstdio>
#include <exception>

#include "bateria/generar.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "uso: generar_bateria CARPETA\n");
        return 2;
    }
    try {
        bateria::generar(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
