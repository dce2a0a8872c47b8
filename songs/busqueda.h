// The song search: the normal mode (listen locally, ask AudD about the most music-like free
// snippets in batches) and the deep mode (ask about every non-silent snippet, then rescue and
// check passes), both on one pool of worker threads that is joined on every way out.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/threads.h"
#include "songs/canciones.h"
#include "songs/musica.h"

namespace songs {

// One snippet's samples and rate: fragmento by default; tests and benchmarks may count reads.
using Lector = std::function<std::pair<std::vector<float>, int>(const std::string& path, double ss, double dur)>;
// One query: consultar by default.
using Consulta = std::function<json(std::span<const float> x, int sr, const std::string& clave)>;

struct Servicios {
    Lector leer;
    Consulta consultar;
};
// The real reader and query.
Servicios servicios_reales();

// Confirmed songs and the search record (dudosas, consultas, fallidas, limite, modo,
// reconocidos, errores, aviso_clave; the deep search writes modo second).
using ResultadoBusqueda = std::pair<std::vector<json>, json>;

// The one entry: "normal" runs the normal search, anything else the deep one. Throws SinClave,
// Cancelado, or an unexpected worker error.
ResultadoBusqueda reconocer(const std::vector<FuenteCancion>& fuentes, const std::string& clave,
                            const Progreso& progreso = nullptr, const base::Event* cancel = nullptr, int hilos = 4,
                            const std::string& modo = "normal", int presupuesto = PRESUPUESTO_NORMAL,
                            const Servicios& s = servicios_reales());

ResultadoBusqueda _reconocer_normal(const std::vector<FuenteCancion>& fuentes, const std::string& clave,
                                    const Progreso& progreso, const base::Event* cancel, int hilos, int presupuesto,
                                    const Servicios& s = servicios_reales());
ResultadoBusqueda _reconocer_a_fondo(const std::vector<FuenteCancion>& fuentes, const std::string& clave,
                                     const Progreso& progreso, const base::Event* cancel, int hilos, int presupuesto,
                                     const Servicios& s = servicios_reales());

}  // namespace songs
