/*
 * Runs external programs and turns their results into values that colour tests can compare. Numpy
 * programs are assembled as text, get their data as JSON on standard input and answer with JSON on
 * standard output. Images travel through raw rgb24 files with no header, so the caller must know
 * their size. Failed runs raise an exception carrying the program's error output, except in the
 * numpy probe, which returns false.
 */
#include "apoyo.h"

#include <stdexcept>

#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"

namespace apoyo {

const char* const NUMPY_OKLAB = R"PY(
M1 = np.array([[0.4122214708, 0.5363325363, 0.0514459929],
               [0.2119034982, 0.6806995451, 0.1073969566],
               [0.0883024619, 0.2817188376, 0.6299787005]])
M2 = np.array([[0.2104542553, 0.7936177850, -0.0040720468],
               [1.9779984951, -2.4285922050, 0.4505937099],
               [0.0259040371, 0.7827717662, -0.8086757660]])
def lin(c):
    c = np.clip(c, 0, 1); return np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)
)PY";

// The static result is computed on the first call and kept for the process, so Python starts once
// however many tests ask. A timeout or a missing interpreter also counts as no numpy.
bool hay_numpy() {
    static const bool ok = [] {
        base::RunOptions o;
        o.timeout_s = 60;
        auto r = base::run({"/usr/bin/python3", "-c", "import numpy"}, o);
        return r.ok();
    }();
    return ok;
}

base::json numpy(const std::string& programa, const base::json& entrada) {
    // The order matters: the shared definitions need np, and the caller's program may use those
    // definitions. The program must be unindented at top level and print nothing itself, since the
    // whole output is parsed as JSON.
    const std::string script = "import sys, json\nimport numpy as np\nentrada = json.loads(sys.stdin.read())\n" +
                               std::string(NUMPY_OKLAB) + programa + "\nprint(json.dumps(salida))\n";
    base::RunOptions o;
    o.timeout_s = 300;
    o.input = base::dumps(entrada);
    auto r = base::run({"/usr/bin/python3", "-c", script}, o);
    if (!r.ok()) throw std::runtime_error("python3: " + r.err);
    return base::loads(r.out);
}

std::string ejecutar(const std::vector<std::string>& argv, bool crudo) {
    base::RunOptions o;
    o.timeout_s = 300;
    auto r = crudo ? base::run_raw(argv, o) : base::run(argv, o);
    if (!r.ok()) throw std::runtime_error(argv[0] + ": " + r.err);
    return r.out;
}

void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    ejecutar(argv);
}

void escribir_rgb24(const color::Imagen& im, const fs::path& p) {
    std::string b(im.px.size(), '\0');
    for (size_t i = 0; i < b.size(); ++i) {
        // Clamping comes first because a value outside 0..1 would wrap in the byte conversion.
        // Adding 0.5 rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
        float v = im.px[i] < 0 ? 0 : (im.px[i] > 1 ? 1 : im.px[i]);
        b[i] = char(uint8_t(int(v * 255.0f + 0.5f)));
    }
    base::write_file(p, b);
}

color::Imagen leer_rgb24(const fs::path& p, int w, int h) {
    const std::string b = base::read_file(p);
    // Without a header, the byte count is the only check on the size; 4 by 2 pixels need 24 bytes.
    // Note that Imagen takes height before width.
    if (b.size() != size_t(w) * h * 3) throw std::runtime_error("tamaño rgb24 inesperado");
    color::Imagen im(h, w);
    for (size_t i = 0; i < b.size(); ++i) im.px[i] = float(uint8_t(b[i])) / 255.0f;
    return im;
}

color::Imagen decodificar(const fs::path& src, int w, int h, const std::string& vf,
                          const std::vector<std::string>& antes) {
    // The raw file is written beside the source and replaced on the next call. Here w and h are
    // the size after the filter, and options in antes precede -i because FFmpeg applies them to
    // the input.
    const fs::path out = src.string() + ".rgb";
    std::vector<std::string> a = antes;
    a.insert(a.end(), {"-i", src.string()});
    if (!vf.empty()) a.insert(a.end(), {"-vf", vf});
    a.insert(a.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", out.string()});
    ffmpeg(a);
    return leer_rgb24(out, w, h);
}

base::json a_json(const color::Colores& c) {
    base::json j = base::json::array();
    // Comparing i + 2 with the size avoids unsigned underflow on an empty array, and drops an
    // incomplete last row.
    for (size_t i = 0; i + 2 < c.size(); i += 3) j.push_back({c[i], c[i + 1], c[i + 2]});
    return j;
}

color::Colores de_json(const base::json& j) {
    color::Colores c;
    for (const auto& f : j)
        for (const auto& v : f) c.push_back(v.is_null() ? std::nan("") : v.get<double>());
    return c;
}

std::string sha256(const fs::path& p) { return base::sha256_hex(base::read_file(p)); }

}  // namespace apoyo
