// Benchmark of the enhancement job: speed of mejorar_archivo with every option on for an hour of
// stereo 48 kHz sound, and peak memory of the job for a 20-minute and a 3-hour input.
// The reference is the sound's own duration (x real time, goal >= 20x with the machine's cores;
// no other program does these steps); the job's CPU use, whole and per stage, is printed beside
// it, so a figure reached on one core or under another load shows as such. The 20-minute and
// 3-hour jobs run alone in a child process each, so their peak memory is theirs.
//
// bench_mejora [--carpeta DIR]    full run (needs about 16 GB free in DIR, default the system's
//                                 temporary folder)
// bench_mejora --job SRC DIR      one job on SRC writing into DIR; prints its figures and peak
//                                 resident memory (used by the full run)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/medida.h"
#include "audio/mejoras.h"
#include "base/process.h"
#include "base/threads.h"
#include "engine/media.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::segundos;
using bench::vmhwm_kb;

namespace {

// A stereo 48 kHz 16-bit WAV: two pink noises under a slow level change with a steady tone.
void fuente(const std::string& ffmpeg, const std::string& dst, int segs) {
    const std::string d = std::to_string(segs);
    base::RunOptions o;
    o.timeout_s = 0;
    base::RunResult r = base::run(
        {ffmpeg, "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=c=pink:r=48000:a=0.1:s=1:d=" + d,
         "-f", "lavfi", "-i", "anoisesrc=c=pink:r=48000:a=0.1:s=2:d=" + d, "-f", "lavfi", "-i",
         "sine=f=330:r=48000:d=" + d, "-filter_complex",
         "[0][2]amix=inputs=2[l];[1][2]amix=inputs=2[r];[l][r]join=inputs=2:channel_layout=stereo,"
         "volume='0.6+0.4*sin(2*PI*t/11)':eval=frame",
         "-c:a", "pcm_s16le", dst},
        o);
    if (!r.ok()) throw std::runtime_error("ffmpeg: " + r.err);
}

// One job with every option on; returns (audio seconds, wall seconds).
std::pair<double, double> job(const std::string& src, const fs::path& dir) {
    audio::OpcionesMejora op;
    op.limpieza = "media";
    op.realzar = true;
    op.master = "web";
    // Wall and CPU seconds spent in each stage (a stage runs until the next message's first word
    // changes), so the run shows where the time goes and how many cores each stage keeps busy.
    struct Etapa {
        std::string nombre;
        double wall = 0, cpu = 0;
    };
    std::vector<Etapa> etapas;
    auto marca = Clock::now();
    double cpu_marca = bench::cpu_segundos();
    op.progreso = [&](double, const std::string& m) {
        const std::string nombre = m.substr(0, m.find(' '));
        const auto ahora = Clock::now();
        const double cpu = bench::cpu_segundos();
        if (!etapas.empty()) {
            etapas.back().wall += segundos(marca, ahora);
            etapas.back().cpu += cpu - cpu_marca;
        }
        if (etapas.empty() || etapas.back().nombre != nombre) etapas.push_back({nombre});
        marca = ahora;
        cpu_marca = cpu;
    };
    const auto t0 = Clock::now();
    const double c0 = bench::cpu_segundos();
    const base::json r = audio::mejorar_archivo(src, dir.string(), op);
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("CPU use: %.0f %% of one core over the job\n", 100.0 * (bench::cpu_segundos() - c0) / t);
    for (const auto& e : etapas)
        if (e.wall > 0) std::printf("  %-14s %7.2f s wall, %7.2f s CPU (%.0f %%)\n", e.nombre.c_str(), e.wall, e.cpu,
                                    100.0 * e.cpu / e.wall);
    std::error_code ec;
    fs::remove(r["archivo"].get<std::string>(), ec);
    return {r["segundos"].get<double>(), t};
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::string(argv[1]) == "--job") {
            auto [secs, t] = job(argv[2], argv[3]);
            std::printf("audio_s=%.1f wall_s=%.2f (%.1fx) vmhwm_kb=%ld\n", secs, t, secs / t, vmhwm_kb());
            return 0;
        }
        fs::path base_dir = fs::temp_directory_path();
        if (argc == 3 && std::string(argv[1]) == "--carpeta") base_dir = argv[2];
        std::optional<std::string> ffmpeg = engine::find_tool("ffmpeg");
        if (!ffmpeg) throw std::runtime_error("ffmpeg not found");
        fs::path dir = base_dir / ("bench_mejora_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        struct Limpieza {
            fs::path d;
            ~Limpieza() {
                std::error_code ec;
                fs::remove_all(d, ec);
            }
        } limpieza{dir};
        std::error_code ec;

        std::printf("enhancement job benchmark (%u processor threads)\n", static_cast<unsigned>(base::cpu_count()));
        const std::string h1 = (dir / "1h.wav").string();
        fuente(*ffmpeg, h1, 3600);
        auto [secs, t] = job(h1, dir / "out");
        std::printf("1 h stereo 48 kHz, noise reduction + voice + loudness target: %.1f s = %.1fx real time (goal >= 20x)\n",
                    t, secs / t);
        fs::remove(h1, ec);

        const std::string self = fs::read_symlink("/proc/self/exe").string();
        long rss[2] = {0, 0};
        const int mins[2] = {20, 180};
        for (int k = 0; k < 2; ++k) {
            const std::string src = (dir / ("rss" + std::to_string(mins[k]) + ".wav")).string();
            fuente(*ffmpeg, src, mins[k] * 60);
            base::RunOptions o;
            o.timeout_s = 0;
            base::RunResult c = base::run({self, "--job", src, (dir / "out").string()}, o);
            if (!c.ok()) throw std::runtime_error("job run failed: " + c.err);
            const size_t p = c.out.find("vmhwm_kb=");
            rss[k] = p == std::string::npos ? -1 : std::stol(c.out.substr(p + 9));
            std::printf("job on %d min: %s", mins[k], c.out.c_str());
            fs::remove(src, ec);
        }
        std::printf("peak RSS: 20 min %.1f MB, 3 h %.1f MB, ratio %.3f (goal <= 1.10)\n", rss[0] / 1024.0,
                    rss[1] / 1024.0, static_cast<double>(rss[1]) / static_cast<double>(rss[0]));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_mejora: %s\n", e.what());
        return 1;
    }
}
