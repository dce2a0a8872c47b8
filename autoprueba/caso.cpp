/*
 * Runs prepared cases through the sync job and the exporters and turns what comes out into JSON
 * verdicts. run_case fingerprints the source files, runs the job, lets juzgar_archivos compare the
 * positions with the expected ones, then checks drift, exports, source files and temporary folder;
 * findings go into "graves" or "fallos". prueba_repetible compares the positions of two such runs,
 * and prueba_larga synthesises a long recording of its own and measures time and memory.
 * prueba_cancelar runs a job on its own thread; one that does not stop in time is parked in a
 * mutex-guarded list, so esperar_cancelaciones has to be called before the process ends.
 */
#include "autoprueba/caso.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "autoprueba/autoprueba.h"
#include "autoprueba/comprobar.h"
#include "autoprueba/senales.h"
#include "base/format.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "engine/sync_job.h"
#include "exporter/fcpxml.h"
#include "exporter/premiere.h"
#include "exporter/report.h"

namespace autoprueba {

namespace fs = std::filesystem;
using base::json;

namespace {

// Seconds on a monotonic clock with an arbitrary zero: use differences between two calls, which
// changes to the system time cannot disturb.
double reloj() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string nombre_base(const std::string& p) { return fs::path(p).filename().string(); }

// Builds each path as base / "nombre" / file and keeps the files grouped by device. Existence is
// not checked here, so a listed file that is missing still reaches the job.
std::vector<engine::SourceGroup> fuentes_de(const std::string& base, const CasoPrueba& caso) {
    const fs::path carpeta = base::to_path(base) / base::to_path(caso.at("nombre").get<std::string>());
    std::vector<engine::SourceGroup> fuentes;
    for (auto it = caso.at("grupos").begin(); it != caso.at("grupos").end(); ++it) {
        std::vector<std::string> rutas;
        for (const auto& p : it.value()) rutas.push_back(base::path_str(carpeta / base::to_path(p.get<std::string>())));
        fuentes.emplace_back(it.key(), rutas);
    }
    return fuentes;
}

// Lists every drift record, corrected or not, for the message shown when no correction was made;
// "file" appears just for records that carry one.
std::string texto_deriva(const std::vector<engine::DriftRecord>& v) {
    json l = json::array();
    for (const auto& d : v) {
        json r = {{"name", d.name}, {"ppm", d.ppm}, {"corrected", d.corrected}};
        if (d.file) r["file"] = *d.file;
        l.push_back(r);
    }
    return py_valor(l);
}

json redondeo(double v, int n) { return base::round_to(v, n); }

// Gives nullopt for a clip the job never placed, so callers can report it where a direct at()
// would throw.
std::optional<double> posicion(const engine::SyncResult& job, int id) {
    auto it = job.positions.find(id);
    if (it == job.positions.end()) return std::nullopt;
    return it->second;
}

// Guards the list returned by pendientes(); hold it for every access to that list.
std::mutex& pendientes_mutex() {
    static std::mutex m;
    return m;
}
// Threads of cancelled jobs that were still running when prueba_cancelar gave up waiting. They
// must be joined before this static is destroyed, because destroying a joinable std::thread
// terminates the process.
std::vector<std::thread>& pendientes() {
    static std::vector<std::thread> v;
    return v;
}

}  // namespace

// Quotes text as a Python literal. Single quotes are the default; double quotes are used when the
// text has a single quote and no double one, so it's becomes "it's", while a text with both kinds
// keeps single quotes and escapes the inner ones. Control characters other than newline, carriage
// return and tab pass through unchanged.
std::string py_texto(const std::string& s) {
    const bool dobles = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    const char q = dobles ? '"' : '\'';
    std::string o(1, q);
    for (char c : s) {
        if (c == '\\') o += "\\\\";
        else if (c == '\n') o += "\\n";
        else if (c == '\r') o += "\\r";
        else if (c == '\t') o += "\\t";
        else if (c == '\'' && q == '\'') o += "\\'";
        else o.push_back(c);
    }
    return o + q;
}

std::string py_lista(const std::vector<std::string>& v) {
    std::string o = "[";
    for (size_t i = 0; i < v.size(); ++i) o += (i ? ", " : "") + py_texto(v[i]);
    return o + "]";
}

// Recursively writes a JSON value as a Python literal: {"a": [1, 2.5, null]} gives {'a': [1, 2.5,
// None]}. The float test must stay ahead of is_number(), which is also true for floats and would
// send them to dump() instead of base::repr.
std::string py_valor(const json& v) {
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_float()) return base::repr(v.get<double>());
    if (v.is_number()) return v.dump();
    if (v.is_string()) return py_texto(v.get<std::string>());
    std::string o;
    if (v.is_array()) {
        o = "[";
        bool primero = true;
        for (const auto& e : v) {
            o += (primero ? "" : ", ") + py_valor(e);
            primero = false;
        }
        return o + "]";
    }
    o = "{";
    bool primero = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        o += (primero ? "" : ", ") + py_texto(it.key()) + ": " + py_valor(it.value());
        primero = false;
    }
    return o + "}";
}

