/*
 * Turns a set cancel event into an exception at the caller's checkpoints.
 */
#include "audio/cancel.h"

#include "base/threads.h"

namespace audio {

void chk(const base::Event* cancel) {
    if (cancel != nullptr && cancel->is_set()) throw Cancelado();
}

}  // namespace audio
