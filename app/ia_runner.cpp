/*
 * Installs the AI add-on as a tool job and refreshes the record of whether separation is
 * available. The answer comes from a replaceable pair of functions, one that tells and one that
 * forgets; the default pair caches its probe. The remaining functions deal with dialogue work when
 * a model is missing.
 */
#include "app/ia_runner.h"

#include <atomic>
#include <mutex>

#include "ai/externo.h"
#include "ai/ia_modulo.h"
#include "app/api.h"
#include "app/jobs.h"

namespace app {

namespace {

std::atomic<int> g_cache{-1};  // -1 not asked yet, 0 false, 1 true

// A probe that throws stores nothing, so the next call probes again.
bool disponible_por_defecto() {
    const int v = g_cache.load();
    if (v >= 0) return v == 1;
    const bool ok = ai::sondear();
    g_cache.store(ok ? 1 : 0);
    return ok;
}

std::mutex g_fuente_lock;
std::function<bool()> g_disponible = disponible_por_defecto;
std::function<void()> g_olvidar = [] { g_cache.store(-1); };

// Copies the pair under the lock; callers run the copies after its release, so a slow probe
// doesn't hold up set_disponibilidad_ia.
std::pair<std::function<bool()>, std::function<void()>> fuente() {
    std::lock_guard<std::mutex> g(g_fuente_lock);
    return {g_disponible, g_olvidar};
}

}  // namespace

void set_disponibilidad_ia(std::function<bool()> disponible, std::function<void()> olvidar) {
    std::lock_guard<std::mutex> g(g_fuente_lock);
    g_disponible = std::move(disponible);
    g_olvidar = std::move(olvidar);
}

void comprobar_separacion() { set_separacion(fuente().first()); }

std::optional<std::string> falta_para_dialogos(const base::Event& cancel) {
    try {
        ai::exigir_modelo(ai::Modelo::separacion);
        ai::preparar_pesos_habla(&cancel);
    } catch (const ai::FaltaModelo& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

void avisar_sin_modelo(base::json& informe, const std::string& frase) {
    // The key is checked first because operator[] on a non-const object would insert a null
    // "avisos".
    if (!informe.is_object() || !informe.contains("avisos") || !informe["avisos"].is_array()) return;
    for (auto& a : informe["avisos"])
        if (a.is_object() && a.value("texto", "").rfind("Sin el módulo de IA no se pueden tratar los diálogos", 0) == 0)
            a["texto"] = frase + ". Sin él no se pueden tratar los diálogos: se ha ajustado el volumen final y nada más.";
}

base::json run_ia(const base::Event& cancel) {
    int64_t version = 0;
    try {
        version = ai::instalar([](double f, const std::string& m) { tool_progress(f, m); }, &cancel);
    } catch (const ai::ErrorModulo&) {
        // The download gives up with the add-on's own error when the user cancels: the job was cancelled, not failed.
        if (cancel.is_set()) throw JobCancelled();
        throw;
    }
    // Forgetting comes first: a cached 0 from before the install would otherwise be stored again
    // as the current answer.
    fuente().second();
    comprobar_separacion();
    base::json r = base::json::object();
    r["version"] = version;
    // An undecided answer counts as false here, while estado_ia reports it as null.
    r["disponible"] = separacion() == std::optional<bool>(true);
    return r;
}

}  // namespace app
