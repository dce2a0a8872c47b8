// Benchmark of film mastering: a film with a small picture and stereo 48 kHz sound, mastered by
// masterizar_pelicula (dialogue off, a reference on), against the ffmpeg program doing the nearest
// plain job: decode, loudnorm to the same target with true peak -1.3, AAC 320k, picture copied.
// Prints the best of 3 wall times of each and their ratio (goal <= 1.0), and peak memory.
//
// bench_master [--minutos M] [--carpeta DIR]   M minutes of film (default 60) in DIR (default the
//                                              system's temporary folder; needs about 40 GB per hour)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/medida.h"
#include "audio/master.h"
#include "base/process.h"
#include "engine/media.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::segundos;
using bench::vmhwm_kb;

namespace {

bool ejecutar(const std::vector<std::string>& argv) {
    base::RunOptions o;
    o.timeout_s = 0;
    base::RunResult r = base::run(argv, o);
    if (!r.ok()) std::fprintf(stderr, "%s falló: %s\n", argv[0].c_str(), r.err.c_str());
    return r.ok();
}

}  // namespace

int main(int argc, char** argv) {
    int minutos = 60;
    fs::path carpeta = fs::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--minutos") minutos = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--carpeta") carpeta = argv[i + 1];
    }
    const auto ffmpeg = engine::find_tool("ffmpeg");
    if (!ffmpeg) {
        std::fprintf(stderr, "falta ffmpeg\n");
        return 1;
    }
    const fs::path dir = carpeta / ("bv_bench_master_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string film = (dir / "Boda.mp4").string(), ref = (dir / "Referencia.wav").string();
    const std::string dur = std::to_string(minutos * 60);
    std::printf("film: %d min, 160x90 H.264 25 fps, stereo 48 kHz AAC\n", minutos);
    if (!ejecutar({*ffmpeg, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                   "testsrc2=s=160x90:r=25:d=" + dur, "-f", "lavfi", "-i",
                   "anoisesrc=c=pink:a=0.1:d=" + dur + ",aformat=channel_layouts=stereo,volume='0.5+0.4*sin(t/7)':eval=frame",
                   "-c:v", "libx264", "-preset", "ultrafast", "-g", "250", "-c:a", "aac", "-b:a", "256k", "-ar", "48000",
                   film}) ||
        !ejecutar({*ffmpeg, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=c=brown:a=0.3:d=300",
                   "-ac", "2", "-ar", "48000", "-c:a", "pcm_s16le", ref})) {
        fs::remove_all(dir);
        return 1;
    }

    double mejor_m = 1e300, mejor_f = 1e300;
    for (int k = 0; k < 3; ++k) {
        const fs::path out = dir / ("m" + std::to_string(k));
        auto t0 = Clock::now();
        base::json r = audio::masterizar_pelicula(film, out.string(), "redes", false, ref, {}, nullptr, nullptr, false);
        auto t1 = Clock::now();
        mejor_m = std::min(mejor_m, segundos(t0, t1));
        std::printf("masterizar_pelicula %d: %.1f s (%.1f -> %.1f LUFS)\n", k + 1, segundos(t0, t1),
                    r["antes_lufs"].get<double>(), r["despues_lufs"].get<double>());
        fs::remove_all(out);

        const std::string dst = (dir / ("f" + std::to_string(k) + ".mp4")).string();
        t0 = Clock::now();
        ejecutar({*ffmpeg, "-nostdin", "-v", "error", "-y", "-i", film, "-map", "0:v:0", "-map", "0:a:0", "-c:v", "copy",
                  "-af", "loudnorm=I=-14:TP=-1.3", "-ar", "48000", "-c:a", "aac", "-b:a", "320k", dst});
        t1 = Clock::now();
        mejor_f = std::min(mejor_f, segundos(t0, t1));
        std::printf("ffmpeg loudnorm %d: %.1f s\n", k + 1, segundos(t0, t1));
        fs::remove(dst);
    }
    std::printf("best of 3: masterizar_pelicula %.1f s, ffmpeg %.1f s, ratio %.3f (goal <= 1.0)\n", mejor_m, mejor_f,
                mejor_m / mejor_f);
    std::printf("peak RSS: %.1f MB\n", vmhwm_kb() / 1024.0);
    fs::remove_all(dir);
    return 0;
}
