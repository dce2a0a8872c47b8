// The process's allocation policy (see memory.cpp): freed blocks below 4 MiB stay in the heaps for
// the next ones.
#pragma once

namespace base {

// Hands the heaps' free space back to the system. For a job that has just freed a long input's
// working arrays and goes on to other work: their pages would otherwise stay counted as its own.
void return_free_memory();

}  // namespace base
