// Benchmark of the song-folder analysis: an hour of generated songs (half MP3, half FLAC, made
// with the ffmpeg program) analysed from an empty cache (cold), then again from the cache.
// Prints the cold run as times real time and the cached run against the cold one, and the
// peak resident memory.
//
// bench_musica [--carpeta DIR] [--minutos N]   (default: the system's temporary folder, 60)
// Goals: cold >= 100x real time; cached >= 100x faster than cold.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/medida.h"
#include "base/files.h"
#include "music/biblioteca.h"
#include "support/music.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::segundos;
using bench::vmhwm_kb;

namespace {

}  // namespace

int main(int argc, char** argv) {
    fs::path base = fs::temp_directory_path();
    double minutos = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--carpeta") base = argv[i + 1];
        if (a == "--minutos") minutos = std::stod(argv[i + 1]);
    }
    base::TempDir dir_tmp("bench_musica_");
    const fs::path dir = base == fs::temp_directory_path() ? dir_tmp.path() : base / "bench_musica";
    const fs::path canciones = dir / "canciones", trabajo = dir / "trabajo";
    fs::create_directories(canciones);
    fs::create_directories(trabajo);

    // Songs of 3 minutes at 44.1 kHz stereo, tempi 80-160 BPM.
    const double dur = 180.0;
    const int n = static_cast<int>(minutos * 60.0 / dur + 0.5);
    std::printf("making %d songs of %.0f s (%.0f min) in %s\n", n, dur, n * dur / 60.0, canciones.c_str());
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        const double bpm = 80.0 + 80.0 * i / std::max(1, n - 1);
        auto mono = music_test::song(bpm, dur, 44100, static_cast<uint32_t>(i + 1));
        std::vector<float> st(mono.size() * 2);
        for (size_t k = 0; k < mono.size(); ++k) st[2 * k] = st[2 * k + 1] = mono[k];
        const std::string wav = (dir / "tmp.wav").string();
        music_test::write_wav16(wav, st, 44100, 2);
        const bool mp3 = i % 2 == 0;
        char name[64];
        std::snprintf(name, sizeof name, "cancion %02d.%s", i + 1, mp3 ? "mp3" : "flac");
        std::vector<std::string> args = {"-i", wav};
        if (mp3) args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "192k"});
        args.push_back((canciones / name).string());
        if (!music_test::ffmpeg(args)) {
            std::fprintf(stderr, "ffmpeg failed on %s\n", name);
            return 1;
        }
    }
    fs::remove(dir / "tmp.wav");
    std::printf("made in %.1f s\n", segundos(t0, Clock::now()));

    const std::string cache = (dir / "biblioteca_musica.json").string();
    fs::remove(cache);
    auto t1 = Clock::now();
    auto frio = music::analizar_biblioteca(canciones.string(), trabajo.string(), nullptr, nullptr, cache);
    auto t2 = Clock::now();
    auto cacheada = music::analizar_biblioteca(canciones.string(), trabajo.string(), nullptr, nullptr, cache);
    auto t3 = Clock::now();
    const double audio_s = n * dur, cold = segundos(t1, t2), warm = segundos(t2, t3);
    std::printf("songs: %zu analysed, %zu unusable; cached run: %zu\n", frio.entradas.size(), frio.malos.size(),
                cacheada.entradas.size());
    std::printf("cold analysis: %.2f s for %.0f s of songs = %.1fx real time (goal >= 100x)\n", cold, audio_s,
                audio_s / cold);
    std::printf("cached run: %.4f s = %.0fx faster than cold (goal >= 100x)\n", warm, cold / warm);
    std::printf("peak RSS: %.1f MB\n", vmhwm_kb() / 1024.0);
    return 0;
}