// rfind with position 0 tests just the start of the text, so a problem that already carries the
// prefix does not get it twice.
std::string con_prefijo(const std::string& prefijo, const std::string& problema) {
    return problema.rfind(prefijo, 0) == 0 ? problema : prefijo + problema;
}

// Classifies one file. error is in seconds and is absent when nothing could be measured;
// tolerancia is in seconds too. graves takes misplacements, fallos takes unmet expectations, and
// precision is set just for a sync within tolerance, so the case's worst and mean errors describe
// good placements alone.
Juicio juzgar(const std::string& archivo, const std::string& esperado, const std::string& resultado,
              std::optional<double> error, bool start_nulo, double tolerancia) {
    Juicio j;
    const bool colocado = resultado == "sync" || resultado == "hora";
    // A null start means the file shares nothing with the rest, so any placement is wrong. Such a
    // file has no error to measure, which is why this test stands apart from the chain below.
    if (colocado && start_nulo)
        j.graves.push_back(base::format("%s se ha colocado, pero no tiene nada en común con la boda", archivo));
    // Comes first in the chain so that a gross misplacement is grave whatever was expected,
    // including "sync_o_nosync", which otherwise accepts both outcomes.
    if (error && std::fabs(*error) > TOL_WRONG) {
        j.graves.push_back(base::format("%s COLOCADO MAL: se va %.2f s", archivo, *error));
    } else if (esperado == "sync_o_nosync") {
        if (resultado == "sync" && error && std::fabs(*error) <= TOL_SYNC) j.precision = std::fabs(*error);
    } else if (esperado == "sync" && resultado != "sync") {
        j.fallos.push_back(base::format("%s debería sincronizar y ha quedado %s", archivo, resultado));
    } else if (esperado == "sync" && error && std::fabs(*error) > tolerancia) {
        // With a tolerance of 0.04, an error of 0.055 s lands here and reads "55 ms", while 0.03 s
        // falls to the next branch and counts as precision.
        j.fallos.push_back(base::format("%s sincroniza pero con %.0f ms de error", archivo, *error * 1000));
    } else if (esperado == "sync" && error) {
        j.precision = std::fabs(*error);
    } else if (esperado == "ilegible" && colocado) {
        j.fallos.push_back(base::format("%s es ilegible pero aparece como %s", archivo, resultado));
    }
    return j;
}

