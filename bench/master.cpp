// Benchmark of film mastering: a film with a small picture and stereo 48 kHz sound, mastered by
// masterizar_pelicula (dialogue off, no reference: the steps below), against the ffmpeg program doing
// the same steps at the same target and limits: a first pass that measures the film's integrated
// loudness (ebur128), then a second that applies that one gain (volume) to -14 LUFS, limits the peaks
// at -1.3 dBFS with 5 ms attack and 80 ms release at the film's own rate, 48 kHz, as ours (alimiter,
// its own level normalisation off and its delay compensated, as ours adds none), encodes AAC 320k and
// copies the picture. Ours also measures after its limiter and corrects its gain once, as its steps
// say; that work is ours to carry. No reference EQ: its analysis has no counterpart in ffmpeg.
// A second, labelled reference: ffmpeg's loudnorm in two-pass linear mode on a second film whose
// level moves only a little (loudnorm falls back to dynamic mode where the gain would push the true
// peak past its limit, where the range passes its 7 LU or where it is 0; the mode it used is
// printed), which works at 192 kHz inside and is resampled back to 48 kHz.
// Every run alternates ours and the references round by round, so all meet the same machine load;
// the load average is printed with every run. Prints each run's wall and CPU time (ours with the
// wall time of its stages, named by their progress messages: reading covers the decode and the
// first measurement, adjusting the measuring pass, saving the final pass, creating the film), the
// best of the rounds of each and their ratio (goal <= 1.0 against the same-step chain), and peak
// memory.
// Terms: ours uses the machine's threads where its steps split into blocks; ffmpeg runs its own
// defaults (its filters on one thread); the CPU seconds of each run are printed beside the wall time.
//
// bench_master [--minutos M] [--carpeta DIR] [--rondas R] [--guardar DIR2] [--solo-nuestro]
//     M minutes of film (default 60) in DIR (default the system's temporary folder; needs about 40 GB
//     per hour); R rounds (default 3); DIR2: both films and our first round's outputs of each are kept
//     there (to compare two builds: the films are the same from run to run); --solo-nuestro: ours
//     alone, no reference
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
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

constexpr double kObjetivo = -14.0, kTecho = -1.3;

base::RunResult correr(const std::vector<std::string>& argv) {
    base::RunOptions o;
    o.timeout_s = 0;
    base::RunResult r = base::run(argv, o);
    if (!r.ok()) std::fprintf(stderr, "%s falló: %s\n", argv[0].c_str(), r.err.c_str());
    return r;
}

double cpu_hijos() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The value of "key" : "value" in loudnorm's printed JSON (its last one); "" when missing.
std::string medida(const std::string& texto, const std::string& clave) {
    const size_t p = texto.rfind("\"" + clave + "\"");
    if (p == std::string::npos) return "";
    const size_t a = texto.find('"', texto.find(':', p) + 1);
    const size_t b = a == std::string::npos ? a : texto.find('"', a + 1);
    return b == std::string::npos ? "" : texto.substr(a + 1, b - a - 1);
}

// The integrated loudness of ebur128's closing summary ("I: -23.0 LUFS"); NaN when missing.
double integrada(const std::string& texto) {
    const size_t s = texto.rfind("Summary:");
    const size_t p = texto.find("I:", s == std::string::npos ? 0 : s);
    if (p == std::string::npos) return std::nan("");
    return std::atof(texto.c_str() + p + 2);
}

// The same steps as ours: measure, then one gain, the limiter at the film's rate, AAC 320k, picture copied.
void cadena(const std::string& ffmpeg, const std::string& film, const std::string& dst) {
    const base::RunResult m = correr({ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-i", film, "-map", "0:a:0",
                                      "-af", "ebur128=peak=sample", "-f", "null", "-"});
    const double I = integrada(m.err);
    const double g = std::clamp(kObjetivo - (std::isnan(I) ? kObjetivo : I), -30.0, 30.0);
    char af[256];
    std::snprintf(af, sizeof af, "volume=%.2fdB,alimiter=limit=%.6f:attack=5:release=80:level=0:latency=1", g,
                  std::pow(10.0, kTecho / 20.0));
    correr({ffmpeg, "-nostdin", "-v", "error", "-y", "-i", film, "-map", "0:v:0", "-map", "0:a:0", "-c:v", "copy", "-af",
            af, "-c:a", "aac", "-b:a", "320k", dst});
}

