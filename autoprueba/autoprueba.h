// The self-test mode: builds a synthetic wedding, runs the real synchronisation with clock
// correction, export and mastering on it, checks every result and writes "autoprueba.json".
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace autoprueba {

constexpr double DRIFT_PPM = 400.0;

struct ClipPrueba {
    double start;
    double length;
    std::string file;
};
// The camera groups and their files, in the order visited.
const std::vector<std::pair<std::string, std::vector<ClipPrueba>>>& CLIPS();

// What the run takes from the rest of the program; every member has a working default except
// `certificados`, which the caller provides (without it step 12 reports no trust set-up).
struct Servicios {
    std::function<bool()> have_av;                       // HAVE_AV
    std::function<std::string()> av_error;              // AV_ERROR
    std::function<bool()> compilado;                     // COMPILADO
    std::function<std::pair<bool, std::string>()> certificados;
    // Masters film into carpeta (target "redes", no dialogue levelling, no AI); its report.
    std::function<base::json(const std::string& film, const std::string& carpeta)> masterizar;
    // Called once the wedding is written and fingerprinted (tests damage a file here).
    std::function<void(const std::string& boda)> tras_boda;
};

// Records one step: appends {"paso", "ok", "detalle"} to the report's "pasos" and prints its
// console line; returns ok.
bool paso(base::json& informe, const std::string& nombre, bool ok, const std::string& detalle = "");
// The console line of a step: "OK    " or "FALLO " then the title, then two blanks and the
// detail when there is one.
std::string linea_paso(const std::string& nombre, bool ok, const std::string& detalle);

// The self-test into folder out (created with its parents): 0 when every step passed, else 1.
// Errors before the steps (the folder, the system description) and while writing the report
// propagate.
int main(const std::string& out, const Servicios& servicios = {});

// One-line description of the operating system (name, release, version).
std::string plataforma();
// Names of the compiler and libraries this program was built with.
std::string version_motor();
// An exception's kind and message, for reports.
std::string describir(const std::exception& e);

}  // namespace autoprueba
