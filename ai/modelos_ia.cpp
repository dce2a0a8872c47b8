/*
 * Tells which trained models a folder holds and words the error for a missing one. Two texts cross
 * between processes and are read back here: the presence record, written by modelos_json and
 * parsed by leer_modelos_json, and the missing-model sentence, built by frase_falta and recognised
 * by falta_modelo_en. Each writer and its reader must change together.
 */
#include "ai/modelos_ia.h"

#include <system_error>

namespace ai {

namespace fs = std::filesystem;

namespace {

// Shared by frase_falta, which starts its sentences with it, and falta_modelo_en, which recognises
// them by it.
constexpr std::string_view ABRE = "El módulo de IA está instalado, pero le falta el modelo de ";

// The error_code overloads keep an unreadable path from throwing. The default minimum of 1 makes
// an empty file count as absent.
bool archivo(const fs::path& p, uintmax_t minimo = 1) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return false;
    const uintmax_t n = fs::file_size(p, ec);
    // On failure file_size returns the largest uintmax_t, which would pass the size test alone, so
    // ec is checked too.
    return !ec && n >= minimo;
}

bool demucs(const fs::path& carpeta, const char* nombre) {
    return archivo(carpeta / (std::string(nombre) + ".json")) && archivo(carpeta / (std::string(nombre) + ".safetensors"));
}

}  // namespace

bool ModelosPresentes::tiene(Modelo m) const {
    switch (m) {
        case Modelo::separacion: return separacion;
        case Modelo::habla: return habla;
        case Modelo::ritmo: return ritmo;
    }
    return false;
}

ModelosPresentes modelos_en(const fs::path& modelos) {
    ModelosPresentes p;
    const fs::path d = modelos / std::string(CARPETA_DEMUCS);
    // Either model is enough, but its two files must share a name: one's .json with the other's
    // .safetensors does not count.
    p.separacion = demucs(d, "04573f0d") || demucs(d, "htdemucs");
    p.habla = archivo(modelos / std::string(RUTA_PESOS_HABLA), HABLA_MIN_BYTES);
    p.ritmo = archivo(modelos / std::string(PESOS_RITMO));
    return p;
}

std::string modelos_json(const ModelosPresentes& p) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string("{\"separacion\": ") + b(p.separacion) + ", \"habla\": " + b(p.habla) + ", \"ritmo\": " +
           b(p.ritmo) + "}";
}

std::optional<ModelosPresentes> leer_modelos_json(std::string_view t) {
    // Only the exact record modelos_json writes: the probe's line, never free text.
    for (int s = 0; s < 8; ++s) {
        // The three bits of s go through all eight records; s = 5 gives separacion and ritmo true,
        // habla false. The match is byte for byte, so even a trailing newline yields none.
        ModelosPresentes p{(s & 1) != 0, (s & 2) != 0, (s & 4) != 0};
        if (modelos_json(p) == t) return p;
    }
    return std::nullopt;
}

fs::path carpeta_del_modelo(Modelo m, const fs::path& modelos) {
    switch (m) {
        case Modelo::separacion: return modelos / std::string(CARPETA_DEMUCS);
        case Modelo::habla: return (modelos / std::string(RUTA_PESOS_HABLA)).parent_path();
        case Modelo::ritmo: return modelos;
    }
    return modelos;
}

std::string frase_falta(Modelo m, const fs::path& modelos) {
    const std::string dir = carpeta_del_modelo(m, modelos).string();
    switch (m) {
        case Modelo::separacion:
            return std::string(ABRE) + "separación: pon «04573f0d.json» y «04573f0d.safetensors» (o «htdemucs»), " +
                   "hechos con tools/convert_demucs.py, en la carpeta «" + dir + "»";
        case Modelo::habla:
            return std::string(ABRE) + "habla: pon «panns_cnn10.safetensors», hecho con tools/convert_cnn10.py, " +
                   "en la carpeta «" + dir + "»";
        case Modelo::ritmo:
            return std::string(ABRE) + "ritmo: pon «beat_this_final0.safetensors» y «beat_this_final0.json», " +
                   "hechos con tools/convert_beat_this.py, en la carpeta «" + dir + "»";
    }
    return std::string(ABRE);
}

std::optional<std::string> falta_modelo_en(const std::string& err) {
    size_t fin = err.find_last_not_of(" \t\r\n");
    if (fin == std::string::npos) return std::nullopt;
    // Finds the break before the last non-blank line. In "a\nB\n" fin is 2 and ini is 1, so the
    // line is "B"; with no break it starts at 0.
    const size_t ini = err.find_last_of("\r\n", fin);
    const std::string linea = err.substr(ini == std::string::npos ? 0 : ini + 1, fin + 1 - (ini == std::string::npos ? 0 : ini + 1));
    if (linea.rfind(ABRE, 0) != 0) return std::nullopt;
    return linea;
}

}  // namespace ai