// Compares the job's timeline with the case's expected starts and fills "detalle", "graves",
// "fallos" and the error statistics of r, whose three arrays the caller has already created. Job
// positions have their own origin, so errors are measured relative to a reference clip, not as
// absolute times.
void juzgar_archivos(const CasoPrueba& caso, const engine::SyncResult& job, ResultadoCaso& r) {
    std::map<std::string, const engine::Clip*> por_nombre;
    for (const auto& c : job.clips) {
        // The case knows files by their source names, but a drift-corrected clip may point at its
        // corrected copy. Indexing by the original path, and for corrected clips also by the
        // original name, lets both be found. The pointers refer into job.clips, which stays
        // untouched during this function.
        por_nombre[nombre_base(c.orig_path ? *c.orig_path : c.path)] = &c;
        if (c.corrected) por_nombre[c.orig_name ? *c.orig_name : c.name] = &c;
    }
    auto clip_de = [&](const json& a) -> const engine::Clip* {
        auto it = por_nombre.find(a.at("file").get<std::string>());
        return it == por_nombre.end() ? nullptr : it->second;
    };
    const json& archivos = caso.at("archivos");
    // The preferred reference is the first file expected to sync with start 0, which makes
    // ref_start 0.
    const engine::Clip* ref = nullptr;
    double ref_start = 0.0;
    for (const auto& a : archivos)
        if (a.at("start").is_number() && a["start"].get<double>() == 0 && a.at("expect") == "sync" && clip_de(a)) {
            ref = clip_de(a);
            break;
        }
    // Without a usable file at 0, the first one expected to sync that really did becomes the
    // reference, and its own true start is subtracted from the others.
    if (!ref)
        for (const auto& a : archivos)
            if (a.at("expect") == "sync" && clip_de(a) && job.synced.count(clip_de(a)->id)) {
                ref = clip_de(a);
                ref_start = a.at("start").is_number() ? a["start"].get<double>() : 0.0;
                break;
            }

    std::vector<double> precision;
    // Keeps the missing-reference failure to one entry; without it the same message would be
    // repeated for each placed file.
    bool sin_referencia = false;
    auto nombre_de = [&](const engine::Clip& k) {
        for (const auto& a : archivos)
            if (clip_de(a) == &k) return a.at("file").get<std::string>();
        return k.name;
    };
    for (const auto& a : archivos) {
        const std::string file = a.at("file").get<std::string>();
        const std::string esperado = a.at("expect").get<std::string>();
        const engine::Clip* c = clip_de(a);
        std::string resultado = "ilegible";
        // approx is tested before synced, so a clip present in both counts as "hora". A file with
        // no clip in the job stays "ilegible".
        if (c) resultado = job.approx.count(c->id) ? "hora" : job.synced.count(c->id) ? "sync" : "nosync";
        std::optional<double> error;
        const bool start_nulo = a.at("start").is_null();
        if ((resultado == "sync" || resultado == "hora") && !start_nulo && ref) {
            // A job may leave a clip without a start (never placed); nothing can be measured
            // against it, and the case says so instead of ending the battery.
            const auto p = posicion(job, c->id), p_ref = posicion(job, ref->id);
            if (!p_ref) {
                if (!sin_referencia) r["fallos"].push_back(base::format("%s es la referencia y no tiene posición en la línea de tiempo", nombre_de(*ref)));
                sin_referencia = true;
            } else if (!p) {
                r["fallos"].push_back(base::format("%s ha quedado %s pero no tiene posición en la línea de tiempo", file, resultado));
            } else {
                // Placed distance from the reference minus true distance. If the reference truly
                // starts at 12 s and sits at 3.0, a clip that truly starts at 20 s and sits at
                // 11.05 gives 8.05 - 8 = 0.05 s; a positive error means placed too late.
                error = (*p - *p_ref) - (a["start"].get<double>() - ref_start);
            }
        }
        // An optional per-file tolerance in milliseconds; 40 becomes 0.04 s, while a missing,
        // non-numeric or zero value selects TOL_SYNC.
        const double tol_ms = a.contains("tol_ms") && a["tol_ms"].is_number() ? a["tol_ms"].get<double>() : 0.0;
        const Juicio j = juzgar(file, esperado, resultado, error, start_nulo, tol_ms != 0 ? tol_ms / 1000 : TOL_SYNC);
        r["detalle"].push_back(json{{"archivo", file}, {"esperado", a["expect"]}, {"resultado", resultado},
                                    {"error_ms", error ? json(base::round_to(*error * 1000, 1)) : json(nullptr)},
                                    {"nota", a.contains("nota") ? a["nota"] : json("")}});
        for (const auto& g : j.graves) r["graves"].push_back(g);
        for (const auto& f : j.fallos) r["fallos"].push_back(f);
        if (j.precision) precision.push_back(*j.precision);
    }
    // With no well-synced file the statistics are null, since max_element on an empty range cannot
    // be dereferenced and a 0 would read as perfect.
    if (precision.empty()) {
        r["peor_error_ms"] = nullptr;
        r["media_error_ms"] = nullptr;
    } else {
        r["peor_error_ms"] = redondeo(*std::max_element(precision.begin(), precision.end()) * 1000, 1);
        r["media_error_ms"] = redondeo(base::mean(precision) * 1000, 1);
    }

}

