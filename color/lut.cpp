/*
 * Bakes a colour function into a cubic table, then either writes it as .cube text or grades pixels
 * by looking them up in it. File and lookup share tabla_de, so both see the same clipped values.
 * The red-fastest order of rejilla is a contract: the strides in busca and the plain front-to-back
 * writing of the file both depend on it.
 */
#include "color/lut.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <stdexcept>

#include "base/files.h"
#include "base/paths.h"
#include "color/salida.h"

namespace color {

namespace {

Colores tabla_de(const FuncionColor& f, int n) {
    Colores t = f(rejilla(n));
    // The lookup indexes the table without bounds checks, so a function that returns another
    // number of values is stopped here.
    if (t.size() != size_t(n) * n * n * 3) throw std::logic_error("la función de color cambió la forma");
    for (double& v : t) v = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
    return t;
}

// Trilinear lookup of one pixel; corners summed with blue outermost, then green, then red, each
// weight the product (red × green × blue) of its factors.
template <typename Out>
inline void busca(const float* p, const double* T, int n, double mezcla, Out* o) {
    const double n1 = double(n - 1);
    // The cell's lower corner stops at n − 2 so that its upper neighbour exists. With n = 33, an
    // input of 1.0 gives x = 32, corner 31 and fraction 1, which is exactly the last point. Needs
    // n of at least 2.
    const int tope = n - 2;
    int i0[3];
    double t[3];
    for (int c = 0; c < 3; ++c) {
        double v = p[c];
        v = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
        const double x = v * n1;
        int i = int(x);  // x >= 0 (NaN gives 0): truncation is the floor
        i = i < 0 ? 0 : (i > tope ? tope : i);
        i0[c] = i;
        t[c] = x - i;
    }
    // Steps to the next red, green and blue point, in doubles: 3, 99 and 3267 for n = 33.
    const size_t sr = 3, sg = size_t(n) * 3, sb = size_t(n) * n * 3;
    const double* q0 = T + i0[2] * sb + i0[1] * sg + i0[0] * sr;
    const double r0 = 1 - t[0], r1 = t[0], g0 = 1 - t[1], g1 = t[1], b0 = 1 - t[2], b1 = t[2];
    const double w000 = r0 * g0 * b0, w001 = r1 * g0 * b0, w010 = r0 * g1 * b0, w011 = r1 * g1 * b0;
    const double w100 = r0 * g0 * b1, w101 = r1 * g0 * b1, w110 = r0 * g1 * b1, w111 = r1 * g1 * b1;
    const double* q1 = q0 + sb;
    double acc[3];
    for (int c = 0; c < 3; ++c) {
        double a = 0;
        a += w000 * q0[c];
        a += w001 * q0[sr + c];
        a += w010 * q0[sg + c];
        a += w011 * q0[sg + sr + c];
        a += w100 * q1[c];
        a += w101 * q1[sr + c];
        a += w110 * q1[sg + c];
        a += w111 * q1[sg + sr + c];
        acc[c] = a;
    }
    // The blend starts from the unclipped input, so mezcla 0 gives back even values outside 0–1.
    o[0] = Out(p[0] + (acc[0] - p[0]) * mezcla);
    o[1] = Out(p[1] + (acc[1] - p[1]) * mezcla);
    o[2] = Out(p[2] + (acc[2] - p[2]) * mezcla);
}

}  // namespace

Colores rejilla(int n) {
    Colores g(size_t(n) * n * n * 3);
    const double paso = 1.0 / (n - 1);
    size_t k = 0;
    for (int l = 0; l < n; ++l)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                // The end is set to 1.0 outright because i * paso can round to just beside it for
                // some n.
                g[k++] = i == n - 1 ? 1.0 : i * paso;
                g[k++] = j == n - 1 ? 1.0 : j * paso;
                g[k++] = l == n - 1 ? 1.0 : l * paso;
            }
    return g;
}

std::string titulo_cube(const std::string& titulo) {
    std::string t;
    for (unsigned char c : titulo)
        if (c >= 0x20 && c < 0x7F && c != '"') t.push_back(char(c));
    return t;
}

std::string escribir_cube(const FuncionColor& f, const std::string& path, const std::string& titulo,
                          int n) {
    // The table is complete before any output starts, so an error in f leaves the disk untouched.
    const Colores t = tabla_de(f, n);
    std::string txt = "TITLE \"" + titulo_cube(titulo) + "\"\n";
    txt += "LUT_3D_SIZE " + std::to_string(n) + "\nDOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n";
    // A line is three values of 8 characters, such as 0.123456, plus three separators: 27.
    txt.reserve(txt.size() + t.size() / 3 * 27);
    char buf[64];
    for (size_t k = 0; k < t.size(); k += 3) {
        for (int c = 0; c < 3; ++c) {
            // to_chars ignores the locale, so the decimal sign stays a point. It adds no
            // terminator, hence the append up to r.ptr.
            auto r = std::to_chars(buf, buf + sizeof buf, t[k + c], std::chars_format::fixed, 6);
            txt.append(buf, r.ptr);
            txt.push_back(c < 2 ? ' ' : '\n');
        }
    }
    escribir_resultado(path, txt);
    return path;
}

void aplicar_tabla(const Imagen& img, const Colores& tabla, int n, double mezcla, float* out) {
    const size_t np = img.pixeles();
    for (size_t i = 0; i < np; ++i) busca(img.px.data() + 3 * i, tabla.data(), n, mezcla, out + 3 * i);
}

std::vector<double> aplicar_lut(const Imagen& img, const FuncionColor& f, int n, double mezcla) {
    const Colores T = tabla_de(f, n);
    const size_t np = img.pixeles();
    std::vector<double> out(np * 3);
    for (size_t i = 0; i < np; ++i) busca(img.px.data() + 3 * i, T.data(), n, mezcla, out.data() + 3 * i);
    return out;
}

}  // namespace color
