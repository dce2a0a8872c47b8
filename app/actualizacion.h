// The page's side of self-update: the cached update record (ACT), its three endpoints and the
// "act" tool job, which ends the process 2 s after an installed update.
#pragma once
#include <functional>

#include "app/api.h"
#include "base/json.h"
#include "base/threads.h"

namespace app {

// Seconds a cached update record is served before a GET checks again.
inline constexpr double ACT_VIGENCIA = 21600.0;

// The update record: the cached one when younger than ACT_VIGENCIA and not forced, else a new
// check (its record, errors included, cached with the time). Never throws.
base::json comprobar_actualizacion(bool forzar = false);

// The "act" runner: the whole update with the tool slot's progress and cancel, relaunch on;
// after success starts the 2.0-s timer that ends the process with status 0. Errors pass on
// (no timer then).
base::json run_actualizar(const base::Event& cancel);

// Test hooks: the update check behind the cache, the update itself and the process end.
// Empty functions restore the real ones.
void set_actualizacion_hooks(std::function<base::json()> comprobar,
                             std::function<base::json(const base::Event&)> actualizar,
                             std::function<void()> salir);

// Adds POST /api/actualizacion/buscar and /api/actualizacion/instalar.
void add_actualizacion_routes(PostRoutes& routes);

}  // namespace app
