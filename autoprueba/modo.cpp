/*
 * Runs the two self-test modes behind a barrier that turns an escaping exception into a line on
 * the error output and status 1. One hands an output folder and the certificate check to main; the
 * other passes its arguments to pruebas_main.
 */
#include "autoprueba/modo.h"

#include <cstdio>
#include <exception>

#include "autoprueba/caso.h"
#include "autoprueba/pruebas.h"
#include "base/paths.h"
#include "platform/data_dir.h"

namespace autoprueba {

int modo_autoprueba(const std::string& folder, std::function<std::pair<bool, std::string>()> certificados) {
    Servicios servicios;
    servicios.certificados = std::move(certificados);
    try {
        const std::string out =
            folder.empty() ? base::path_str(platform::home_dir() / "Brisvane autoprueba") : folder;
        return main(out, servicios);
    } catch (const std::exception& e) {
        const std::string d = describir(e);
        std::fprintf(stderr, "%s\n", d.c_str());
        std::fflush(stderr);
        return 1;
    } catch (...) {
        std::fprintf(stderr, "error desconocido\n");
        return 1;
    }
}

int modo_pruebas(const std::vector<std::string>& args) {
    try {
        return pruebas_main(args);
    } catch (const std::exception& e) {
        const std::string d = describir(e);
        std::fprintf(stderr, "%s\n", d.c_str());
        std::fflush(stderr);
    } catch (...) {
        std::fprintf(stderr, "error desconocido\n");
    }
    // pruebas_main does this wait itself before its normal return; an exception may have skipped
    // it, so it is made here.
    esperar_cancelaciones();
    return 1;
}

}  // namespace autoprueba
