/*
 * Rations the queries of a search among threads that share one counter. A caller takes a query
 * with reservar before sending and reports its outcome with resultado; one mutex guards all the
 * counts, so they stay consistent.
 */
#include "songs/contador.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "songs/canciones.h"

namespace songs {

// A budget of 2.9 becomes 2, while 0.5, NaN and infinity become 1.
_Contador::_Contador(double limite)
    : limite_(static_cast<int>(std::max(1.0, std::trunc(std::isfinite(limite) ? limite : 1.0)))) {}

bool _Contador::reservar() {
    std::lock_guard<std::mutex> g(l_);
    // Test and increment share one lock, so two threads cannot both take the last query.
    if (cortado_ || enviadas_ >= limite_) return false;
    ++enviadas_;
    return true;
}

void _Contador::resultado(bool ok, const std::string& error) {
    std::lock_guard<std::mutex> g(l_);
    if (ok) {
        // A success ends the failure streak but does not reopen a search already cut.
        seguidos_ = 0;
        return;
    }
    ++fallidas_;
    ++seguidos_;
    if (!error.empty()) ultimo_error_ = error;
    if (seguidos_ >= MAX_ERRORES_SEGUIDOS) cortado_ = true;
}

int _Contador::quedan() const {
    std::lock_guard<std::mutex> g(l_);
    return cortado_ ? 0 : limite_ - enviadas_;
}

std::string _Contador::aviso() const {
    std::lock_guard<std::mutex> g(l_);
    if (!cortado_) return "";
    return base::format("He parado la búsqueda: AudD ha fallado %d veces seguidas (%s). Así no se gastan más consultas.",
                        MAX_ERRORES_SEGUIDOS, ultimo_error_.empty() ? std::string("sin respuesta") : ultimo_error_);
}

int _Contador::enviadas() const {
    std::lock_guard<std::mutex> g(l_);
    return enviadas_;
}

int _Contador::fallidas() const {
    std::lock_guard<std::mutex> g(l_);
    return fallidas_;
}

bool _Contador::cortado() const {
    std::lock_guard<std::mutex> g(l_);
    return cortado_;
}

}  // namespace songs
