#include "music/ia_tempo.h"

#include <mutex>
#include <stdexcept>

namespace music {

namespace {
std::mutex g_lock;
std::shared_ptr<TrackerIA> g_tracker;

std::shared_ptr<TrackerIA> tracker() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_tracker;
}
}  // namespace

void usar_tracker_ia(std::shared_ptr<TrackerIA> t) {
    std::lock_guard<std::mutex> g(g_lock);
    g_tracker = std::move(t);
}

bool ia_tempo_disponible() {
    auto t = tracker();
    if (!t) return false;
    try {
        return t->disponible();
    } catch (...) {
        return false;
    }
}

std::pair<std::vector<double>, std::vector<double>> detectar_ia(const std::string& ruta, const std::string& tmp,
                                                                const base::Event* cancel) {
    auto t = tracker();
    if (!t) throw std::runtime_error("no hay ningún detector de ritmo con IA instalado");
    return t->seguir(ruta, tmp, cancel);
}

}  // namespace music