// Runs one case and returns its verdict; problems of the job and the exporters become entries in
// it instead of exceptions. Output files are named after the case inside out_dir, so running the
// same case again with the same folder writes to the same paths.
ResultadoCaso run_case(const std::string& base, const CasoPrueba& caso, const std::string& out_dir) {
    const std::string nombre = caso.at("nombre").get<std::string>();
    const auto fuentes = fuentes_de(base, caso);
    // Hashes taken before the job touches anything, compared again at the end. Files that do not
    // exist are left out, since there is nothing to preserve.
    std::vector<std::pair<std::string, std::string>> huellas;
    for (const auto& g : fuentes)
        for (const auto& p : g.second)
            if (fs::exists(base::to_path(p))) huellas.emplace_back(p, _sha(p));

    ResultadoCaso r = json::object();
    r["caso"] = nombre;
    r["descripcion"] = caso.at("descripcion");
    r["fallos"] = json::array();
    r["graves"] = json::array();
    r["detalle"] = json::array();

    const double t0 = reloj();
    engine::SyncJobOptions opt;
    opt.sources = fuentes;
    engine::SyncJob job(opt);
    const std::string stem = base::path_str(base::to_path(out_dir) / base::to_path(nombre));
    // A job that throws ends the case here, before "positions" is set. prueba_repetible relies on
    // that absence to tell a failed run from one that placed clips.
    try {
        job.run(stem + " - audio corregido");
    } catch (const engine::Cancelled&) {
        r["graves"].push_back("ERROR al sincronizar:\nCancelled: sincronización cancelada");
        return r;
    } catch (const std::exception& e) {
        r["graves"].push_back("ERROR al sincronizar:\n" + describir(e));
        return r;
    }
    r["segundos"] = redondeo(reloj() - t0, 1);

    juzgar_archivos(caso, job, r);

    // A missing or zero deriva_ppm means the case has no drift to check.
    const double deriva = caso.contains("deriva_ppm") && caso["deriva_ppm"].is_number() ? caso["deriva_ppm"].get<double>() : 0.0;
    if (deriva != 0) {
        const engine::DriftRecord* d = nullptr;
        // The first corrected record is the one judged; records that were measured but not
        // corrected show up just in the failure text.
        for (const auto& x : job.drift_info)
            if (x.corrected) {
                d = &x;
                break;
            }
        if (!d) {
            r["fallos"].push_back(base::format("no ha corregido la deriva de %.0f ppm (medida: %s)", deriva, texto_deriva(job.drift_info)));
        } else {
            r["deriva_medida_ppm"] = redondeo(d->ppm, 1);
            // Allows 30 ppm either way: for a real drift of 400, a measured 425 passes and 435
            // fails.
            if (std::fabs(d->ppm - deriva) > 30) r["fallos"].push_back(base::format("deriva medida %.0f ppm (real %.0f)", d->ppm, deriva));
            if (!d->file || !fs::exists(base::to_path(*d->file))) r["fallos"].push_back("falta la copia corregida");
        }
    }

    // One try covers the three exports, so an exception in the first skips the rest. The CSV
    // merely has to be written without throwing; the two XML files are also checked against the
    // job.
    try {
        exporter::write_premiere_xml(job, stem + ".xml");
        exporter::write_report(job, stem + ".csv");
        for (const auto& p : check_xml(stem + ".xml", job)) r["fallos"].push_back(con_prefijo("XML: ", p));
        exporter::write_fcpxml(job, stem + ".fcpxml");
        for (const auto& p : check_fcpxml(stem + ".fcpxml", job)) r["fallos"].push_back(con_prefijo("FCPXML: ", p));
    } catch (const std::exception& e) {
        r["graves"].push_back("ERROR al crear el XML:\n" + describir(e));
    }

    // A source file that has vanished or can no longer be read counts as modified, just like one
    // whose hash changed.
    for (const auto& [p, h] : huellas) {
        bool igual = false;
        try {
            igual = fs::exists(base::to_path(p)) && _sha(p) == h;
        } catch (const std::exception&) {
            igual = false;
        }
        if (!igual) r["graves"].push_back("¡ORIGINAL MODIFICADO! " + nombre_base(p));
    }
    if (job.tmp && fs::exists(base::to_path(*job.tmp))) r["fallos"].push_back("no se han borrado los archivos temporales");

    r["avisos_app"] = job.warnings;
    // Positions are keyed by the base name of the clip's current path and rounded to a
    // microsecond, which is the resolution at which two runs are compared. Clips without a
    // position are omitted.
    json pos = json::object();
    for (const auto& c : job.clips)
        if (const auto p = posicion(job, c.id)) pos[nombre_base(c.path)] = base::round_to(*p, 6);
    r["positions"] = pos;
    return r;
}

