/*
 * Runs the regression battery from the command line and turns its outcome into console lines, a
 * JSON report and an exit status. pruebas_main loads the manifest, judges each case with run_case
 * and then runs the extra tests: the first case for repeatability, the second for cancelling, the
 * fifth with few open files and, on request, a long recording. Results gather in one JSON object,
 * informe, from which the totals are counted at the end. An exception from a case or from the
 * first three extras ends the run before the report is written.
 */
#include "autoprueba/pruebas.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <sys/resource.h>

#include "autoprueba/autoprueba.h"
#include "autoprueba/caso.h"
#include "autoprueba/comprobar.h"
#include "base/files.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/text.h"
#include "engine/media.h"

namespace autoprueba {

namespace fs = std::filesystem;
using base::json;

namespace {

void imprimir(const std::string& l) {
    std::fwrite(l.data(), 1, l.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed line by line, so progress shows during long cases and survives an abrupt end of the
    // process.
    std::fflush(stdout);
}

// A steady clock, so a change of the system time cannot distort the durations; only differences
// between two calls have a meaning.
double ahora() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Pads by characters, not bytes, to keep the columns aligned: "año" takes four bytes but counts as
// three, so a width of 6 adds three spaces. Longer text is not cut.
std::string izquierda(const std::string& s, size_t ancho) {
    const size_t n = base::cp_len(s);
    return n >= ancho ? s : s + std::string(ancho - n, ' ');
}

std::string numero_o_none(const json& r, const char* k) {
    if (!r.contains(k) || r[k].is_null()) return "None";
    return py_valor(r[k]);
}

const char* const ETIQUETA_AV = "libav (FFmpeg)";

}  // namespace

json leer_manifiesto(const std::string& carpeta) {
    const std::string texto = base::read_text_file(base::to_path(carpeta) / "manifiesto.json", base::kStateFileCap);
    // Searching backwards from position 0 tests only the start of the text, not the whole of it.
    if (texto.rfind("\xEF\xBB\xBF", 0) == 0) throw std::runtime_error("manifiesto.json empieza con una marca de orden de bytes");
    json m = base::loads(texto);
    if (!m.is_object() || !m.contains("casos") || !m["casos"].is_array()) throw std::runtime_error("manifiesto.json sin \"casos\"");
    return m;
}

std::string linea_detalle(const json& d) {
    // The sign is always printed, which tells early from late: 12.5 gives "  +12.5 ms". A null
    // error leaves the column empty.
    const std::string err = d.at("error_ms").is_null() ? "" : base::format("%+7.1f ms", d["error_ms"].get<double>());
    std::string nota;
    const json& n = d.at("nota");
    if (n.is_string()) {
        // Null, "", [] and {} all mean no note; any other value that is not text throws.
        if (!n.get<std::string>().empty()) nota = "(" + n.get<std::string>() + ")";
    } else if (!n.is_null() && !(n.is_array() && n.empty()) && !(n.is_object() && n.empty())) {
        throw std::runtime_error("nota que no es texto");
    }
    return "   " + izquierda(base::cp_left(d.at("archivo").get<std::string>(), 46), 46) + " esperado " +
           izquierda(d.at("esperado").get<std::string>(), 18) + " -> " + izquierda(d.at("resultado").get<std::string>(), 8) +
           " " + err + " " + nota;
}

std::string linea_resumen(const json& r) {
    const bool bien = r["graves"].empty() && r["fallos"].empty();
    return std::string("   -> ") + (bien ? "BIEN" : "CON PROBLEMAS") + " · peor " + numero_o_none(r, "peor_error_ms") +
           " ms · " + numero_o_none(r, "segundos") + " s";
}

int pruebas_main(const std::vector<std::string>& args) {
    auto it = std::find(args.begin(), args.end(), "--pruebas");
    // The distance counts the flag itself, so 3 means the flag and two values after it.
    if (it == args.end() || args.end() - it < 3) throw std::invalid_argument("uso: --pruebas CARPETA_CASOS CARPETA_RESULTADOS [--larga]");
    const std::string base = *(it + 1), out = *(it + 2);
    const bool larga = std::find(args.begin(), args.end(), "--larga") != args.end();
    fs::create_directories(base::to_path(out));
    const json manifiesto = leer_manifiesto(base);
    const json& casos = manifiesto["casos"];

    const bool have_av = engine::have_av();
    json informe = json::object();
    informe["plataforma"] = plataforma();
    informe["version_motor"] = version_motor();
    informe["ffmpeg_interno"] = have_av;
    informe["compilado"] = engine::compilado();
    informe["casos"] = json::array();
    informe["extra"] = json::object();
    imprimir("Brisvane · batería de pruebas · " + plataforma() + " · " + ETIQUETA_AV + " " + (have_av ? "True" : "False"));
    // A compiled app that cannot load its library stops here with status 1, before any case runs
    // and without a report.
    if (engine::compilado() && !have_av) {
        imprimir(std::string("GRAVE: la app compilada no carga su ") + ETIQUETA_AV + ":\n" + engine::av_error());
        return 1;
    }
    const double t0 = ahora();

    for (const auto& caso : casos) {
        imprimir(base::format("\n== %s (%d archivos): %s", caso.at("nombre").get<std::string>(), caso.at("archivos").size(),
                              caso.at("descripcion").get<std::string>()));
        json r = run_case(base, caso, out);
        // The positions are dropped before the result is copied into the report; the lines below
        // need only the verdicts.
        r.erase("positions");
        informe["casos"].push_back(r);
        for (const auto& d : r["detalle"]) imprimir(linea_detalle(d));
        for (const auto& g : r["graves"]) imprimir("   GRAVE: " + g.get<std::string>());
        for (const auto& f : r["fallos"]) imprimir("   FALLO: " + f.get<std::string>());
        imprimir(linea_resumen(r));
    }

    json& extra = informe["extra"];
    imprimir("\n== Repetibilidad");
    if (casos.size() < 1) throw std::runtime_error("la batería necesita al menos dos casos");
    const auto rep = prueba_repetible(base, casos[0], out);
    // Success is stored as text and failure as an array, because the summary recognises an extra
    // with problems by its non-empty array.
    extra["repetible"] = rep.empty() ? json("bien") : json(rep);
    imprimir(rep.empty() ? "   BIEN" : "   FALLO: " + rep.front());

    imprimir("\n== Cancelar a mitad");
    if (casos.size() < 2) throw std::runtime_error("la batería necesita al menos dos casos");
    auto [problemas, resultado] = prueba_cancelar(base, casos[1]);
    // A job that finished before the cancellation proves nothing, so this outcome counts as a
    // problem even when the other checks found none.
    if (resultado == std::optional<std::string>("terminó"))
        problemas.push_back("la sincronización terminó antes de poder cancelarla (la prueba no ha comprobado nada)");
    if (problemas.empty()) {
        extra["cancelar"] = "bien (" + resultado.value_or("None") + ")";
        imprimir("   BIEN (" + resultado.value_or("None") + ")");
    } else {
        extra["cancelar"] = problemas;
        std::string j;
        for (const auto& p : problemas) j += (j.empty() ? "" : "; ") + p;
        imprimir("   FALLO: " + j);
    }

    imprimir("\n== Límite de archivos abiertos");
    if (casos.size() < 5) throw std::runtime_error("la batería necesita al menos cinco casos");
    struct rlimit antes {};
    if (getrlimit(RLIMIT_NOFILE, &antes) != 0) throw std::runtime_error("no se puede leer el límite de archivos abiertos");
    struct rlimit bajo = antes;
    // Only the soft limit is lowered, and never above the hard one. As the hard limit stays
    // untouched, the old soft limit can be restored without privileges.
    bajo.rlim_cur = std::min<rlim_t>(64, antes.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &bajo) != 0) throw std::runtime_error("no se puede bajar el límite de archivos abiertos");
    json r5 = run_case(base, casos[4], out);
    setrlimit(RLIMIT_NOFILE, &antes);
    // This rerun's failures go into the extras and not into "casos", so they do not enter the
    // totals of graves and fallos.
    json mal = json::array();
    for (const auto& g : r5["graves"]) mal.push_back(g);
    for (const auto& f : r5["fallos"]) mal.push_back(f);
    if (mal.empty()) {
        extra["limite_archivos"] = "bien";
        imprimir("   BIEN con sólo 64 archivos abiertos");
    } else {
        extra["limite_archivos"] = mal;
        std::vector<std::string> dos;
        // The console shows at most two problems; the report keeps them all.
        for (size_t i = 0; i < mal.size() && i < 2; ++i) dos.push_back(mal[i].get<std::string>());
        imprimir("   FALLO: " + py_lista(dos));
    }

