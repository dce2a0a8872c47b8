// Test support for the colour module: numpy run as an independent reference, FFmpeg and image
// tools run on generated fixtures, small synthetic images.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "color/espacio.h"

namespace apoyo {

namespace fs = std::filesystem;

// True when /usr/bin/python3 with numpy answers.
bool hay_numpy();
// The published Oklab matrices M1, M2 and the sRGB decoding lin(c), as numpy transcribes them.
extern const char* const NUMPY_OKLAB;
// Runs a Python program with numpy as np, json and NUMPY_OKLAB's names defined; `entrada` is bound to the parsed
// input and the program assigns `salida`, printed back as JSON. Throws on failure.
base::json numpy(const std::string& programa, const base::json& entrada = nullptr);
// ffmpeg with "-nostdin -v error -y" then args; throws with its error output on failure.
void ffmpeg(const std::vector<std::string>& args);
// Any program by argv; returns standard output (bytes as they are when crudo); throws on a
// non-zero exit.
std::string ejecutar(const std::vector<std::string>& argv, bool crudo = false);
// A raw rgb24 image file written from / read into an Imagen (values k/255).
void escribir_rgb24(const color::Imagen& im, const fs::path& p);
color::Imagen leer_rgb24(const fs::path& p, int w, int h);
// An image of the program's output: `ffmpeg -i src [-vf vf] -f rawvideo -pix_fmt rgb24`.
color::Imagen decodificar(const fs::path& src, int w, int h, const std::string& vf = "",
                          const std::vector<std::string>& antes = {});
// A colour array as JSON rows and back.
base::json a_json(const color::Colores& c);
color::Colores de_json(const base::json& j);
// SHA-256 of a file as hex.
std::string sha256(const fs::path& p);

}  // namespace apoyo
