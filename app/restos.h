// The program's own leftovers on disk: the partial and working files, working folders and private
// folders of a tool job that was cancelled, failed or killed, known by the exact names the job
// announced before making them. Each running copy of the program keeps its own record of them in
// the data folder, held locked while it runs; a record nobody holds belongs to a copy that ended.
// The record is outside input when read back: only what the disk proves to be the program's own
// is ever removed.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace app {

// One thing a job makes: an announced partial or working file (its exact name), a folder it made
// (removed only when left empty), or a private folder wholly its own (removed with its content),
// with the process that ran the job and when the job started (epoch seconds).
struct Resto {
    enum Tipo { archivo, carpeta, propia };
    Tipo tipo = archivo;
    std::string ruta;
    int64_t pid = 0;
    double desde = 0.0;
};

// The data folder that holds the records (start-up sets it): this copy's record is
// "trabajos_en_curso.<pid>.<n>.json" there, made at the first note and locked for the copy's
// life. An empty folder keeps the record in memory only.
void usar_registro_restos(const std::filesystem::path& carpeta_datos);
// Notes a thing before the job makes it (appended to this copy's record at once); a note already
// there is kept once.
void anotar_resto(const Resto& r);
// Drops the notes of one job (pid and start) once it has cleaned up.
void olvidar_restos(int64_t pid, double desde);
// This copy's notes still held.
std::vector<Resto> restos_anotados();
// This copy's record file; empty before the first note or without a data folder.
std::filesystem::path registro_propio();

// Removes what one note names, only when the disk proves it the program's own: an absolute path
// without "." or ".." parts and without a link anywhere along it, and a pid a process can have;
// a file only as the regular file of that exact name, changed since the job started, named as the
// program names its partial (".parcial"), temporary (".tmp") and working files ("<pid>_…" in a
// hidden working folder), then that hidden folder (".dravenel_tmp", ".brisvane_tmp") when left
// empty; a folder only when empty and made since the job started; a private
// folder with its content only when its name is one the program gives its private folders with
// the note's pid in it ("dravenel_mus_<pid>_…", "dravenel_<pid>_…", or "<pid>_…" inside a hidden
// working folder). Returns whether something was removed. Never throws.
bool limpiar_resto(const Resto& r);
// Cleans a list of notes in a safe order: files, then private folders, then folders deepest
// first.
void limpiar_restos(const std::vector<Resto>& notas);

// Start-up: every record in the data folder that no running copy holds is cleaned under the rules
// above and removed; the records of running copies are not touched, nor what they name.
void limpiar_restos_al_arrancar();

// For an end of the process whose job did not stop in time: cleans every thing this process
// noted and drops the notes.
void limpiar_restos_de_este_proceso();

// True when a process with that id runs (the program's own id included); false for ids no process
// can have.
bool proceso_vivo(int64_t pid);
int64_t este_proceso();

}  // namespace app