// Returns an empty list when both runs gave the same positions, otherwise one message. a and b may
// be null for a run that failed.
std::vector<std::string> comparar_posiciones(const json* a, const json* b) {
    // Equal but empty results do not pass: two runs that placed nothing prove nothing about
    // repeatability, and they yield the message with an empty list.
    if (a && !a->empty() && b && *a == *b) return {};
    std::vector<std::string> nombres;
    // Collects the names of both runs without repeats, so a clip placed in just one of them is
    // compared too, with None for the other side.
    for (const json* m : {a, b})
        if (m)
            for (auto it = m->begin(); it != m->end(); ++it)
                if (std::find(nombres.begin(), nombres.end(), it.key()) == nombres.end()) nombres.push_back(it.key());
    std::vector<std::string> difs;
    for (const auto& n : nombres) {
        const json va = a && a->contains(n) ? (*a)[n] : json(nullptr);
        const json vb = b && b->contains(n) ? (*b)[n] : json(nullptr);
        if (va == vb) continue;
        // At most three differences are quoted. A clip at 1.5 in one run and 1.75 in the other
        // reads ('C.WAV', (1.5, 1.75)).
        if (difs.size() < 3) difs.push_back("(" + py_texto(n) + ", (" + py_valor(va) + ", " + py_valor(vb) + "))");
    }
    std::string l = "[";
    for (size_t i = 0; i < difs.size(); ++i) l += (i ? ", " : "") + difs[i];
    return {"dos sincronizaciones iguales dan resultados distintos: " + l + "]"};
}

// Joins the parked threads, blocking until their jobs really end. The list is swapped out under
// the lock and joined outside it, so another thread can still park a job meanwhile; a thread
// parked after the swap needs another call.
void esperar_cancelaciones() {
    std::vector<std::thread> v;
    {
        std::lock_guard<std::mutex> l(pendientes_mutex());
        v.swap(pendientes());
    }
    for (auto& t : v) t.join();
}

