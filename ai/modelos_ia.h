// Which trained models the AI add-on holds: the files each model needs in the models folder, what is
// present, and the sentence (and error) a tool gives when one it needs is missing. Plain files and
// texts only, so the worker executable and the program share it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ai {

enum class Modelo { separacion, habla, ritmo };

// Where each model lies inside the models folder (the add-on's "modelos"): the separation model as
// "demucs/<name>.json" plus "demucs/<name>.safetensors" (the signature model or the fallback), the
// speech model's weights, the beat tracker's weights.
inline constexpr std::string_view CARPETA_DEMUCS = "demucs";
inline constexpr std::string_view RUTA_PESOS_HABLA = "hub/checkpoints/panns_cnn10.safetensors";
inline constexpr std::string_view PESOS_RITMO = "beat_this_final0.safetensors";
// Speech weights shorter than this are a broken download, not the model.
inline constexpr uintmax_t HABLA_MIN_BYTES = 20000000;

struct ModelosPresentes {
    bool separacion = false, habla = false, ritmo = false;
    bool tiene(Modelo m) const;
};

// What the models folder `modelos` holds; a folder that cannot be read holds nothing.
ModelosPresentes modelos_en(const std::filesystem::path& modelos);
// {"separacion": bool, "habla": bool, "ritmo": bool} as one line of JSON text.
std::string modelos_json(const ModelosPresentes& p);
// Reads modelos_json's text back; none when it is not that record.
std::optional<ModelosPresentes> leer_modelos_json(std::string_view texto);

// The folder model m goes in, inside `modelos`.
std::filesystem::path carpeta_del_modelo(Modelo m, const std::filesystem::path& modelos);
// "El módulo de IA está instalado, pero le falta el modelo de separación: …" naming the model's file,
// the folder it goes in and the converter that makes it.
std::string frase_falta(Modelo m, const std::filesystem::path& modelos);

// A tool needs a model the add-on lacks; what() is frase_falta's sentence.
struct FaltaModelo : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The missing-model sentence a worker ended on (the last line of its error output), or none.
std::optional<std::string> falta_modelo_en(const std::string& err);

}  // namespace ai
