// The plugin "libmejoras_ia.so" that the add-on carries in its "codigo" folder: the program's own AI
// operations behind a small C interface, loaded by the worker executable.
#include <cstdlib>
#include <cstring>
#include <exception>

#include "ai/externo.h"
#include "ai/modelo.h"
#include "ai/operaciones.h"
#include "ai/trabajo_ia.h"
#include "base/json.h"
#include "base/version.h"

namespace {

char* copia(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// The operations this plugin carries, registered when the worker loads it.
const bool registradas = [] {
    ai::_modelos_del_trabajador();
    ai::registrar_operaciones_separacion();
    return true;
}();

}  // namespace

extern "C" {

// The product version the plugin was built with.
__attribute__((visibility("default"))) const char* brisvane_ia_version() { return BV_VERSION; }

// Runs one request (JSON text). Returns 0 with *salida = the result record as ASCII JSON text, or 1
// with *salida = the error's message. progreso(ud, fraction, message) reports progress. The caller
// frees *salida with brisvane_ia_liberar.
__attribute__((visibility("default"))) int brisvane_ia_ejecutar(const char* peticion,
                                                                void (*progreso)(void*, double, const char*), void* ud,
                                                                char** salida) {
    // Files and folders the operation makes are announced on the worker's output, so a caller that
    // kills the worker removes exactly them.
    ai::set_anunciar(true);
    try {
        const base::json p = base::loads(peticion ? peticion : "");
        const base::json r = ai::ejecutar_peticion(p, [&](double f, const std::string& m) {
            if (progreso) progreso(ud, f, m.c_str());
        });
        *salida = copia(base::dumps(r));
        return 0;
    } catch (const std::exception& e) {
        *salida = copia(e.what());
    } catch (...) {
        *salida = copia("error desconocido");
    }
    return 1;
}

__attribute__((visibility("default"))) void brisvane_ia_liberar(char* p) { std::free(p); }

}  // extern "C"