std::vector<std::string> prueba_repetible(const std::string& base, const CasoPrueba& caso, const std::string& out_dir) {
    const ResultadoCaso r1 = run_case(base, caso, out_dir);
    const ResultadoCaso r2 = run_case(base, caso, out_dir);
    return comparar_posiciones(r1.contains("positions") ? &r1["positions"] : nullptr,
                               r2.contains("positions") ? &r2["positions"] : nullptr);
}

// Turns the outcome of a cancelled job into messages. resultado matters just when the job stopped,
// and both "cancelado" and "terminó" are acceptable: a job may finish before the cancellation
// reaches it.
std::vector<std::string> problemas_cancelar(bool termino, const std::optional<std::string>& resultado,
                                            bool quedan_temporales) {
    std::vector<std::string> problemas;
    if (!termino) problemas.push_back("al cancelar, la sincronización no se detiene");
    else if (resultado && resultado->rfind("error", 0) == 0) problemas.push_back("al cancelar da un error: " + *resultado);
    if (quedan_temporales) problemas.push_back("al cancelar quedan archivos temporales");
    return problemas;
}

// Starts a job, cancels it shortly afterwards and returns the problems together with how the job
// ended, or nullopt in its place when it has not ended within the wait.
std::pair<std::vector<std::string>, std::optional<std::string>> prueba_cancelar(const std::string& base,
                                                                               const CasoPrueba& caso) {
    engine::SyncJobOptions opt;
    opt.sources = fuentes_de(base, caso);
    // The job and what its thread leaves outlive this call when the job does not stop in time.
    struct Estado {
        std::unique_ptr<engine::SyncJob> job;
        std::mutex m;
        std::optional<std::string> resultado;
        bool fin = false;
        std::condition_variable cv;
    };
    // Shared by this function and the thread: the lambda holds its own reference, so the job,
    // mutex and condition variable stay alive if this call returns first.
    auto st = std::make_shared<Estado>();
    st->job = std::make_unique<engine::SyncJob>(opt);
    std::thread hilo([st] {
        std::optional<std::string> res;
        try {
            st->job->run();
            res = "terminó";
        } catch (const engine::Cancelled&) {
            res = "cancelado";
        } catch (const std::exception& e) {
            res = "error: " + describir(e);
        } catch (...) {
        }
        // The result and the flag change together under the mutex; the waiter therefore never sees
        // fin set with an old result.
        std::lock_guard<std::mutex> l(st->m);
        st->resultado = res;
        st->fin = true;
        st->cv.notify_all();
    });
    // Gives the job a moment to get under way, so that the cancellation normally meets running
    // work.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    st->job->cancel();
    std::vector<std::string> problemas;
    std::optional<std::string> resultado;
    bool fin;
    {
        std::unique_lock<std::mutex> l(st->m);
        // The predicate covers a job that ended before the wait began, whose notification would
        // otherwise be missed, and also spurious wake-ups.
        fin = st->cv.wait_for(l, std::chrono::seconds(60), [&] { return st->fin; });
        resultado = st->resultado;
    }
    // fin is set at the very end of the thread's work, so this join is brief. An unfinished thread
    // is moved to the list below instead, since hilo may not be destroyed while joinable.
    if (fin) hilo.join();
    // Also when the job is still running: its folder is read through the copy its thread publishes.
    const std::optional<std::string> tmp = st->job->tmp_now();
    problemas = problemas_cancelar(fin, resultado, tmp && fs::exists(base::to_path(*tmp)));
    if (!fin) {
        // The job keeps its thread until it ends; the process waits for it at exit.
        std::lock_guard<std::mutex> l(pendientes_mutex());
        pendientes().push_back(std::move(hilo));
    }
    return {problemas, resultado};
}

