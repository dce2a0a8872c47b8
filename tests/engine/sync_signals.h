// Kept so this folder's tests keep their include: the helpers are in the shared test support
// library, which the benchmarks link too.
#pragma once
#include "support/sync_signals.h"
