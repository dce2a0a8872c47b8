// Benchmark of the audio layer: speed of the enhancement chain (decode, noise reduction, voice
// EQ, loudness) on an hour of stereo 48 kHz sound, our loudness meter against libebur128 on the
// same samples, and peak memory of the chain for a 20-minute and a 3-hour input.
//
// bench_audio [--carpeta DIR]    full run (needs about 12 GB free in DIR, default the system's
//                                temporary folder)
// bench_audio --cadena SRC DIR   one chain run on SRC with its working files in DIR; prints its
//                                figures and peak resident memory (used by the full run)
#include <ebur128.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/medida.h"
#include "audio/blocks.h"
#include "audio/decode.h"
#include "audio/loudness.h"
#include "audio/noise.h"
#include "audio/raw.h"
#include "audio/voice.h"
#include "base/process.h"
#include "base/threads.h"
#include "engine/media.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::segundos;
using bench::vmhwm_kb;

namespace {

struct Resultado {
    double decode = 0, proceso = 0, medida = 0, total = 0, audio_s = 0;
    audio::Sonoridad s;
};

// The chain of an enhancement job without its final pass: decode once to a raw file, noise
// reduction and voice EQ per 30-s block window into a second raw file, loudness of that file.
Resultado cadena(const std::string& src, const fs::path& dir, bool conservar_salida) {
    const std::string in = (dir / "in.f32").string(), out = (dir / "out.f32").string();
    Resultado r;
    auto t0 = Clock::now();
    audio::Decodificado d = audio::decodificar(src, in);
    auto t1 = Clock::now();
    audio::Raw X(in, d.canales);
    audio::Raw Y(out, d.canales, d.frames);
    const std::vector<audio::Bloque> bl = audio::bloques(d.frames, d.rate);
    const size_t B = static_cast<size_t>(audio::BLOQUE_S * d.rate);
    const std::vector<float> perfil = audio::perfil_ruido(X[audio::rows(0, static_cast<long>(B))], d.rate,
                                                          audio::nfft_ruido(d.rate));
    for (const audio::Bloque& b : bl) {
        audio::Samples w = X[audio::rows(static_cast<long>(b.a), static_cast<long>(b.b))];
        w = audio::limpiar(w, d.rate, 12.0, 80.0, &perfil);
        w = audio::realzar_voz(w, d.rate);
        Y.write(audio::rows(static_cast<long>(b.s), static_cast<long>(b.e)),
                w.slice(audio::rows(static_cast<long>(b.s - b.a), static_cast<long>(b.e - b.a))));
    }
    auto t2 = Clock::now();
    r.s = audio::sonoridad(Y, d.rate);
    auto t3 = Clock::now();
    r.decode = segundos(t0, t1);
    r.proceso = segundos(t1, t2);
    r.medida = segundos(t2, t3);
    r.total = segundos(t0, t3);
    r.audio_s = static_cast<double>(d.frames) / d.rate;
    std::error_code ec;
    fs::remove(in, ec);
    if (!conservar_salida) fs::remove(out, ec);
    return r;
}

// libebur128 over the same raw file, read in 30-s pieces as our meter reads it.
audio::Sonoridad referencia(const audio::Raw& Y, int rate, double& t) {
    auto t0 = Clock::now();
    ebur128_state* st = ebur128_init(static_cast<unsigned>(Y.channels()), static_cast<unsigned long>(rate),
                                     EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK);
    const size_t paso = static_cast<size_t>(rate) * 30;
    for (size_t a = 0; a < Y.size(); a += paso) {
        audio::Samples s = Y[audio::rows(static_cast<long>(a), static_cast<long>(a + paso))];
        ebur128_add_frames_float(st, s.data.data(), s.frames);
    }
    audio::Sonoridad r;
    ebur128_loudness_global(st, &r.lufs);
    ebur128_loudness_range(st, &r.lra);
    double pk = 0;
    for (int c = 0; c < Y.channels(); ++c) {
        double p = 0;
        ebur128_sample_peak(st, static_cast<unsigned>(c), &p);
        pk = std::max(pk, p);
    }
    r.pico_db = 20 * std::log10(pk + 1e-12);
    ebur128_destroy(&st);
    t = segundos(t0, Clock::now());
    return r;
}

// A stereo 48 kHz 16-bit WAV of the given length: two independent pink noises under a slow
// level change, with a steady tone, made by the ffmpeg program.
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

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 4 && std::string(argv[1]) == "--cadena") {
            Resultado r = cadena(argv[2], argv[3], false);
            std::printf("audio_s=%.1f decode_s=%.2f proceso_s=%.2f sonoridad_s=%.2f total_s=%.2f (%.0fx) vmhwm_kb=%ld\n",
                        r.audio_s, r.decode, r.proceso, r.medida, r.total, r.audio_s / r.total, vmhwm_kb());
            return 0;
        }
        fs::path base_dir = fs::temp_directory_path();
        if (argc == 3 && std::string(argv[1]) == "--carpeta") base_dir = argv[2];
        std::optional<std::string> ffmpeg = engine::find_tool("ffmpeg");
        if (!ffmpeg) throw std::runtime_error("ffmpeg not found");
        fs::path dir = base_dir / ("bench_audio_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        struct Limpieza {
            fs::path d;
            ~Limpieza() {
                std::error_code ec;
                fs::remove_all(d, ec);
            }
        } limpieza{dir};

        std::printf("audio layer benchmark (%u processor threads)\n", static_cast<unsigned>(base::cpu_count()));
        const std::string h1 = (dir / "1h.wav").string();
        fuente(*ffmpeg, h1, 3600);
        Resultado r = cadena(h1, dir, true);
        std::printf("1 h stereo 48 kHz chain: decode %.1f s, noise reduction + voice EQ %.1f s, loudness %.1f s\n",
                    r.decode, r.proceso, r.medida);
        std::printf("  whole chain %.1f s = %.0fx real time (goal >= 40x)\n", r.total, r.audio_s / r.total);

        audio::Raw Y((dir / "out.f32").string(), 2);
        // Our meter splits the hour over every core; libebur128 runs on one thread. Wall time shows
        // what the user waits for, CPU time the same work on one core: both are printed.
        auto t0 = Clock::now();
        double c0 = bench::cpu_segundos();
        audio::Sonoridad ours = audio::sonoridad(Y, 48000);
        const double t_ours = segundos(t0, Clock::now()), cpu_ours = bench::cpu_segundos() - c0;
        double t_ref = 0;
        c0 = bench::cpu_segundos();
        audio::Sonoridad ref = referencia(Y, 48000, t_ref);
        const double cpu_ref = bench::cpu_segundos() - c0;
        std::printf("loudness meter on the same hour (reference: libebur128, one thread, same samples read in the "
                    "same 30-s pieces):\n");
        std::printf("  wall: ours %.2f s (%.0fx RT), libebur128 %.2f s (%.0fx RT); ours/libebur128 %.2f (goal <= 1)\n",
                    t_ours, 3600 / t_ours, t_ref, 3600 / t_ref, t_ours / t_ref);
        std::printf("  CPU:  ours %.2f s, libebur128 %.2f s; one-core ratio ours/libebur128 %.2f\n", cpu_ours, cpu_ref,
                    cpu_ours / cpu_ref);
        std::printf("  ours: %.3f LUFS, LRA %.3f LU, peak %.3f dB; libebur128: %.3f LUFS, LRA %.3f LU, peak %.3f dB\n",
                    ours.lufs, ours.lra, ours.pico_db, ref.lufs, ref.lra, ref.pico_db);
        std::printf("  (the loudness range follows our own definition of the range's blocks and gates, so it need not "
                    "equal libebur128's; integrated loudness and peak are the same measure)\n");
        std::error_code ec;
        fs::remove(dir / "out.f32", ec);
        fs::remove(h1, ec);

        const std::string self = fs::read_symlink("/proc/self/exe").string();
        long rss[2] = {0, 0};
        const int mins[2] = {20, 180};
        for (int k = 0; k < 2; ++k) {
            const std::string src = (dir / ("rss" + std::to_string(mins[k]) + ".wav")).string();
            fuente(*ffmpeg, src, mins[k] * 60);
            base::RunOptions o;
            o.timeout_s = 0;
            base::RunResult c = base::run({self, "--cadena", src, dir.string()}, o);
            if (!c.ok()) throw std::runtime_error("chain run failed: " + c.err);
            const size_t p = c.out.find("vmhwm_kb=");
            rss[k] = p == std::string::npos ? -1 : std::stol(c.out.substr(p + 9));
            std::printf("chain on %d min: %s", mins[k], c.out.c_str());
            fs::remove(src, ec);
        }
        std::printf("peak RSS: 20 min %.1f MB, 3 h %.1f MB, ratio %.3f (goal <= 1.10)\n", rss[0] / 1024.0,
                    rss[1] / 1024.0, static_cast<double>(rss[1]) / static_cast<double>(rss[0]));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_audio: %s\n", e.what());
        return 1;
    }
}
