// Benchmark of film mastering: a film with a small picture and stereo 48 kHz sound, mastered by
// masterizar_pelicula (dialogue off, a reference on), against the ffmpeg program doing our steps:
// a first pass that measures the film's loudness, then a second that applies one linear gain to the
// same target (loudnorm's two-pass linear mode, which falls back to its limiter only where the
// true peak would pass -1.3 dBTP, as ours limits), the picture copied, AAC 320k as ours. The two
// runs alternate, so both meet the same machine load. Prints the best of 3 wall times of each and
// their ratio (goal <= 1.0), and peak memory.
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

// The value of "key" : "value" in loudnorm's printed JSON; "" when missing.
std::string medida(const std::string& texto, const std::string& clave) {
    const size_t p = texto.find("\"" + clave + "\"");
    if (p == std::string::npos) return "";
    const size_t a = texto.find('"', texto.find(':', p) + 1);
    const size_t b = a == std::string::npos ? a : texto.find('"', a + 1);
    return b == std::string::npos ? "" : texto.substr(a + 1, b - a - 1);
}

// ffmpeg doing our steps: measure, then one linear gain to -14 LUFS with a -1.3 dBTP ceiling.
void ejecutar_dos_pasadas(const std::string& ffmpeg, const std::string& film, const std::string& dst) {
    base::RunOptions o;
    o.timeout_s = 0;
    const base::RunResult m = base::run({ffmpeg, "-nostdin", "-hide_banner", "-i", film, "-map", "0:a:0", "-af",
                                         "loudnorm=I=-14:TP=-1.3:print_format=json", "-f", "null", "-"},
                                        o);
    const std::string f = "loudnorm=I=-14:TP=-1.3:linear=true:measured_I=" + medida(m.err, "input_i") +
                          ":measured_TP=" + medida(m.err, "input_tp") + ":measured_LRA=" + medida(m.err, "input_lra") +
                          ":measured_thresh=" + medida(m.err, "input_thresh") + ":offset=" + medida(m.err, "target_offset");
    ejecutar({ffmpeg, "-nostdin", "-v", "error", "-y", "-i", film, "-map", "0:v:0", "-map", "0:a:0", "-c:v", "copy",
              "-af", f, "-ar", "48000", "-c:a", "aac", "-b:a", "320k", dst});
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
        ejecutar_dos_pasadas(*ffmpeg, film, dst);
        t1 = Clock::now();
        mejor_f = std::min(mejor_f, segundos(t0, t1));
        std::printf("ffmpeg two-pass linear loudnorm %d: %.1f s\n", k + 1, segundos(t0, t1));
        fs::remove(dst);
    }
    std::printf("best of 3: masterizar_pelicula %.1f s, ffmpeg %.1f s, ratio %.3f (goal <= 1.0)\n", mejor_m, mejor_f,
                mejor_m / mejor_f);
    std::printf("peak RSS: %.1f MB\n", vmhwm_kb() / 1024.0);
    fs::remove_all(dir);
    return 0;
}
