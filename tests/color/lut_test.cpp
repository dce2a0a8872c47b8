// .cube files and the LUT lookup: the exact identity file, clipping, titles, partial files, and
// FFmpeg's lut3d (trilinear) reading our files and agreeing with our lookup within 1/255.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>

#include "apoyo.h"
#include "base/files.h"
#include "color/looks.h"
#include "color/lut.h"

using namespace color;
namespace fs = std::filesystem;

namespace {

// Gives back its input as it is, values outside 0–1 included, so any clipping seen in a result
// comes from the file writer or the lookup.
Colores identidad(const Colores& c) { return c; }

// A function where every output channel depends on all three inputs.
Colores cruzada(const Colores& c) {
    Colores o(c.size());
    // Takes flat r, g, b triples, so the size must be a multiple of 3. The square root below needs
    // r * g not to be negative, or green becomes NaN.
    for (size_t i = 0; i < c.size(); i += 3) {
        const double r = c[i], g = c[i + 1], b = c[i + 2];
        o[i] = 0.6 * r + 0.3 * g * b + 0.1 * std::sin(3 * b);
        o[i + 1] = std::sqrt(r * g) * 0.8 + 0.2 * b * b;
        o[i + 2] = 0.5 * b + 0.4 * r * (1 - g) + 0.1;
    }
    return o;
}

// Cuts at each '\n' and drops it. The newline that ends the text adds no entry: "a\nb\n" gives two
// lines, while "a\n\n" gives "a" and an empty one.
std::vector<std::string> lineas(const std::string& s) {
    std::vector<std::string> out;
    size_t a = 0;
    while (a < s.size()) {
        size_t b = s.find('\n', a);
        out.push_back(s.substr(a, b - a));
        a = b + 1;
    }
    return out;
}

Imagen imagen_prueba(int w, int h) {
    // The fixed seed repeats the same noise on each run. Every channel is a whole number over 255,
    // so the picture can go through 8-bit files without loss.
    std::mt19937 g(7);
    std::uniform_int_distribution<int> u(0, 255);
    Imagen im(h, w);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = im.fila(y) + 3 * x;
            if (y < h / 2) {  // smooth ramps through the whole cube, the corners included
                // Integer division keeps each ramp on 8-bit steps: at w = 96, x = 1 gives 255 / 95
                // = 2 and x = 95 gives 255. The divisors need w of at least 2 and h of at least 4.
                p[0] = float(x * 255 / (w - 1)) / 255.0f;
                p[1] = float(y * 255 / (h / 2 - 1)) / 255.0f;
                p[2] = float(((x + y) * 255 / (w + h / 2 - 2))) / 255.0f;
            } else {
                for (int c = 0; c < 3; ++c) p[c] = float(u(g)) / 255.0f;
            }
        }
    return im;
}

}  // namespace

TEST(CubeFile, IdentityLinesAndFormat) {
    base::TempDir t;
    const std::string p = (t.path() / "id.cube").string();
    EXPECT_EQ(escribir_cube(identidad, p, "Brisvane - como Atardecer"), p);
    const std::string s = base::read_file(p);
    // Read as unsigned char, because a signed char would make bytes from 0x80 up negative and let
    // them pass.
    for (unsigned char c : s) ASSERT_LT(c, 0x80);
    EXPECT_EQ(s.find('\r'), std::string::npos);
    ASSERT_EQ(s.back(), '\n');
    const auto l = lineas(s);
    // Four header lines plus 33³ = 35937 table rows.
    ASSERT_EQ(l.size(), 35941u);
    EXPECT_EQ(l[0], "TITLE \"Brisvane - como Atardecer\"");
    EXPECT_EQ(l[1], "LUT_3D_SIZE 33");
    EXPECT_EQ(l[2], "DOMAIN_MIN 0.0 0.0 0.0");
    EXPECT_EQ(l[3], "DOMAIN_MAX 1.0 1.0 1.0");
    EXPECT_EQ(l[4], "0.000000 0.000000 0.000000");
    // One lattice step is 1/32 = 0.03125. Red moves first, so green takes its first step only 33
    // rows into the table.
    EXPECT_EQ(l[5], "0.031250 0.000000 0.000000");
    EXPECT_EQ(l[4 + 32], "1.000000 0.000000 0.000000");
    EXPECT_EQ(l[4 + 33], "0.000000 0.031250 0.000000");
    EXPECT_EQ(l.back(), "1.000000 1.000000 1.000000");
    for (const auto& x : l) EXPECT_FALSE(x.empty());
    EXPECT_FALSE(fs::exists(p + ".parcial"));
}

