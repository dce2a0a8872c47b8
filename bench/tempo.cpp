// Benchmark of the tempo-marker job: marcar_cancion (classic detector, click track) on a generated
// 5-minute song, against the ffmpeg program decoding that song twice (22050 Hz mono and 44100 Hz
// stereo, to f32) in the same run. Goal: ratio <= 2. The job runs in a child process so that its
// peak resident memory is its own (goal: flat in the song's length, 30 minutes within 1.2x of 5).
//
// bench_tempo [--minutos N]   (default 5)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/process.h"
#include "music/tempo.h"
#include "support/music.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    double minutos = 5;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--minutos") minutos = std::stod(argv[i + 1]);
    base::TempDir dir("bench_tempo_");
    const std::string src = (dir.path() / "cancion.wav").string();
    {
        auto mono = music_test::song(124, minutos * 60.0, 44100, 5);
        std::vector<float> st(mono.size() * 2);
        for (size_t i = 0; i < mono.size(); ++i) st[2 * i] = st[2 * i + 1] = 0.4f * mono[i];
        music_test::write_wav16(src, st, 44100, 2);
    }
    const std::string mp3 = (dir.path() / "cancion.mp3").string();
    if (!music_test::ffmpeg({"-i", src, "-c:a", "libmp3lame", "-b:a", "192k", mp3})) return 1;

    auto t0 = Clock::now();
    base::RunOptions o;
    o.timeout_s = 600;
    for (const std::vector<std::string>& fmt : {std::vector<std::string>{"-ar", "22050", "-ac", "1"},
                                                std::vector<std::string>{"-ar", "44100", "-ac", "2"}}) {
        std::vector<std::string> a = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", mp3};
        a.insert(a.end(), fmt.begin(), fmt.end());
        a.insert(a.end(), {"-f", "f32le", (dir.path() / "ref.f32").string()});
        if (!base::run(a, o).ok()) return 1;
    }
    auto t1 = Clock::now();
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A forked child starts with the parent's high-water mark (the generated song): reset it.
        std::ofstream("/proc/self/clear_refs") << "5";
        auto r = music::marcar_cancion(mp3, (dir.path() / "out").string(), "tiempos", "25", true, nullptr, nullptr, false);
        const auto t2 = Clock::now();
        // The job's own high-water mark (the programs it runs are not counted).
        std::ifstream st("/proc/self/status");
        for (std::string l; std::getline(st, l);)
            if (l.rfind("VmHWM:", 0) == 0) std::printf("job peak memory (own): %.0f MB\n", std::stod(l.substr(6)) / 1024.0);
        std::printf("song: %.0f s MP3, %s beats, bpm %s\n", minutos * 60.0, r["tiempos"].dump().c_str(), r["bpm"].dump().c_str());
        // The outputs' fingerprints show that a change of the job left its results as they were.
        // The working folder's name changes from run to run; it is taken out of the timelines.
        const std::string carpeta = dir.path().string();
        for (const char* k : {"xml", "fcpxml", "claqueta"}) {
            std::string t = base::read_file(r[k].get<std::string>());
            for (size_t p = t.find(carpeta); p != std::string::npos; p = t.find(carpeta, p)) t.erase(p, carpeta.size());
            std::printf("%s: %s\n", k, base::sha256_hex(t).c_str());
        }
        const double ref = std::chrono::duration<double>(t1 - t0).count();
        const double job = std::chrono::duration<double>(t2 - t1).count();
        std::printf("ffmpeg decoding twice: %.2f s\n", ref);
        std::printf("marcar_cancion (classic, click track): %.2f s\n", job);
        std::printf("ratio: %.2f (goal <= 2)\n", job / ref);
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    return 0;
}