    if (larga) {
        imprimir("\n== Grabación larga (90 min)");
        try {
            extra["larga"] = prueba_larga(out);
            imprimir("   " + py_valor(extra["larga"]));
        } catch (const std::exception& e) {
            extra["larga"] = "ERROR: " + describir(e);
            imprimir("   ERROR " + describir(e));
        }
    }

    int64_t graves = 0, fallos = 0;
    for (const auto& r : informe["casos"]) {
        graves += static_cast<int64_t>(r["graves"].size());
        fallos += static_cast<int64_t>(r["fallos"].size());
    }
    std::vector<std::string> con_problemas;
    for (auto e = extra.begin(); e != extra.end(); ++e)
        if (e.value().is_array() && !e.value().empty()) con_problemas.push_back(e.key());
    // -1 stands for an unknown peak and is passed on as it is.
    auto mb = [](double v) { return v < 0 ? json(-1) : json(base::round_to(v, 0)); };
    informe["resumen"] = json{{"graves", graves}, {"fallos", fallos}, {"extra_con_problemas", con_problemas},
                              {"segundos", base::round_to(ahora() - t0, 1)}, {"memoria_pico_mb", mb(_peak_mb())}};
    base::DumpOptions o;
    o.ensure_ascii = false;
    o.indent = 1;
    base::write_file(base::to_path(out) / "informe_pruebas.json", base::dumps(informe, o));
    // Measured again after the report is written, so the peak and the seconds on the console can
    // be slightly higher than those in the file.
    const double pico = _peak_mb();
    imprimir(base::format("\nRESUMEN: %d graves, %d fallos, extras con problemas: %s · %s s · memoria pico %s MB", graves, fallos,
                          con_problemas.empty() ? std::string("ninguno") : py_lista(con_problemas),
                          base::fixed(ahora() - t0, 0), pico < 0 ? std::string("-1") : base::fixed(pico, 0)));
    // Waits only once the report and the summary are out, so a job that is slow to stop does not
    // hold back the results.
    esperar_cancelaciones();
    return graves == 0 && fallos == 0 && con_problemas.empty() ? 0 : 1;
}

}  // namespace autoprueba
