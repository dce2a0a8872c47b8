#include "app/audio_api.h"

#include <initializer_list>

#include "app/audio_runner.h"
#include "app/items.h"
#include "app/jobs.h"
#include "base/errors.h"

namespace app {

namespace {

// A choice among texts: false values give "", a listed text stays, anything else the fallback.
std::string eleccion(const json& v, std::initializer_list<const char*> validos, const char* otro) {
    if (!truth(v)) return "";
    if (v.is_string())
        for (const char* s : validos)
            if (v.get<std::string>() == s) return s;
    return otro;
}

}  // namespace

PeticionAudio leer_peticion_audio(const json& body) {
    PeticionAudio p;
    p.items = items_de(body);
    p.limpieza = eleccion(body_value(body, "limpieza"), {"suave", "media", "fuerte"}, "media");
    p.realzar = truth(body_value(body, "realzar"));
    p.master = eleccion(body_value(body, "master"), {"redes", "web", "tv"}, "");
    const json sec = body_value(body, "secuencia");
    p.secuencia = salvo_falso(sec);
    if (p.limpieza.empty() && !p.realzar && p.master.empty())
        throw base::InvalidInput("Elige al menos una mejora.");
    if (p.items.empty()) throw base::InvalidInput("Añade al menos un archivo.");
    return p;
}

void add_audio_routes(PostRoutes& routes) {
    routes["/api/audio/start"] = [](Exchange& ex, const json& body) {
        PeticionAudio p = leer_peticion_audio(body);
        // A chosen file moved or deleted since is said by name, not dropped from the job unseen.
        if (negar_si_faltan(ex, rutas_de(p.items))) return;
        start_tool("audio", [p](const base::Event& cancel) {
            return run_audio(cancel, p.items, p.limpieza, p.realzar, p.master, p.secuencia);
        });
        send_json(ex, 200, json{{"ok", true}});
    };
}

}  // namespace app
