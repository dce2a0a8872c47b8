// Preview pictures: picking frames of varied brightness, strips of images side by side (before
// or through a grade), the JPEG writer over FFmpeg's MJPEG encoder, and the test chart.
#pragma once
#include <string>
#include <vector>

#include "color/espacio.h"

namespace color {

// At most k images of varied brightness (darkest pick first); k or fewer are returned as given.
std::vector<Imagen> _elegir_muestras(const std::vector<Imagen>& frames, int k = 3);
// Each image resized to _par(h) rows, keeping its aspect ratio as nearly as even sizes allow.
std::vector<Imagen> _misma_altura(const std::vector<Imagen>& ims, int h = 220);
// The images side by side, sep pixels apart on a dark grey, each through f when f is given.
// frames must hold at least one image (std::invalid_argument otherwise).
Imagen tira(const std::vector<Imagen>& frames, const FuncionColor& f = nullptr, int h = 220,
            int sep = 6);
// Writes arr as a JPEG (even size, quantiser calidad 2–31) through path + ".parcial".
// Encoder, write and rename errors pass through; the partial file is removed and path keeps
// its earlier file.
void _jpg(const Imagen& arr, const std::string& path, int calidad = 4);
// The synthetic test chart (grey ramp, hue band, skin and colour patches), h × w.
Imagen carta(int w = 480, int h = 270);

}  // namespace color
