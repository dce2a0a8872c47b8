// Long-recording benchmark: the battery's long test (a 90-minute recorder and eight one-minute
// clips; "bench_larga [minutes]") with its sync time set against the ffmpeg program decoding
// LARGA.WAV to 8 kHz mono, the memory the sync added, how many clips landed within 40 ms, and
// the self-test's wall time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/certificados.h"
#include "autoprueba/autoprueba.h"
#include "autoprueba/caso.h"
#include "base/json.h"
#include "base/process.h"
#include "engine/media.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const int minutos = argc > 1 ? std::atoi(argv[1]) : 90;
    const fs::path tmp = fs::temp_directory_path() / ("bench_larga_" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    std::string carpeta;
    const base::json r = autoprueba::prueba_larga(tmp.string(), minutos, &carpeta);
    const auto ff = engine::find_tool("ffmpeg");
    if (!ff) {
        std::fprintf(stderr, "ffmpeg no encontrado\n");
        return 1;
    }
    base::RunOptions o;
    o.timeout_s = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const auto d = base::run({*ff, "-nostdin", "-v", "error", "-i", (fs::path(carpeta) / "LARGA.WAV").string(), "-ac", "1",
                              "-ar", "8000", "-f", "f32le", "-y", "/dev/null"}, o);
    const double dec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fs::remove_all(carpeta);
    if (!d.ok()) {
        std::fprintf(stderr, "ffmpeg falló: %s\n", d.err.c_str());
        return 1;
    }
    const double seg = r["segundos"].get<double>();
    std::printf("long test (%d min): %s\n", minutos, r.dump().c_str());
    std::printf("sync %.1f s / ffmpeg decode to 8 kHz mono %.1f s = %.2f (goal <= 1.2)\n", seg, dec, seg / dec);
    if (r["memoria_pico_mb"].get<double>() >= 0)
        std::printf("memory after - before: %.0f MB (goal < 1024)\n",
                    r["memoria_pico_mb"].get<double>() - r["memoria_antes_mb"].get<double>());
    std::printf("clips within 40 ms: %d of %d\n", r["sincronizados"].get<int>(), r["de"].get<int>());

    // The self-test's whole run, with the program's own trust set-up.
    const auto t1 = std::chrono::steady_clock::now();
    std::fflush(stdout);
    app::certificados::activar();
    autoprueba::Servicios sv;
    sv.certificados = app::certificados::comprobar;
    const int rc = autoprueba::main((tmp / "autoprueba").string(), sv);
    const double st = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    std::printf("self-test: exit %d, %.1f s wall\n", rc, st);
    fs::remove_all(tmp);
    return 0;
}
