/*
 * Finds the beats and downbeats of a song file through one shared, replaceable tracker. The free
 * functions fetch it under a mutex, creating the add-on's tracker at first use, and then work on
 * it with the lock released. That tracker either runs the model in this process or hands the file
 * to an external worker, whose JSON answer it checks and turns into two lists of seconds.
 */
#include "music/ia_tempo.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>

#include "ai/beat_this.h"
#include "ai/externo.h"
#include "ai/modelo.h"
#include "audio/cancel.h"
#include "base/json.h"
#include "music/tempo.h"

namespace music {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view SUFIJO_TRABAJO = "_tempo_ia.f32";

// The worker's work files in tmp ("<pid>_tempo_ia.f32").
std::set<std::string> trabajos(const std::string& tmp) {
    // A folder that cannot be read ends the loop through ec, so the result is whatever was found
    // so far, possibly nothing.
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        // The first non-digit must be where the suffix begins: in "123_tempo_ia.f32" both are at
        // index 3. Other names are left alone.
        if (n.size() > SUFIJO_TRABAJO.size() && n.ends_with(SUFIJO_TRABAJO) &&
            n.find_first_not_of("0123456789") == n.size() - SUFIJO_TRABAJO.size())
            out.insert(n);
    }
    return out;
}

std::vector<double> lista(const base::json& r, const char* clave) {
    if (!r.is_object() || !r.contains(clave) || !r[clave].is_array())
        throw std::runtime_error("la respuesta del detector de ritmo no es válida");
    std::vector<double> out;
    for (const auto& v : r[clave]) {
        if (!v.is_number()) throw std::runtime_error("la respuesta del detector de ritmo no es válida");
        out.push_back(v.get<double>());
    }
    return out;
}

class TrackerComplemento : public TrackerIA {
public:
    bool disponible() override {
        try {
            if (ai::ia_local()) return fs::is_regular_file(ai::cache_modelos() / ai::BT_PESOS);
            return ai::ia_externa().has_value() && ai::separacion_disponible() && ai::modelo_disponible(ai::Modelo::ritmo);
        } catch (...) {
            return false;
        }
    }
    std::pair<std::vector<double>, std::vector<double>> seguir(const std::string& ruta, const std::string& tmp,
                                                               const base::Event* cancel) override {
        if (!ai::ia_local() && ai::ia_externa()) {
            // Taken before the worker starts, so that a cancel removes just the files that
            // appeared during this call.
            const std::set<std::string> antes = trabajos(tmp);
            base::json r;
            try {
                r = ai::separar_externo(ruta, tmp, {}, nullptr, cancel, 0, 0, "tempo");
            } catch (const audio::Cancelado&) {
                // The killed worker never deletes its decode: the files it made here go now, so the
                // job's work folder can be removed.
                for (const std::string& n : trabajos(tmp)) {
                    // A failed removal is ignored, so the caller still receives the cancellation.
                    std::error_code ec;
                    if (!antes.count(n)) fs::remove(fs::path(tmp) / n, ec);
                }
                throw;
            }
            return {lista(r, "beats"), lista(r, "downbeats")};
        }
        auto [x, sr] = leer_mono(ruta, SR_IA, tmp, cancel);
        return ai::tempo_ia(x, sr);
    }
};

std::mutex g_lock;
std::shared_ptr<TrackerIA> g_tracker;

// Returns its own reference, so a detection under way keeps its tracker alive if usar_tracker_ia
// swaps it.
std::shared_ptr<TrackerIA> tracker() {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_tracker) g_tracker = tracker_complemento();
    return g_tracker;
}

}  // namespace

std::shared_ptr<TrackerIA> tracker_complemento() { return std::make_shared<TrackerComplemento>(); }

void usar_tracker_ia(std::shared_ptr<TrackerIA> t) {
    std::lock_guard<std::mutex> g(g_lock);
    // A null here makes the next tracker() call build the default again. The old tracker may be
    // destroyed under g_lock, so its destructor must not call back into these functions.
    g_tracker = std::move(t);
}

bool ia_tempo_disponible() {
    try {
        return tracker()->disponible();
    } catch (...) {
        return false;
    }
}

std::pair<std::vector<double>, std::vector<double>> detectar_ia(const std::string& ruta, const std::string& tmp,
                                                                const base::Event* cancel) {
    return tracker()->seguir(ruta, tmp, cancel);
}

}  // namespace music
