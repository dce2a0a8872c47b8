// Lookup tables: the 33-point lattice, the .cube file editors and FFmpeg's lut3d read, and the
// trilinear lookup that previews use so a preview shows what the file will do.
#pragma once
#include <string>
#include <vector>

#include "color/espacio.h"

namespace color {

constexpr int N_LUT = 33;

// The lattice: n³ colours, red fastest, then green, then blue; coordinates i / (n − 1).
Colores rejilla(int n = N_LUT);
// The title as written on line 1: only printable ASCII, without double quotes.
std::string titulo_cube(const std::string& titulo);
// Writes the table of f (clipped to 0–1) as a .cube file through path + ".parcial" and returns
// path. Errors of f or of the write pass through; the partial file is then removed and path
// keeps its earlier file.
std::string escribir_cube(const FuncionColor& f, const std::string& path, const std::string& titulo,
                          int n = N_LUT);
// img (h × w × 3) graded through the table of f by trilinear lookup and blended by mezcla:
// img + (lookup − img) × mezcla, in doubles, h × w × 3.
std::vector<double> aplicar_lut(const Imagen& img, const FuncionColor& f, int n = N_LUT,
                                double mezcla = 1.0);
// The same lookup on a ready table (clip(f(rejilla(n)), 0, 1)), written into float32 `out`.
void aplicar_tabla(const Imagen& img, const Colores& tabla, int n, double mezcla, float* out);

}  // namespace color