TEST(CubeFile, ClippingTitlesAndFailedWrites) {
    base::TempDir t;
    const std::string p = (t.path() / "c.cube").string();
    auto fuera = [](const Colores& c) {
        Colores o(c.size());
        // Red and green lie outside the range at every point, so the first table row must read 1
        // and 0 where the identity has 0 and 0.
        for (size_t i = 0; i < c.size(); i += 3) o[i] = 1.2, o[i + 1] = -0.1, o[i + 2] = c[i + 2];
        return o;
    };
    // Quotes, control characters and both UTF-8 bytes of an accented letter are dropped, not
    // replaced. A quote kept in the title would close it early, and a newline would split the
    // header.
    const struct { const char* titulo; const char* linea; } titulos[] = {
        {"Brisvane - Teal & orange", "TITLE \"Brisvane - Teal & orange\""},
        {"Brisvane - Íntimo (moody)", "TITLE \"Brisvane - ntimo (moody)\""},
        {"Brisvane - como \"Boda\"\nmañana\t1", "TITLE \"Brisvane - como Bodamaana1\""},
    };
    for (const auto& c : titulos) {
        escribir_cube(fuera, p, c.titulo);
        const auto l = lineas(base::read_file(p));
        EXPECT_EQ(l[0], c.linea);
        EXPECT_EQ(l.size(), 35941u);  // replaced whole
        EXPECT_EQ(l[4], "1.000000 0.000000 0.000000");
    }
    // Holds the file left by the last title, to compare byte for byte after the failed write.
    const std::string antes = base::read_file(p);
    // A function that fails: nothing is written, the earlier file stays.
    auto falla = [](const Colores&) -> Colores { throw std::runtime_error("mal"); };
    EXPECT_THROW(escribir_cube(falla, p, "x"), std::runtime_error);
    EXPECT_EQ(base::read_file(p), antes);
    // A rename that fails (a folder holds the name): the partial file is removed.
    const fs::path carpeta = t.path() / "ocupado.cube";
    // The inner folder keeps the outer one from being empty, so neither a rename nor a plain
    // remove can clear the name.
    fs::create_directories(carpeta / "dentro");
    EXPECT_ANY_THROW(escribir_cube(identidad, carpeta.string(), "x"));
    EXPECT_FALSE(fs::exists(carpeta.string() + ".parcial"));
    EXPECT_TRUE(fs::exists(carpeta / "dentro"));
    // A folder that does not exist.
    EXPECT_ANY_THROW(escribir_cube(identidad, (t.path() / "no" / "x.cube").string(), "x"));
}