// loudnorm's two passes, linear mode asked for; returns the mode its second pass reports.
std::string dos_pasadas(const std::string& ffmpeg, const std::string& film, const std::string& dst) {
    const base::RunResult m = correr({ffmpeg, "-nostdin", "-hide_banner", "-i", film, "-map", "0:a:0", "-af",
                                      "loudnorm=I=-14:TP=-1.3:print_format=json", "-f", "null", "-"});
    const std::string f = "loudnorm=I=-14:TP=-1.3:linear=true:print_format=json:measured_I=" + medida(m.err, "input_i") +
                          ":measured_TP=" + medida(m.err, "input_tp") + ":measured_LRA=" + medida(m.err, "input_lra") +
                          ":measured_thresh=" + medida(m.err, "input_thresh") + ":offset=" + medida(m.err, "target_offset");
    const base::RunResult r = correr({ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-y", "-i", film, "-map", "0:v:0",
                                      "-map", "0:a:0", "-c:v", "copy", "-af", f, "-ar", "48000", "-c:a", "aac", "-b:a",
                                      "320k", dst});
    const std::string modo = medida(r.err, "normalization_type");
    return modo.empty() ? "?" : modo;
}

struct Lado {
    double mejor = 1e300;
    void tomar(double s) { mejor = std::min(mejor, s); }
};

}  // namespace

