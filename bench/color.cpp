// LUT lookup speed: our aplicar_lut on 1080p frames (the look's lattice evaluated on every call,
// as previews do) against FFmpeg's lut3d (trilinear) on the same frames, one thread each; the
// FFmpeg figure is its run with lut3d minus the same run without it. Goal: ratio <= 1.5.
// Usage: bench_color [frames (default 30)] [look key (default teal_orange)]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "bench/color_comun.h"
#include "base/process.h"
#include "color/looks.h"
#include "color/lut.h"

namespace fs = std::filesystem;

using bench_color::Clock;
using bench_color::ffmpeg_o_salir;
using bench_color::segundos;

namespace {

// Best of three timed runs of ffmpeg over the raw frames with the given filter.
double tiempo_ffmpeg(const fs::path& raw, const std::string& vf) {
    double mejor = 1e300;
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        ffmpeg_o_salir({"-threads", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "1920x1080", "-i", raw.string(),
                        "-filter_threads", "1", "-vf", vf, "-f", "null", "-"});
        mejor = std::min(mejor, segundos(t0));
    }
    return mejor;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 30;
    const std::string clave = argc > 2 ? argv[2] : "teal_orange";
    const color::Look* look = color::buscar_look(clave);
    if (!look || n <= 0) {
        std::fprintf(stderr, "usage: bench_color [frames] [look key]\n");
        return 2;
    }
    base::TempDir dir("bench_color_");
    const fs::path raw = dir.path() / "frames.rgb", cube = dir.path() / "look.cube";
    ffmpeg_o_salir({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25", "-frames:v", std::to_string(n), "-f", "rawvideo",
                    "-pix_fmt", "rgb24", raw.string()});
    color::escribir_cube(look->fn, cube.string(), "bench");

    // Our lookup: frames read as RGB images, one aplicar_lut call per frame.
    const std::string bytes = base::read_file(raw);
    const size_t por_frame = size_t(1920) * 1080 * 3;
    color::Imagen im(1080, 1920);
    double nuestro = 1e300, control = 0;
    for (int pasada = 0; pasada < 3; ++pasada) {  // best of three passes, like the FFmpeg runs
        double total = 0;
        for (int i = 0; i < n; ++i) {
            for (size_t k = 0; k < por_frame; ++k) im.px[k] = float(uint8_t(bytes[i * por_frame + k])) / 255.0f;
            const auto t0 = Clock::now();
            const auto out = color::aplicar_lut(im, look->fn);
            total += segundos(t0);
            control += out[por_frame / 2];
        }
        nuestro = std::min(nuestro, total);
    }
    const double con = tiempo_ffmpeg(raw, "lut3d=file=" + cube.string() + ":interp=trilinear");
    const double sin = tiempo_ffmpeg(raw, "null");
    const double ff = std::max(1e-9, con - sin);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("LUT lookup, %d frames of 1920x1080, look %s, one thread each\n", n, clave.c_str());
    std::printf("ours aplicar_lut: %.2f ms/frame (lattice evaluated per call)\n", 1000 * nuestro / n);
    std::printf("ffmpeg lut3d trilinear: %.2f ms/frame (run %.3f s minus run without lut3d %.3f s)\n", 1000 * ff / n,
                con, sin);
    std::printf("ratio ours/ffmpeg: %.3f (goal <= 1.5)\n", nuestro / ff);
    std::printf("peak RSS: %.1f MB (checksum %.3f)\n", ru.ru_maxrss / 1024.0, control);
    return 0;
}