// Opening a FIFO for writing waits for a reader, and data written through the link would vanish
// into /dev/zero. The writer therefore has to clear the partial name before it opens it.
TEST(CubeFile, ASpecialFileAtThePartialNameIsReplaced) {
    base::TempDir t;
    const std::string p = (t.path() / "Boda - look.cube").string();
    const std::pair<const char*, void (*)(const std::string&)> cases[] = {
        {"FIFO", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const std::string& f) { fs::create_symlink("/dev/zero", f); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        make(p + ".parcial");
        // Runs on its own thread so that a blocked open can be timed. Size 5 keeps the table at 5³
        // = 125 rows.
        auto hecho = std::async(std::launch::async, [&] { return escribir_cube(identidad, p, "x", 5); });
        if (hecho.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            std::fprintf(stderr, "%s: the look was never written\n", what);
            // The future from std::async waits for its task when destroyed, so leaving the test
            // normally would hang too. _Exit runs no destructors.
            std::_Exit(1);
        }
        EXPECT_EQ(hecho.get(), p);
        EXPECT_EQ(lineas(base::read_file(p)).size(), 4u + 125u);
        // symlink_status asks about the name itself rather than the target of a link.
        EXPECT_FALSE(fs::exists(fs::symlink_status(p + ".parcial")));
        // Removes the result so that the next case cannot pass on this one's file.
        fs::remove(p);
    }
}

TEST(LutLookup, IdentityBlendAndEdges) {
    // Height comes first: 2 rows of 4 pixels, 24 values.
    Imagen im(2, 4);
    const float v[] = {0.0f, 1.0f, 0.3f, 1.4f, -0.2f, 0.5f, 0.123f, 0.999f, 0.001f, 0.25f, 0.75f, 0.5f,
                       0.9f, 0.1f, 0.2f, 0.33f, 0.66f, 0.99f, 0.01f, 0.02f, 0.03f, 1.0f, 1.0f, 1.0f};
    std::copy(std::begin(v), std::end(v), im.px.begin());
    const auto out = aplicar_lut(im, identidad);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], std::clamp(double(v[i]), 0.0, 1.0), 1e-12) << i;
    // At strength 0 the input comes back exactly, with 1.4 and -0.2 left unclipped.
    const auto cero = aplicar_lut(im, cruzada, N_LUT, 0.0);
    for (size_t i = 0; i < cero.size(); ++i) EXPECT_EQ(cero[i], double(v[i]));
    // A channel of 1.0 takes the last lattice point, 0.0 the first, outside values as 1 and 0.
    const auto T = rejilla();
    Imagen esquinas(1, 2);
    const float e[] = {1.0f, 0.0f, 1.0f, 1.7f, -3.0f, 2.0f};
    std::copy(std::begin(e), std::end(e), esquinas.px.begin());
    const auto c = aplicar_lut(esquinas, cruzada);
    // The second pixel (1.7, -3, 2) clamps to this same corner, so both share one expected colour,
    // about (0.614, 0.2, 1.0).
    const auto esperado = cruzada({1.0, 0.0, 1.0});
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(c[k], std::clamp(esperado[k], 0.0, 1.0), 1e-15);
        EXPECT_NEAR(c[3 + k], std::clamp(esperado[k], 0.0, 1.0), 1e-15);
    }
    // Lattice order: red fastest, then green, then blue.
    EXPECT_EQ(T[3 * 1], 1.0 / 32);
    // Point 33 is the first with green raised, and point 33 * 33 the first with blue raised.
    EXPECT_EQ(T[3 * 33 + 1], 1.0 / 32);
    EXPECT_EQ(T[3 * 33 * 33 + 2], 1.0 / 32);
}

TEST(LutLookupE2E, FfmpegLut3dAgreesWithOurLookup) {
    base::TempDir t;
    const int w = 96, h = 64;
    const Imagen im = imagen_prueba(w, h);
    const fs::path entrada = t.path() / "in.rgb";
    apoyo::escribir_rgb24(im, entrada);
    std::vector<std::pair<std::string, FuncionColor>> funciones = {{"cruzada", cruzada}, {"identidad", identidad}};
    for (const auto& l : LOOKS()) funciones.push_back({l.clave, l.fn});
    for (const auto& [nombre, f] : funciones) {
        const fs::path cube = t.path() / (nombre + ".cube");
        const fs::path salida = t.path() / (nombre + ".rgb");
        escribir_cube(f, cube.string(), nombre);
        // Trilinear is requested because lut3d defaults to tetrahedral interpolation, which
        // differs between lattice points. The path sits inside the filter string, so it must hold
        // no characters special there, such as ':'.
        apoyo::ffmpeg({"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", std::to_string(w) + "x" + std::to_string(h),
                       "-i", entrada.string(), "-vf", "lut3d=file=" + cube.string() + ":interp=trilinear",
                       "-f", "rawvideo", "-pix_fmt", "rgb24", salida.string()});
        const Imagen ff = apoyo::leer_rgb24(salida, w, h);
        const auto ours = aplicar_lut(im, f);
        double peor = 0;
        for (size_t i = 0; i < ours.size(); ++i) peor = std::max(peor, std::fabs(ours[i] - double(ff.px[i])));
        // lut3d truncates to 8 bits and reads the table's six decimals (±5e-7 per value).
        EXPECT_LE(peor, 1.0 / 255 + 1e-6) << nombre;
        if (nombre == "identidad") {
            // Stricter than the bound above, which would let a value one 8-bit step off pass.
            EXPECT_EQ(ff.px, im.px);
        }
    }
}
