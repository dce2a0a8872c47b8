// Internal: splits independent work over the processor's cores. Each index range is computed
// on its own, so results never depend on the number of threads.
#pragma once
#include <algorithm>
#include <cstddef>
#include <functional>

#include "base/threads.h"

namespace audio::detail {

// Set on a thread that already runs one of several pieces of work in parallel (a block of a long
// sound): the splits below it then stay on that thread instead of starting a thread per core each.
inline thread_local bool en_serie = false;
struct EnSerie {
    explicit EnSerie(bool activar) : antes(en_serie) { en_serie = en_serie || activar; }
    ~EnSerie() { en_serie = antes; }
    EnSerie(const EnSerie&) = delete;
    EnSerie& operator=(const EnSerie&) = delete;
    bool antes;
};

// Calls body(lo, hi) over [0, n) in chunks of at least min_chunk items, in parallel when that
// pays (per_worker chunks for each thread); the first exception is rethrown after all chunks
// ended.
inline void por_trozos(size_t n, size_t min_chunk, const std::function<void(size_t, size_t)>& body,
                       size_t per_worker = 4) {
    if (n == 0) return;
    const size_t workers = std::min<size_t>(base::cpu_count(), (n + min_chunk - 1) / min_chunk);
    if (workers <= 1 || en_serie) {
        body(0, n);
        return;
    }
    const size_t chunks = std::min(n, workers * std::max<size_t>(1, per_worker));
    const size_t step = (n + chunks - 1) / chunks;
    const size_t count = (n + step - 1) / step;
    base::parallel_for(count, workers, [&](size_t k) {
        const size_t lo = k * step;
        body(lo, std::min(n, lo + step));
    });
}

}  // namespace audio::detail
