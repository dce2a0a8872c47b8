// The regression battery's case runner (one stored case synchronised, exported and judged) and
// its extra tests: repeatability, cancelling half-way and a long recording.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "engine/types.h"

namespace autoprueba {

constexpr double TOL_SYNC = 0.04;   // default accuracy of a synchronised file (s)
constexpr double TOL_WRONG = 0.5;   // beyond this a placed file is a grave failure (s)

using CasoPrueba = base::json;      // one case of "manifiesto.json"
using ResultadoCaso = base::json;   // what run_case returns

// One judged file, from the finished job: what the rule table needs.
struct Juicio {
    std::vector<std::string> fallos, graves;
    std::optional<double> precision;   // joins the accuracy list
};
// The rule table for one entry: file name, expectation, outcome ("sync", "hora", "nosync",
// "ilegible"), measured error (s) and the entry's tolerance (s); start_nulo when "start" is null.
Juicio juzgar(const std::string& archivo, const std::string& esperado, const std::string& resultado,
              std::optional<double> error, bool start_nulo, double tolerancia);

// A problem of a timeline check as a failure line: the prefix ("XML: ", "FCPXML: ") once, even
// when the check's own text already begins with it.
std::string con_prefijo(const std::string& prefijo, const std::string& problema);

// Steps of run_case that judge every entry of "archivos" against the finished job: fills "detalle",
// adds to "fallos"/"graves" and sets "peor_error_ms"/"media_error_ms". A clip without a start in
// `positions` is reported as a failure of the case, never thrown.
void juzgar_archivos(const CasoPrueba& caso, const engine::SyncResult& job, ResultadoCaso& r);

// Runs and judges one case of the battery folder `base`; exports and drift copies go to out_dir.
// Failures of the sync and the exports are inside the result; malformed cases throw.
ResultadoCaso run_case(const std::string& base, const CasoPrueba& caso, const std::string& out_dir);

// The case twice: empty when both runs give the same non-empty positions, else one text.
std::vector<std::string> prueba_repetible(const std::string& base, const CasoPrueba& caso, const std::string& out_dir);
// The positions of two runs judged (the text form of repeatability).
std::vector<std::string> comparar_posiciones(const base::json* a, const base::json* b);
// The case's job cancelled 0.15 s after its start: (problems, outcome "terminó", "cancelado",
// "error: ..." or none while it still runs after 60 s).
std::pair<std::vector<std::string>, std::optional<std::string>> prueba_cancelar(const std::string& base,
                                                                               const CasoPrueba& caso);
// The cancel test's checks, in order: whether the job's thread ended within the wait, its
// outcome, and whether the job's temporary folder is still there (checked in both cases).
std::vector<std::string> problemas_cancelar(bool termino, const std::optional<std::string>& resultado,
                                            bool quedan_temporales);
// Waits for the jobs of cancel tests that had not stopped in time (the process ends after them).
void esperar_cancelaciones();
class Rng;
// The sorted starts of the long test's eight one-minute clips in a recording of T seconds, drawn
// from `rng` (eight draws): never two overlapping where eight separate minutes fit.
std::vector<double> inicios_larga(double T, Rng& rng);
// A synthetic recording of `minutos` minutes and eight one-minute clips of it, synchronised and
// measured; its record. Errors propagate (the working folder then stays). With `conservar`
// (benchmarks) the working folder is kept and its path stored there.
base::json prueba_larga(const std::string& out_dir, int minutos = 90, std::string* conservar = nullptr);

// Python's notation of a text, a list of texts and a record (console lines of the battery).
std::string py_texto(const std::string& s);
std::string py_lista(const std::vector<std::string>& v);
std::string py_valor(const base::json& v);

}  // namespace autoprueba
