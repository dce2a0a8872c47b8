/*
 * Answers waveform requests for separated stems and exports the user's mix of them. Both handlers
 * take paths from the page and go on only if these belong to the outputs set and still exist on
 * disk. The waveform is computed within the request, while the export runs in the tool slot
 * through run_mezcla. The files it writes join the outputs set, so later requests can name them in
 * turn.
 */
#include "app/mezcla_api.h"

#include <cmath>
#include <filesystem>

#include "app/jobs.h"
#include "app/request_text.h"
#include "audio/mezcla.h"
#include "base/errors.h"
#include "base/format.h"

namespace app {

namespace {

constexpr std::string_view SIN_PISTAS = "No encuentro las pistas separadas. Vuelve a separar el archivo.";

// Membership of the outputs set is not enough, because a stem may have been moved or deleted since
// it was added. A disk error counts as missing.
bool salida_existente(const std::string& ruta) {
    std::error_code ec;
    return !ruta.empty() && is_output(ruta) && std::filesystem::is_regular_file(ruta, ec);
}

// A real from a number or from text holding a decimal number; missing takes the default.
double real_de(const json& body, std::string_view key, double defecto) {
    auto it = body.find(key);
    // The default applies only when the key is absent; a null value is present and ends in the
    // error below.
    if (it == body.end()) return defecto;
    const json& v = *it;
    double x = 0;
    if (v.is_number() && !v.is_boolean()) return v.get<double>();
    if (v.is_string() && base::parse_double(v.get<std::string>(), x)) return x;
    throw base::InvalidInput("«" + std::string(key) + "» no es un número");
}

// An integer from a number (truncated toward zero) or from text holding a decimal integer. Kept as
// a real: a huge count is clamped by the waveform itself, never converted out of range.
double entero_de(const json& body, std::string_view key, double defecto) {
    auto it = body.find(key);
    if (it == body.end()) return defecto;
    const json& v = *it;
    if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
    if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
    if (v.is_number_float()) {
        double x = v.get<double>();
        // Truncation drops the fraction on either side of zero: 12.9 gives 12 and -12.9 gives -12.
        // NaN is handed on as it is.
        return std::isnan(x) ? x : std::trunc(x);
    }
    int64_t i = 0;
    if (v.is_string() && base::parse_int(v.get<std::string>(), i)) return static_cast<double>(i);
    throw base::InvalidInput("«" + std::string(key) + "» no es un número entero");
}

void mezcla_onda(Exchange& ex, const json& body) {
    std::string ruta = texto_de(body_value(body, "ruta"));
    if (!salida_existente(ruta)) {
        json r = json::object();
        r["error"] = "no existe";
        return send_json(ex, 404, r);
    }
    double desde = real_de(body, "desde", 0.0);
    double hasta = real_de(body, "hasta", 1000000000.0);
    double n = entero_de(body, "n", 1000);
    send_json(ex, 200, audio::onda(ruta, desde, hasta, n));
}

void mezcla_exportar(Exchange& ex, const json& body) {
    std::string voces = texto_de(body_value(body, "voces"));
    std::string musica = texto_de(body_value(body, "musica"));
    // Checked before the slot is claimed, so a lost stem is reported in this reply and not as a
    // failed job.
    if (!salida_existente(voces) || !salida_existente(musica)) throw base::InvalidInput(std::string(SIN_PISTAS));
    json estado = body_value(body, "estado");
    if (!truth(estado)) estado = json::object();
    // Only the exact text "pistas" selects that mode; other text or another type falls back to
    // "mezcla".
    std::string modo = body_value(body, "modo") == json("pistas") ? "pistas" : "mezcla";
    start_tool("mezcla", [voces, musica, estado, modo](const base::Event& cancel) {
        return run_mezcla(cancel, voces, musica, estado, modo);
    });
    json r = json::object();
    r["ok"] = true;
    send_json(ex, 200, r);
}

}  // namespace

json run_mezcla(const base::Event& cancel, const std::string& voces, const std::string& musica, const json& estado,
                const std::string& modo) {
    // The path is made absolute first so that a bare file name still yields a folder.
    std::string carpeta = std::filesystem::path(abspath(voces)).parent_path().string();
    // Must come before the export starts writing, and on the job thread, or the clean-up after a
    // cancel, a failure or a killed run would not cover this folder.
    carpeta_del_trabajo(carpeta);
    json informe = audio::exportar_mezcla(
        voces, musica, estado, modo, carpeta, {},
        [](double f, const std::string& msg) { tool_progress(f, msg); }, &cancel);
    std::vector<std::string> archivos;
    for (const auto& a : informe["archivos"]) archivos.push_back(a.get<std::string>());
    // Reached only when the export has returned, so the files of a failed export are not
    // registered here.
    add_outputs(archivos);
    return informe;
}

void add_mezcla_routes(PostRoutes& routes) {
    routes["/api/mezcla/onda"] = mezcla_onda;
    routes["/api/mezcla/exportar"] = mezcla_exportar;
}

}  // namespace app
