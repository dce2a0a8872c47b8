// Long-recording benchmark: the battery's long test (a 90-minute recorder and eight one-minute
// clips; "bench_larga [minutes] [rounds]") with its sync time set against the ffmpeg program
// decoding LARGA.WAV to 8 kHz mono, the memory the sync added, how many clips landed within 40 ms,
// and the self-test's wall time. The long test's own sync is the first of `rounds` syncs (default
// 3) of the same files; the decodes alternate with them (decode, sync, decode, ..., one decode after
// the last), so both meet the same machine load, and the ratio divides the median sync by the median
// decode. The load average is printed with each run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/certificados.h"
#include "autoprueba/autoprueba.h"
#include "autoprueba/caso.h"
#include "base/json.h"
#include "base/process.h"
#include "bench/medida.h"
#include "engine/media.h"
#include "engine/sync_job.h"

namespace fs = std::filesystem;

namespace {

double mediana(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string lista(const std::vector<double>& v) {
    std::string s;
    for (double x : v) {
        char b[32];
        std::snprintf(b, sizeof b, "%s%.1f", s.empty() ? "" : " ", x);
        s += b;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int minutos = argc > 1 ? std::atoi(argv[1]) : 90;
    const int rondas = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
    const fs::path tmp = fs::temp_directory_path() / ("bench_larga_" + std::to_string(::getpid()));
    fs::create_directories(tmp);
    const auto ff = engine::find_tool("ffmpeg");
    if (!ff) {
        std::fprintf(stderr, "ffmpeg no encontrado\n");
        return 1;
    }
    std::vector<double> syncs, decodes;
    std::vector<std::string> cargas_s, cargas_d;
    std::string carpeta;
    cargas_s.push_back(bench::carga());
    const base::json r = autoprueba::prueba_larga(tmp.string(), minutos, &carpeta);
    syncs.push_back(r["segundos"].get<double>());
    const std::string larga = (fs::path(carpeta) / "LARGA.WAV").string();
    std::vector<std::string> clips;
    for (int i = 0; i < 8; ++i) clips.push_back((fs::path(carpeta) / ("C0" + std::to_string(i) + ".WAV")).string());
    base::RunOptions o;
    o.timeout_s = 0;
    for (int k = 0; k < rondas; ++k) {
        cargas_d.push_back(bench::carga());
        const auto t0 = std::chrono::steady_clock::now();
        const auto d = base::run({*ff, "-nostdin", "-v", "error", "-i", larga, "-ac", "1", "-ar", "8000", "-f", "f32le",
                                  "-y", "/dev/null"},
                                 o);
        decodes.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (!d.ok()) {
            std::fprintf(stderr, "ffmpeg falló: %s\n", d.err.c_str());
            fs::remove_all(carpeta);
            return 1;
        }
        if (k + 1 == rondas) break;
        cargas_s.push_back(bench::carga());
        engine::SyncJobOptions opt;
        opt.sources = std::vector<engine::SourceGroup>{{std::string("Grabadora"), {larga}}, {std::string("Cam"), clips}};
        const auto t1 = std::chrono::steady_clock::now();
        engine::SyncJob job(opt);
        job.run();
        syncs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
    }
    fs::remove_all(carpeta);
    auto unir = [](const std::vector<std::string>& v) {
        std::string s;
        for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
        return s;
    };
    const double seg = mediana(syncs), dec = mediana(decodes);
    std::printf("long test (%d min): %s\n", minutos, r.dump().c_str());
    std::printf("syncs (s): %s (load average before each %s); the first is the long test's own\n", lista(syncs).c_str(),
                unir(cargas_s).c_str());
    std::printf("ffmpeg decodes to 8 kHz mono (s): %s (load average before each %s)\n", lista(decodes).c_str(),
                unir(cargas_d).c_str());
    std::printf("median sync %.1f s / median decode %.1f s = %.2f (goal <= 1.2)\n", seg, dec, seg / dec);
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
