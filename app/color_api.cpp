#include "app/color_api.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

#include "app/desktop_api.h"
#include "app/file_list.h"
#include "app/jobs.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "color/looks.h"
#include "color/muestreo.h"
#include "color/youtube.h"
#include "engine/media.h"
#include "platform/dialogs.h"

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr const char* PASO_1 = "Paso 1: elige primero tu vídeo.";
constexpr const char* PASO_1_VIDEO = "Para aplicarlo directamente, elige primero tu vídeo (paso 1).";
constexpr const char* PASO_2 = "Paso 2: pega un enlace de YouTube o elige un vídeo o fotos de referencia.";

bool es_archivo(const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(base::to_path(p), ec);
}

// Text form of the film: "" when missing or false, a text unchanged, a number as its text; a
// list or a record is refused with `error`.
std::string texto_pelicula(const json& v, const char* error) {
    if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return "";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) return base::repr(v.get<double>());
    throw base::InvalidInput(error);
}

double leer_fuerza(const json& v) {
    double x = 0.8;
    if (v.is_number()) {
        x = v.get<double>();
    } else if (v.is_string()) {
        std::string s = base::strip(v.get<std::string>());
        double y = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), y);
        if (r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty()) x = y;
    }
    if (std::isnan(x)) x = 0.8;
    return std::clamp(x, 0.2, 1.0);
}

void crear(Exchange& ex, const json& body) {
    ColorArgs a = leer_color(body);
    start_tool("color", [a](const base::Event& cancel) { return run_color(cancel, a); });
    json r = json::object();
    r["ok"] = true;
    send_json(ex, 200, r);
}

void looks(Exchange& ex, const json& body) {
    const std::string pelicula = texto_pelicula(body_value(body, "path"), PASO_1);
    if (!es_archivo(pelicula)) throw base::InvalidInput(PASO_1);
    start_tool("looks", [pelicula](const base::Event& cancel) { return run_looks(cancel, pelicula); });
    json r = json::object();
    r["ok"] = true;
    send_json(ex, 200, r);
}

// A reference gives colours only when the program can read a picture from it: a still it can
// decode, or a file with a video stream. A name alone (a text file called .png, a song) is not enough.
bool referencia_legible(const std::string& p, const std::optional<std::string>& ffprobe) {
    if (color::es_imagen(p)) return color::_leer_imagen(p, 64).has_value();
    const std::optional<engine::ProbeInfo> info = engine::probe(ffprobe, p);
    return info && info->video.has_value();
}

// The references chosen in the dialog, or typed by the user (`paths`: one path each, cleaned as a
// pasted path is). Refused files are named back under "skipped", so the page says why they were not
// taken; typed paths that are not there at all also under "missing".
void elegir_ref(Exchange& ex, const json& body) {
    json files = json::array();
    json skipped = json::array();
    json missing = json::array();
    std::vector<std::string> elegidas;
    const json escritas = body_value(body, "paths");
    if (escritas.is_array()) {
        for (const json& p : escritas)
            if (p.is_string() && !base::strip(p.get<std::string>()).empty())
                elegidas.push_back(clean_pasted_path(p.get<std::string>()));
    } else {
        const TextosDialogo t = textos_dialogo(body);
        elegidas = platform::choose_files("ref", t.titulo, t.filtros);
    }
    const std::optional<std::string> ffprobe = engine::find_tool("ffprobe");
    for (const auto& p : elegidas) {
        const std::string nombre = base::base_name(base::to_path(p));
        std::error_code ec;
        if (escritas.is_array() && !fs::exists(base::to_path(p), ec)) missing.push_back(nombre);
        if (!es_archivo(p) || !referencia_legible(p, ffprobe)) {
            skipped.push_back(nombre);
            continue;
        }
        json e = json::object();
        e["path"] = p;
        e["name"] = nombre;
        e["imagen"] = color::es_imagen(p);
        files.push_back(std::move(e));
    }
    json r = json::object();
    r["files"] = std::move(files);
    r["skipped"] = std::move(skipped);
    if (!missing.empty()) r["missing"] = std::move(missing);
    send_json(ex, 200, r);
}

}  // namespace

ColorArgs leer_color(const json& body) {
    ColorArgs a;
    a.salida = body_value(body, "salida") == json("video") ? "video" : "lut";
    const char* paso1 = a.salida == "video" ? PASO_1_VIDEO : PASO_1;
    a.pelicula = texto_pelicula(body_value(body, "path"), paso1);
    const bool sin_peli = a.salida != "video" && a.pelicula.empty();
    if (!sin_peli && !es_archivo(a.pelicula)) throw base::InvalidInput(paso1);
    a.modo = body_value(body, "modo") == json("look") ? "look" : "ref";
    const json refs = body_value(body, "referencias");
    if (refs.is_array())
        for (const json& r : refs) {
            if (a.refs.size() >= 20) break;
            if (!r.is_string()) continue;
            const std::string s = r.get<std::string>();
            if (es_archivo(s) || color::id_youtube(s)) a.refs.push_back(s);
        }
    if (a.modo == "ref" && a.refs.empty()) throw base::InvalidInput(PASO_2);
    const json look = body_value(body, "look");
    a.look = "natural";
    if (look.is_string() && color::buscar_look(look.get<std::string>())) a.look = look.get<std::string>();
    a.fuerza = leer_fuerza(body_value(body, "fuerza"));
    a.calidad = body_value(body, "calidad") == json("prores") ? "prores" : "mp4";
    a.piel = salvo_falso(body_value(body, "piel"));
    return a;
}

void add_color_routes(PostRoutes& routes) {
    routes["/api/color/crear"] = crear;
    routes["/api/color/looks"] = looks;
    routes["/api/color/elegir_ref"] = elegir_ref;
}

}  // namespace app
