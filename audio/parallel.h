// Internal: splits independent work over the processor's cores. Each index range is computed
// on its own, so results never depend on the number of threads.
#pragma once
#include <algorithm>
#include <cstddef>
#include <functional>

#include "base/threads.h"

namespace audio::detail {

// Calls body(lo, hi) over [0, n) in chunks of at least min_chunk items, in parallel when that
// pays (per_worker chunks for each thread); the first exception is rethrown after all chunks
// ended.
inline void por_trozos(size_t n, size_t min_chunk, const std::function<void(size_t, size_t)>& body,
                       size_t per_worker = 4) {
    if (n == 0) return;
    const size_t workers = std::min<size_t>(base::cpu_count(), (n + min_chunk - 1) / min_chunk);
    if (workers <= 1) {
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
