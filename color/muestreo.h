// Frames of a video or the picture of a still image as small RGB images (black bands cut,
// black frames left out), and resizing through FFmpeg's scaler.
#pragma once
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "color/espacio.h"

namespace color {

// Extensions read as still images (lower case, with the dot).
extern const std::set<std::string> IMG_EXT;
// True when the path's extension (from the file name's last dot, lower-cased) is in IMG_EXT.
bool es_imagen(const std::string& path);

// n frames spread over a video (key frames at or before the sample times, ancho wide) or the
// picture of a still (longest side at most 2 × ancho). A video that cannot be opened throws
// the media layer's error; one without video throws base::InvalidInput("el archivo no tiene
// vídeo"); Cancelado when cancel is set. Unreadable samples and stills give fewer frames.
std::vector<Imagen> fotogramas(const std::string& path, int n = 36, int ancho = 320,
                               const base::Event* cancel = nullptr,
                               const std::function<void(double)>& progreso = nullptr);
// f cut to its bright rows and columns, or none when f is essentially black.
std::optional<Imagen> _quitar_bandas(const Imagen& f);
// The first picture of a file (never enlarged, longest side at most lado), or none.
std::optional<Imagen> _leer_imagen(const std::string& path, int lado = 640);
// a resized by the scaler to _par(w) × _par(h). Throws engine::AvError on a scaler failure.
Imagen _redimensionar(const Imagen& a, double w, double h);
// x truncated, rounded down to even, at least 2.
int _par(double x);

}  // namespace color