// Returns eight sorted start times in seconds for one-minute clips inside a recording of T
// seconds.
std::vector<double> inicios_larga(double T, Rng& rng) {
    // The clips all belong to one device, and the sync rightly refuses two clips of one device
    // that overlap: neighbours must stay more than a minute apart. Spread over the recording with
    // up to 30 s of jitter once it is long enough for that; on a shorter one the jitter shrinks
    // and the clips sit 61 s apart plus it, ending before the recording does. Below 548 s eight
    // separate minutes cannot fit, and the even spread is kept.
    const double J = std::min(30.0, (T - 548.0) / 8.0);
    // For T = 600, J is 6.5 and an even spread would give steps of 51.4 s, less than the 67.5
    // needed, so the fixed step is used: the last clip starts at 532.5 to 539 s and ends by 599.
    // For T = 3600, J is 30 and the even step of 480 s is ample.
    const bool repartidos = J < 0 || (T - 240.0) / 7.0 >= 61.0 + J;
    const double salto = J < 0 ? 30.0 : J;
    std::vector<double> starts(8);
    for (int i = 0; i < 8; ++i)
        starts[i] = (repartidos ? 60.0 + (T - 180.0 - 60.0) * i / 7.0 : 60.0 + (61.0 + J) * i) + rng.uniform(0, salto);
    std::sort(starts.begin(), starts.end());
    return starts;
}

