// Mix editor waveforms: the first envelope of a 2-hour stereo 48 kHz 24-bit stem and the cached
// window requests, against reading every sample once. Two references, both on one thread as the
// envelope is, over the same file warm in the page cache, alternating with the envelope round by
// round (best of 3 each): the 24-bit float reader reading every sample (the reader the program
// has for these files), and the bare sample bytes read once in 1 MiB blocks and touched eight bytes
// a load, which no envelope can beat since it must read every byte. Goal: the first waveform <= 1.5
// x each. The load average is printed with the figures.
//   bench_mezcla [folder]   (the stem, 2.1 GB, is written there and removed at the end)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/mezcla.h"
#include "audio/wav.h"
#include "bench/medida.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int main(int argc, char** argv) {
    fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "bv_bench_mezcla";
    fs::create_directories(dir);
    const int sr = 48000, ch = 2;
    const size_t frames = static_cast<size_t>(2 * 3600) * sr;
    fs::path stem = dir / "stem.wav";
    {
        audio::WavNuevo w(stem.string(), sr, ch, frames);
        std::vector<float> block(static_cast<size_t>(sr) * 60 * ch);
        uint32_t s = 1;
        for (size_t done = 0; done < frames; done += static_cast<size_t>(sr) * 60) {
            for (float& x : block) {
                s = s * 1664525u + 1013904223u;
                x = static_cast<float>((s >> 8) / 16777216.0 - 0.5) * 0.8f;
            }
            w.escribir(block.data(), static_cast<size_t>(sr) * 60);
        }
        w.terminar();
    }

    // The references and the first waveform alternate round by round (best of 3 each), so all
    // meet the same machine load; all run on one thread over the same file, warm in the page cache.
    // Float reader: every sample once through the 24-bit reader, as the envelope once read them.
    auto float_reader = [&] {
        audio::LectorWav24 x = audio::leer_wav24(stem.string(), ch);
        std::vector<float> buf;
        const size_t trozo = 480 * 6000;
        double sink = 0;
        for (size_t a = 0; a < frames; a += trozo) {
            size_t b = std::min(frames, a + trozo);
            buf.resize((b - a) * ch);
            x.leer_filas(a, b, buf.data());
            sink += buf[0];
        }
        return sink;
    };
    // Bare read: the sample bytes read once in 1 MiB blocks, each block's bytes folded together
    // eight at a time so that every byte is touched at the memory's pace; no envelope can read less.
    auto bare_read = [&] {
        audio::LectorWav24 x = audio::leer_wav24(stem.string(), ch);
        std::ifstream f(stem, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(x.offset()));
        std::vector<unsigned char> buf(size_t{1} << 20);
        uint64_t left = static_cast<uint64_t>(frames) * ch * 3, sink = 0;
        while (left > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
            f.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(want));
            if (static_cast<size_t>(f.gcount()) != want) throw std::runtime_error("short read");
            // Eight bytes a load, folded together: touching every byte at the memory's pace.
            size_t i = 0;
            for (; i + 8 <= want; i += 8) {
                uint64_t w;
                std::memcpy(&w, buf.data() + i, 8);
                sink ^= w;
            }
            for (; i < want; ++i) sink += buf[i];
            left -= want;
        }
        return static_cast<double>(sink);
    };
    // First waveform of the whole file: a fresh name (a hard link) each round, so nothing is cached.
    const std::string carga0 = bench::carga();
    double read_once = 1e300, bare = 1e300, first = 1e300, sink = 0;
    for (int r = 0; r < 3; ++r) {
        auto t0 = Clock::now();
        sink += float_reader();
        read_once = std::min(read_once, seconds_since(t0));
        t0 = Clock::now();
        sink += bare_read();
        bare = std::min(bare, seconds_since(t0));
        fs::path link = dir / ("stem_" + std::to_string(r) + ".wav");
        fs::remove(link);
        fs::create_hard_link(stem, link);
        t0 = Clock::now();
        audio::onda(link.string(), 0, 1e9, 4000);
        first = std::min(first, seconds_since(t0));
    }
    if (sink == 12345.0) std::puts("");
    auto cached = [&](double desde, double hasta, double n) {
        double best = 1e300;
        for (int r = 0; r < 5; ++r) {
            auto t0 = Clock::now();
            audio::onda(stem.string(), desde, hasta, n);
            best = std::min(best, seconds_since(t0));
        }
        return best;
    };
    audio::onda(stem.string(), 0, 1e9, 4000);
    double whole = cached(0, 1e9, 4000);
    double window = cached(3600, 3610, 1000);

    std::printf("read every sample once (best of 3): %.3f s (float reader), %.3f s (bare bytes); load average %s before, "
                "%s after\n",
                read_once, bare, carga0.c_str(), bench::carga().c_str());
    std::printf("first waveform, whole file, n 4000: %.3f s = %.2f x float reader, %.2f x bare bytes (goal <= 1.5 each)\n",
                first, first / read_once, first / bare);
    std::printf("cached, whole file, n 4000:          %.6f s = %.4f %% of read-once (goal <= 1 %%)\n", whole,
                100 * whole / read_once);
    std::printf("cached, 10-s window, n 1000:         %.6f s = %.4f %% of read-once (goal <= 1 %%)\n", window,
                100 * window / read_once);
    fs::remove_all(dir);
    return 0;
}
