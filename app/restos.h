// The program's own leftovers on disk: working files in ".dravenel_tmp" and ".brisvane_tmp",
// partial results ("*.parcial") and private temporary folders that a cancelled, failed or
// killed job left behind, found through a small record of the folders each job wrote into.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace app {

// One folder a job wrote into: the process that ran the job, when the job started (epoch
// seconds), whether the folder is wholly the job's own (removed with its content) or a user's
// folder (only the program's recognisable files in it go), and whether the job made it (then
// it goes too when nothing else is left in it).
struct Resto {
    std::string carpeta;
    int64_t pid = 0;
    double desde = 0.0;
    bool propia = false;
    bool creada = false;
};

// The record file of unfinished work (start-up sets it in the data folder). Without one the
// record is kept in memory only.
void usar_registro_restos(const std::filesystem::path& archivo);
// Notes a folder before the job writes into it; an entry already noted is kept once.
void anotar_resto(const Resto& r);
// The entries of one job (pid and start), dropped once the job has cleaned up.
void olvidar_restos(int64_t pid, double desde);
std::vector<Resto> restos_anotados();

// Removes what the job of (pid, desde) left in one folder: regular files named "<digits>_…"
// in its ".dravenel_tmp" and ".brisvane_tmp" (the number being pid or a process that no longer
// runs: the job's own or its worker's) modified since desde, then those two folders when left
// empty; with parciales also the regular files "*.parcial" of the folder modified since desde.
// A folder that is wholly the job's (propia) goes with everything in it, one the job made
// (creada) when it is left empty. Never throws.
void limpiar_resto(const Resto& r, bool parciales);

// Start-up: every noted folder of a run whose process no longer runs is cleaned (partial files
// included) and its entry dropped; entries of other running copies of the program stay.
void limpiar_restos_al_arrancar();

// For an end of the process whose job did not stop in time: cleans every folder this process
// noted, partial files included, and drops the notes.
void limpiar_restos_de_este_proceso();

// True when a process with that id runs (the program's own id included).
bool proceso_vivo(int64_t pid);
int64_t este_proceso();

}  // namespace app