// Synthesises a long recording plus eight one-minute clips cut from it, syncs them and reports
// accuracy, time and peak memory. A write failure on the recording, a job error or a missing clip
// propagates as an exception.
json prueba_larga(const std::string& out_dir, int minutos, std::string* conservar) {
    // Process id and clock ticks keep the folder apart from those of other runs sharing out_dir.
    const fs::path dir = base::to_path(out_dir) / ("dv_larga_" + std::to_string(::getpid()) + "_" +
                                                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    // A fixed seed makes the material repeatable. The starts, noise, gates and clip noise draw
    // from this one generator in turn, so adding or reordering a draw changes everything generated
    // after it.
    Rng rng(5);
    const double T = minutos * 60.0;
    const size_t B = 60 * static_cast<size_t>(FS);
    std::vector<double> starts = inicios_larga(T, rng);
    std::vector<std::vector<float>> piezas(8);

    const std::string larga = base::path_str(dir / "LARGA.WAV");
    {
        // Header sizes are written once every block is in.
        const uint64_t frames = static_cast<uint64_t>(T * FS);
        // Writes a header with no samples; audio is then appended from byte 44 and the sizes
        // patched in. The in|out mode keeps that header, where plain out would truncate the file.
        // Working in one-minute blocks avoids holding the whole recording in memory.
        _write_wav(larga, {}, 2);
        std::fstream f(dir / "LARGA.WAV", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(44);
        std::vector<float> ruido(B), x(B);
        std::vector<int16_t> out(2 * B);
        for (double s = 0; s < T; s += 60) {
            for (auto& v : ruido) v = static_cast<float>(rng.normal());
            std::vector<float> puerta(600);
            for (auto& g : puerta) g = rng.random() > 0.6 ? 1.0f : 0.0f;
            // Switches the noise on or off in stretches of 4800 samples, giving it an irregular
            // envelope to match on. The 600 gates cover 2,880,000 samples, so a block of B samples
            // must not be longer than that.
            for (size_t n = 0; n < B; ++n) ruido[n] *= puerta[n / 4800];
            for (size_t n = 0; n < B; ++n) {
                // A six-sample moving average scaled by 0.3 softens the noise. Neighbours outside
                // the block count as zero, so the blocks stay independent.
                double acc = 0;
                for (int d = -3; d <= 2; ++d) {
                    const int64_t k = static_cast<int64_t>(n) + d;
                    if (k >= 0 && k < static_cast<int64_t>(B)) acc += ruido[static_cast<size_t>(k)];
                }
                x[n] = static_cast<float>(acc / 6.0 * 0.3);
            }
            for (int i = 0; i < 8; ++i) {
                // Copies the part of each clip that falls in this block. A clip starting at 75.5 s
                // takes 75.5 to 120 from one block and 120 to 135.5 from the next, appended in
                // time order.
                const double a0 = std::max(starts[i], s), a1 = std::min(starts[i] + 60, s + 60);
                if (a1 > a0) {
                    const size_t i0 = static_cast<size_t>((a0 - s) * FS), i1 = static_cast<size_t>((a1 - s) * FS);
                    piezas[i].insert(piezas[i].end(), x.begin() + static_cast<std::ptrdiff_t>(i0), x.begin() + static_cast<std::ptrdiff_t>(i1));
                }
            }
            for (size_t n = 0; n < B; ++n) out[2 * n] = out[2 * n + 1] = pcm16(x[n]);
            f.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size() * 2));
        }
        // Four bytes per frame: two channels of 16 bits. The RIFF size adds the 36 header bytes
        // that follow its own field.
        const uint32_t data = static_cast<uint32_t>(frames * 4);
        const uint32_t riff = 36 + data;
        f.seekp(4);
        f.write(reinterpret_cast<const char*>(&riff), 4);
        f.seekp(40);
        f.write(reinterpret_cast<const char*>(&data), 4);
        f.close();
        if (!f) throw std::runtime_error("no se puede escribir " + larga);
    }
    std::vector<std::string> clips;
    for (int i = 0; i < 8; ++i) {
        std::vector<float>& y = piezas[i];
        // Gives each clip its own faint noise, so it resembles the recording without being a
        // sample-exact copy.
        for (auto& v : y) v = static_cast<float>(v + 0.02 * static_cast<float>(rng.normal()));
        const std::string p = base::path_str(dir / base::format("C%02d.WAV", i));
        _write_wav(p, y, 1);
        clips.push_back(p);
        y = {};
    }
    // Taken after the synthesis and before the job, so the report shows how far the job itself
    // raised the peak.
    const double antes = _peak_mb();
    const double t0 = reloj();
    engine::SyncJobOptions opt;
    opt.sources = std::vector<engine::SourceGroup>{{std::string("Grabadora"), {larga}}, {std::string("Cam"), clips}};
    engine::SyncJob job(opt);
    job.run();
    const double seg = reloj() - t0;
    const double pico = _peak_mb();
    auto buscar = [&](const std::string& n) -> const engine::Clip& {
        for (const auto& c : job.clips)
            if (c.name == n) return c;
        throw std::runtime_error("no aparece " + n + " entre los clips");
    };
    const engine::Clip& rec = buscar("LARGA.WAV");
    double peor = 0;
    int ok = 0;
    for (int i = 0; i < 8; ++i) {
        const engine::Clip& c = buscar(base::format("C%02d.WAV", i));
        // The recording's position is the zero for the starts. A clip that did not sync counts as
        // 9.9 s off, which pushes peor_error_ms to at least 9900.
        const double e = job.synced.count(c.id) ? std::fabs(job.positions.at(c.id) - job.positions.at(rec.id) - starts[i]) : 9.9;
        peor = std::max(peor, e);
        ok += e < TOL_SYNC;
    }
    // A negative reading is reported as -1 rather than rounded.
    auto mb = [](double v) { return v < 0 ? json(-1) : json(base::round_to(v, 0)); };
    json r = json::object();
    r["minutos"] = minutos;
    r["segundos"] = base::round_to(seg, 1);
    r["memoria_pico_mb"] = mb(pico);
    r["memoria_antes_mb"] = mb(antes);
    r["peor_error_ms"] = base::round_to(peor * 1000, 1);
    r["sincronizados"] = ok;
    r["de"] = 8;
    // With conservar the folder stays and its path is handed to the caller, who then has to delete
    // it. Otherwise it is removed here, and the error_code form keeps a failed removal from
    // discarding the results.
    if (conservar) {
        *conservar = base::path_str(dir);
    } else {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return r;
}

}  // namespace autoprueba
