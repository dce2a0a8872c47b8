// The coloured copy of a film: the encoder choice and the render that applies a .cube table
// through FFmpeg's lut3d while the first audio stream is copied packet by packet.
#pragma once
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "color/referencia.h"

namespace color {

// Encoder names the loaded libraries offer.
std::set<std::string> codificadores_disponibles();
// (encoder, extension) for a quality: "prores" -> prores_ks/.mov when present, else the first
// of libx264, h264_videotoolbox, h264_mf, mpeg4 with ".mp4". `disponibles` replaces the
// libraries' set (tests). Throws std::runtime_error("este ordenador no tiene un codificador de
// vídeo disponible").
std::pair<std::string, std::string> _codificador(const std::string& calidad,
                                                 const std::set<std::string>* disponibles = nullptr);
// Writes dst (through dst + ".parcial") as src with the table at `cube` applied, keeping the
// first audio stream when the container can hold it, the rotation and the pixel aspect.
// Returns dst. Throws Cancelado (checked every 25 frames), engine::AvError and the encoder
// choice's error; the partial file is removed on any failure.
std::string aplicar_a_video(const std::string& src, const std::string& cube, const std::string& dst,
                            const std::string& calidad = "mp4", const Progreso& progreso = nullptr,
                            const base::Event* cancel = nullptr,
                            const std::set<std::string>* disponibles = nullptr);

}  // namespace color
