// The update driver and the command-line update test.
#include "update/actualizar.h"

#include <cmath>
#include <cstdio>

#include "base/files.h"
#include "base/paths.h"
#include "update/comprobar.h"
#include "update/instalar.h"

namespace update {

// Chains the steps of one update, each fed by the one before: the check's record gives the
// download its address and hash, and the downloaded path goes to the installer. A failed check
// comes back as an "error" field, which becomes an exception here, while the later steps throw by
// themselves. The command-line test runs the same chain and turns its outcome into printed lines
// and an exit code.
base::json actualizar(const Progreso& progreso, const base::Event* cancel, bool reabrir,
                      const Entorno& e, const platform::ScriptStarter& starter) {
    // Calling an empty std::function throws, so a missing callback is replaced by one that does
    // nothing.
    const Progreso p = progreso ? progreso : Progreso([](double, const std::string&) {});
    p(0, "Buscando la versión nueva…");
    base::json info = comprobar(e, 20);
    if (!base::truth(info.value("hay", base::json(false)))) {
        auto it = info.find("error");
        if (it != info.end() && base::truth(*it))
            throw ErrorActualizar(it->is_string() ? it->get<std::string>() : base::dumps(*it));
        throw ErrorActualizar(std::string(YA_ULTIMA));
    }
    // Declared before the install because the package lies in this folder, which must exist until
    // instalar returns.
    base::TempDir carpeta("brisvane_act_");
    const base::json& version = info["version"];
    const std::string vtext = version.is_string() ? version.get<std::string>() : base::dumps(version);
    const std::string paquete = descargar(info, base::path_str(carpeta.path()), e, p, cancel);
    p(0.92, "Instalando la versión " + vtext + "…");
    const std::string app = instalar(paquete, reabrir, e, starter);
    p(1.0, "Listo");
    base::json r = base::json::object();
    r["version"] = version;
    r["app"] = app;
    return r;
}

int prueba_cli(const std::vector<std::string>&) {
    try {
        auto linea = [](double f, const std::string& m) {
            // Cut, not rounded: 0.4567 prints as " 45%", and 100 appears only once the fraction
            // reaches 1.0.
            const long pct = static_cast<long>(std::trunc(100.0 * f));
            std::printf("%3ld%% %s\n", pct, m.c_str());
            std::fflush(stdout);
        };
        base::json r = actualizar(linea, nullptr, false, entorno(true));
        const base::json& v = r["version"];
        std::printf("ACTUALIZADO A %s EN %s\n",
                    (v.is_string() ? v.get<std::string>() : base::dumps(v)).c_str(),
                    r["app"].get<std::string>().c_str());
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& ex) {
        std::printf("ERROR %s\n", ex.what());
        std::fflush(stdout);
        return 1;
    } catch (...) {
        std::printf("ERROR error desconocido\n");
        std::fflush(stdout);
        return 1;
    }
}

}  // namespace update
