/*
 * Separates voices from music as a tool job and rates files in the background. run_separar only
 * fills the hooks of a per-file tool and leaves the walk over the items to run_por_archivo. For
 * ratings, valorar looks each file up by its _firma key, queues the unknown ones and starts a
 * thread that empties the queue and ends. VALORA_LOCK guards the results, the queue and the
 * running flag, and is released while a rating is being made.
 */
#include "app/separar_runner.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <utility>

#include "app/audio_runner.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"

namespace app {

namespace fs = std::filesystem;

namespace {

std::mutex g_servicios_mutex;
ServiciosSeparacion g_servicios;

// The defaults are filled into the copy, so the shared record keeps its empty members, and a
// caller holding a copy is unaffected by a later replacement.
ServiciosSeparacion servicios() {
    ServiciosSeparacion s;
    {
        std::lock_guard<std::mutex> g(g_servicios_mutex);
        s = g_servicios;
    }
    if (!s.separar)
        s.separar = [](const std::string& src, const std::string& carpeta, const std::vector<std::string>& orig,
                       const ai::Progreso& p, const base::Event* cancel, bool solo_habla) {
            std::set<std::string> prot(orig.begin(), orig.end());
            // The source is protected even when the caller's list leaves it out.
            prot.insert(base::path_str(base::absolute_path(base::to_path(src))));
            return ai::separar_externo(src, carpeta, std::vector<std::string>(prot.begin(), prot.end()), p, cancel,
                                       60.0, 2.0, "separar", json{{"solo_habla", solo_habla}});
        };
    if (!s.valorar)
        s.valorar = [](const std::string& src) {
            ai::exigir_modelo(ai::Modelo::separacion);  // no worker for a rating that cannot be made
            return ai::separar_externo(src, "", {}, nullptr, nullptr, 0, 0, "valorar");
        };
    return s;
}

// The rating store: finished ratings by key, the files waiting, whether the thread runs.
struct Valora {
    std::map<std::string, json> res;
    // Each entry is the path as given and its rating key.
    std::deque<std::pair<std::string, std::string>> cola;
    bool hilo = false;
};
std::mutex VALORA_LOCK;
Valora VALORA;

void _valorar_hilo() {
    for (;;) {
        std::pair<std::string, std::string> item;
        {
            std::lock_guard<std::mutex> g(VALORA_LOCK);
            // The empty check and the clearing of the flag share one lock. Otherwise valorar could
            // queue a file in between, see the flag still set and start no thread, leaving that
            // file waiting.
            if (VALORA.cola.empty()) {
                VALORA.hilo = false;
                return;
            }
            item = VALORA.cola.front();
            VALORA.cola.pop_front();
        }
        json r;
        // An exception leaving a thread ends the process, so a failure is stored as an "error"
        // rating. It is then served like a finished one, and the file is not tried again while its
        // key stays the same.
        try {
            r = servicios().valorar(item.first);
            if (r.is_object()) r.erase("trozos");
        } catch (const std::exception& e) {
            r = json{{"nota", "error"}, {"avisos", json::array()}, {"error", e.what()}};
        } catch (...) {
            r = json{{"nota", "error"}, {"avisos", json::array()}, {"error", ""}};
        }
        std::lock_guard<std::mutex> g(VALORA_LOCK);
        VALORA.res[item.second] = std::move(r);
    }
}

}  // namespace

void usar_servicios_separacion(ServiciosSeparacion s) {
    std::lock_guard<std::mutex> g(g_servicios_mutex);
    g_servicios = std::move(s);
}

json run_separar(const base::Event& cancel, const json& items, bool secuencia, bool solo_habla) {
    // A missing model refuses the job before any folder or file is made.
    ai::exigir_modelo(ai::Modelo::separacion);
    if (solo_habla) ai::preparar_pesos_habla(&cancel);
    const ServiciosSeparacion sv = servicios();
    HerramientaPorArchivo h;
    h.sufijo_boda = " - voces y música Brisvane";
    h.sufijo_suelto = "voces y música";
    h.sufijo_variante = "voces y música";
    h.clave = "separados";
    // Captures by reference, so h must not be used after run_separar returns.
    h.operar = [&](const std::string& path, const std::string& carpeta, const std::vector<std::string>& orig,
                   const ProgresoArchivo& prog, const base::Event& ev) {
        return sv.separar(path, carpeta, orig, prog, &ev, solo_habla);
    };
    // A report without either path throws here instead of yielding an empty output name.
    h.salidas = [](const json& informe) {
        return std::vector<std::string>{informe.at("voces").get<std::string>(), informe.at("musica").get<std::string>()};
    };
    h.relacionar = [](const engine::Clip& clip, const json& informe, Cambios&, Dividir& dividir) {
        AudioCambio a;
        a.rate = informe.at("rate").get<int>();
        a.channels = informe.at("canales").get<int>();
        // Rate and channels come from the report but the codec is fixed here, so it must match the
        // format in which the separated files are written.
        a.codec = "pcm_s24le";
        dividir[clip.id] = {Pista{informe.at("voces").get<std::string>(), clip.group + " · voces", a},
                            Pista{informe.at("musica").get<std::string>(), clip.group + " · música", a}};
    };
    return run_por_archivo(cancel, items, secuencia, h);
}

std::optional<std::string> _firma(const std::string& path) {
    // Relative and absolute spellings of one file get the same key, while a change of size or
    // modification second gives a new key and so a new rating.
    const std::string abs = base::path_str(base::absolute_path(base::to_path(path)));
    struct stat st {};
    if (::stat(abs.c_str(), &st) != 0) return std::nullopt;
    return base::format("%s|%d|%d", abs, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec));
}

json valorar(const std::vector<std::string>& paths) {
    std::lock_guard<std::mutex> g(VALORA_LOCK);
    json r = json::object();
    for (const std::string& p : paths) {
        const std::optional<std::string> k = _firma(p);
        if (!k) continue;
        if (auto it = VALORA.res.find(*k); it != VALORA.res.end()) {
            r[p] = it->second;
            continue;
        }
        r[p] = json{{"nota", "pendiente"}};
        bool esperando = false;
        // Compared by key, not by path, so two spellings of one file are queued once though each
        // gets its own entry in the answer.
        for (const auto& [_, clave] : VALORA.cola) esperando = esperando || clave == *k;
        if (!esperando) VALORA.cola.emplace_back(p, *k);
    }
    if (!VALORA.cola.empty() && !VALORA.hilo) {
        // Set under the lock before the thread starts, so a second call cannot start another one.
        VALORA.hilo = true;
        base::start_thread("Valoración de la separación", _valorar_hilo).detach();
    }
    return r;
}

void _olvidar_valoraciones() {
    // 600 rounds of 100 ms make the 60 s limit. The lock is released before each sleep so the
    // rating thread can finish; if it is still busy at the end, nothing is cleared.
    for (int i = 0; i < 600; ++i) {
        {
            std::lock_guard<std::mutex> g(VALORA_LOCK);
            if (!VALORA.hilo) {
                VALORA.res.clear();
                VALORA.cola.clear();
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace app
