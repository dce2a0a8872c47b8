// Coloured-copy speed: a generated 1080p clip rendered with aplicar_a_video and with the ffmpeg
// program running the same filter chain and libx264 settings, in one run; ratio of wall times.
// Goal: ratio <= 1.1. Usage: bench_color_video [minutes (default 10)] [look key (default teal_orange)]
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
#include "color/video.h"

namespace fs = std::filesystem;

using bench_color::Clock;
using bench_color::ffmpeg_o_salir;
using bench_color::segundos;


int main(int argc, char** argv) {
    const double minutos = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::string clave = argc > 2 ? argv[2] : "teal_orange";
    const color::Look* look = color::buscar_look(clave);
    // atof gives 0 for text that is not a number, so a mistyped length lands here with the unknown
    // look keys, before any clip is made.
    if (!look || minutos <= 0) {
        std::fprintf(stderr, "usage: bench_color_video [minutes] [look key]\n");
        return 2;
    }
    base::TempDir dir("bench_color_video_");
    const fs::path src = dir.path() / "src.mp4", cube = dir.path() / "look.cube";
    // One duration string feeds both the picture and the tone, so the two streams end together: 10
    // minutes becomes "600.000000".
    const std::string dur = std::to_string(minutos * 60);
    std::printf("making a %.1f-minute 1080p25 clip with sound…\n", minutos);
    std::fflush(stdout);
    ffmpeg_o_salir({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=" + dur, "-f", "lavfi", "-i", "sine=d=" + dur,
                    "-c:v", "libx264", "-preset", "ultrafast", "-crf", "18", "-c:a", "aac", src.string()});
    // Written once, before either timer starts: both renders load this same cube, so neither
    // side's time includes evaluating the look.
    color::escribir_cube(look->fn, cube.string(), "bench");

    auto t0 = Clock::now();
    color::aplicar_a_video(src.string(), cube.string(), (dir.path() / "nuestro.mp4").string());
    const double nuestro = segundos(t0);
    rusage ru{};
    // Read before the comparison render. RUSAGE_SELF leaves out child processes, so the ffmpeg
    // program's memory would not count in any case; ru_maxrss is this process's high-water mark
    // since it started, in KiB.
    getrusage(RUSAGE_SELF, &ru);

    t0 = Clock::now();
    // The cube works on RGB, hence the trip through planar gbrp and back to yuv420p, with the
    // BT.709 matrix both ways. A change to the filters or x264 settings of aplicar_a_video must be
    // repeated here, or the ratio compares different work.
    ffmpeg_o_salir({"-i", src.string(), "-vf",
                    "scale=in_color_matrix=bt709:flags=accurate_rnd+full_chroma_int,format=gbrp,lut3d=file=" +
                        cube.string() +
                        ":interp=tetrahedral,scale=out_color_matrix=bt709:flags=accurate_rnd+full_chroma_int,format=yuv420p",
                    "-c:v", "libx264", "-crf", "14", "-preset", "fast", "-x264-params",
                    "colorprim=bt709:transfer=bt709:colormatrix=bt709", "-c:a", "copy", "-movflags", "faststart",
                    (dir.path() / "ffmpeg.mp4").string()});
    const double ff = segundos(t0);
    std::printf("coloured copy of %.1f min 1080p25, look %s, libx264 crf 14 preset fast\n", minutos, clave.c_str());
    std::printf("ours aplicar_a_video: %.1f s (%.2f x real time)\n", nuestro, minutos * 60 / nuestro);
    std::printf("ffmpeg -vf same chain: %.1f s (%.2f x real time)\n", ff, minutos * 60 / ff);
    // Wall time over wall time, so lower is better for us: 126 s against 120 s prints 1.050,
    // within the goal.
    std::printf("ratio ours/ffmpeg: %.3f (goal <= 1.1)\n", nuestro / ff);
    std::printf("peak RSS (ours): %.1f MB\n", ru.ru_maxrss / 1024.0);
    return 0;
}
