/*
 * Connects named operations to the separation, rating and film analysis functions, turning each
 * JSON request into plain arguments. Missing or wrongly typed fields fall back to defaults instead
 * of failing here, so an absent path arrives as an empty string.
 */
#include "ai/trabajo_ia.h"

#include <string>
#include <vector>

#include "ai/externo.h"
#include "ai/operaciones.h"
#include "ai/pelicula_ia.h"
#include "ai/separacion.h"
#include "ai/valorar.h"

namespace ai {

namespace {

std::string texto(const json& p, const char* k) {
    auto it = p.find(k);
    return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON number counts: 30 is taken, while the string "30" gives otro.
double numero(const json& p, const char* k, double otro) {
    auto it = p.find(k);
    return it != p.end() && it->is_number() ? it->get<double>() : otro;
}

}  // namespace

void registrar_operaciones_separacion() {
    // Marks the AI as local to this process, so separar does the work here instead of handing it
    // to an external worker again.
    set_ia_local(true);
    registrar_operacion("separar", [](const json& p, const Progreso& progreso) {
        std::vector<std::string> originales;
        if (auto it = p.find("originales"); it != p.end() && it->is_array())
            for (const auto& o : *it)
                if (o.is_string()) originales.push_back(o.get<std::string>());
        const auto sh = p.find("solo_habla");
        // Speech gating is on unless the request holds an explicit boolean false.
        const bool solo_habla = sh == p.end() || !sh->is_boolean() || sh->get<bool>();
        return separar_voces(texto(p, "src"), texto(p, "carpeta"), originales, progreso, nullptr,
                             numero(p, "trozo_s", 60.0), numero(p, "solape_s", 2.0), solo_habla);
    });
    registrar_operacion("valorar", [](const json& p, const Progreso& progreso) {
        return valorar_separacion(texto(p, "src"), progreso);
    });
    registrar_operacion("pelicula", [](const json& p, const Progreso& progreso) {
        return analizar_pelicula_ia(texto(p, "src"), texto(p, "carpeta"), progreso);
    });
}

}  // namespace ai