int main(int argc, char** argv) {
    int minutos = 60, rondas = 3;
    fs::path guardar;
    fs::path carpeta = fs::temp_directory_path();
    bool solo_nuestro = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--solo-nuestro") solo_nuestro = true;
        else if (i + 1 >= argc) break;
        else if (a == "--minutos") minutos = std::max(1, std::atoi(argv[++i]));
        else if (a == "--carpeta") carpeta = argv[++i];
        else if (a == "--rondas") rondas = std::max(1, std::atoi(argv[++i]));
        else if (a == "--guardar") guardar = argv[++i];
    }
    const auto ffmpeg = engine::find_tool("ffmpeg");
    if (!ffmpeg) {
        std::fprintf(stderr, "falta ffmpeg\n");
        return 1;
    }
    const fs::path dir = carpeta / ("bv_bench_master_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string film = (dir / "Boda.mp4").string(), film_b = (dir / "Discurso.mp4").string();
    const std::string dur = std::to_string(minutos * 60);
    std::printf("film: %d min, 160x90 H.264 25 fps, stereo 48 kHz AAC; pink noise under a slow level swing (wide range)\n",
                minutos);
    std::printf("second film: the same picture, a chord whose level moves a little over a quiet room (a range of a few "
                "LU, peaks low enough for loudnorm's linear mode)\n");
    std::printf("target %.0f LUFS, ceiling %.1f dBFS, limiter 5 ms / 80 ms at 48 kHz; ours up to %u threads, ffmpeg its "
                "defaults\n",
                kObjetivo, kTecho, std::max(1u, std::thread::hardware_concurrency()));
    const std::vector<std::string> imagen = {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=" + dur};
    const std::vector<std::string> cod = {"-c:v", "libx264", "-preset", "ultrafast", "-g", "250", "-c:a", "aac", "-b:a",
                                          "256k", "-ar", "48000"};
    auto hacer = [&](const std::string& sonido, const std::string& dst) {
        std::vector<std::string> a = {*ffmpeg, "-nostdin", "-v", "error", "-y"};
        a.insert(a.end(), imagen.begin(), imagen.end());
        a.insert(a.end(), {"-f", "lavfi", "-i", sonido});
        a.insert(a.end(), cod.begin(), cod.end());
        a.push_back(dst);
        return correr(a).ok();
    };
    if (!hacer("anoisesrc=c=pink:a=0.1:seed=1:d=" + dur + ",aformat=channel_layouts=stereo,volume='0.5+0.4*sin(t/7)':eval=frame",
               film) ||
        // (ffmpeg's sine is 1/8 full scale; loudnorm keeps its linear mode only for a range above 0 LU.)
        !hacer("sine=f=220:r=48000:d=" + dur + ",volume=1.6[a];sine=f=331:r=48000:d=" + dur +
                   ",volume=1.2[b];anoisesrc=c=pink:r=48000:a=0.01:seed=2:d=" + dur +
                   "[c];[a][b][c]amix=inputs=3:normalize=0,aformat=channel_layouts=stereo,"
                   "volume='0.8+0.2*sin(t/5)':eval=frame",
               film_b)) {
        fs::remove_all(dir);
        return 1;
    }

    auto medir = [&](const char* que, const std::function<std::string()>& f) {
        const std::string carga = bench::carga();
        const double c0 = bench::cpu_segundos(), h0 = cpu_hijos();
        const auto t0 = Clock::now();
        const std::string nota = f();
        const double t = segundos(t0, Clock::now());
        const double cpu = bench::cpu_segundos() - c0 + cpu_hijos() - h0;
        std::printf("  %-36s %7.1f s wall, %7.1f s CPU, load average %s%s\n", que, t, cpu, carga.c_str(), nota.c_str());
        std::fflush(stdout);
        return t;
    };
    auto nuestro = [&](const std::string& src, const fs::path& out) {
        return [&, src, out] {
            // Wall time of each stage (a stage lasts until the progress message's first word changes).
            std::vector<std::pair<std::string, double>> etapas;
            auto marca = Clock::now();
            auto progreso = [&](double, const std::string& msg) {
                const std::string w = msg.substr(0, msg.find(' '));
                const auto ahora = Clock::now();
                if (!etapas.empty()) etapas.back().second += segundos(marca, ahora);
                if (etapas.empty() || etapas.back().first != w) etapas.emplace_back(w, 0.0);
                marca = ahora;
            };
            const base::json r =
                audio::masterizar_pelicula(src, out.string(), "redes", false, std::nullopt, {}, progreso, nullptr, false);
            char b[96];
            std::snprintf(b, sizeof b, " (%.1f -> %.1f LUFS)", r["antes_lufs"].get<double>(), r["despues_lufs"].get<double>());
            std::string e = ";";
            for (const auto& [w, t] : etapas)
                if (w != "Hecho") e += " " + w + " " + std::to_string(t).substr(0, std::to_string(t).find('.') + 2) + " s";
            std::string informe = b + e;
            if (!guardar.empty() && !fs::exists(guardar / out.filename())) {
                fs::create_directories(guardar);
                fs::rename(out, guardar / out.filename());
                base::json sin_tiempo = r;
                sin_tiempo.erase("tiempo_s");
                std::ofstream(guardar / out.filename() / "informe.json") << sin_tiempo.dump(1) << "\n";
            }
            fs::remove_all(out);
            return informe;
        };
    };
    if (!guardar.empty()) {
        fs::create_directories(guardar);
        fs::copy_file(film, guardar / "Boda.mp4", fs::copy_options::overwrite_existing);
        fs::copy_file(film_b, guardar / "Discurso.mp4", fs::copy_options::overwrite_existing);
    }
    Lado m, c, mb, l;
    std::string modo;
    for (int k = 0; k < rondas; ++k) {
        std::printf("round %d of %d\n", k + 1, rondas);
        const std::string dst = (dir / ("f" + std::to_string(k) + ".mp4")).string();
        auto ours = [&] { m.tomar(medir("masterizar_pelicula", nuestro(film, dir / ("m" + std::to_string(k))))); };
        auto chain = [&] {
            c.tomar(medir("ffmpeg same-step chain", [&] {
                cadena(*ffmpeg, film, dst);
                fs::remove(dst);
                return std::string();
            }));
        };
        if (solo_nuestro) {
            ours();
            mb.tomar(medir("masterizar_pelicula, second film", nuestro(film_b, dir / ("b" + std::to_string(k)))));
            continue;
        }
        if (k % 2 == 0) { ours(); chain(); } else { chain(); ours(); }
        mb.tomar(medir("masterizar_pelicula, second film", nuestro(film_b, dir / ("b" + std::to_string(k)))));
        l.tomar(medir("ffmpeg loudnorm two-pass, second film", [&] {
            modo = dos_pasadas(*ffmpeg, film_b, dst);
            fs::remove(dst);
            return ", mode " + modo;
        }));
    }
    if (solo_nuestro) {
        std::printf("best of %d: masterizar_pelicula %.1f s, second film %.1f s (no reference run)\n", rondas, m.mejor,
                    mb.mejor);
        std::printf("peak RSS: %.1f MB\n", vmhwm_kb() / 1024.0);
        fs::remove_all(dir);
        return 0;
    }
    std::printf("best of %d: masterizar_pelicula %.1f s, ffmpeg same-step chain %.1f s, ratio %.3f (goal <= 1.0)\n", rondas,
                m.mejor, c.mejor, m.mejor / c.mejor);
    std::printf("second reference, best of %d: masterizar_pelicula %.1f s, ffmpeg loudnorm (mode %s) %.1f s, ratio %.3f\n",
                rondas, mb.mejor, modo.c_str(), l.mejor, mb.mejor / l.mejor);
    std::printf("peak RSS: %.1f MB\n", vmhwm_kb() / 1024.0);
    fs::remove_all(dir);
    return 0;
}
