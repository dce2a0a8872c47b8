// Song search economy: a 2-hour recorder, 8 camera clips and 20 planted songs, the fake AudD
// answering at once in the process. Prints the queries the normal search needs until all 20 songs
// are recognised against a naive search (a snippet every 30 s, in time order), the total queries
// of normal, deep and naive searches, the listening speed (× real time) and peak memory.
// Usage: bench_songs [work folder (default: a new temporary folder)]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "audio/fragmento.h"
#include "songs/agrupar.h"
#include "songs/busqueda.h"
#include "songs/musica.h"
#include "songs/plan.h"
#include "support/fake_audd.h"

namespace fs = std::filesystem;
using songs::json;

namespace {

// Files, melodies, speech and every conversion from seconds to samples share this rate, so a
// sample index means the same instant in all of them.
constexpr int SR = 22050;
constexpr double T0 = 1686398400.0;  // the recorder's start

// A mono 16-bit WAV written block by block (the recorder never sits whole in memory).
void escribir_wav(const fs::path& p, size_t n, const std::function<void(size_t a, std::vector<float>&)>& bloque) {
    std::ofstream o(p, std::ios::binary);
    // Integers are written in the machine's own byte order, which matches WAV on little-endian
    // machines.
    auto u32 = [&](uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
    o.write("RIFF", 4);
    // The size excludes the first 8 bytes: 36 bytes of header remain, then 2 per sample. Knowing n
    // beforehand avoids going back to patch it; the total must fit in 32 bits.
    u32(static_cast<uint32_t>(36 + n * 2));
    o.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(SR);
    u32(SR * 2);
    u16(2);
    u16(16);
    o.write("data", 4);
    u32(static_cast<uint32_t>(n * 2));
    std::vector<float> b;
    std::vector<int16_t> s;
    for (size_t a = 0; a < n; a += SR * 10) {
        // The callback gets the index of the block's first sample and a silent buffer whose length
        // says how many to fill; the last block may be shorter than 10 s.
        b.assign(std::min<size_t>(SR * 10, n - a), 0.0f);
        bloque(a, b);
        s.resize(b.size());
        // Clamping comes before scaling, so a loud sample saturates at 32767 or -32767 instead of
        // overflowing the 16-bit type.
        for (size_t i = 0; i < b.size(); ++i) s[i] = static_cast<int16_t>(std::clamp(b[i], -1.0f, 1.0f) * 32767);
        o.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
    }
}

// A stretch covers desde up to, but not including, desde + dur. A cancion of 0 or more indexes
// both cat and mel.
struct Tramo {
    double desde;  // seconds of the recorder
    int cancion;   // -1: speech
    double dur;
};

double ahora() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "bench_songs";
    fs::create_directories(work);
    // The seed must stay fixed: a later run over existing files rebuilds the same timetable
    // without rewriting them. After changing the seed or the durations, start with an empty
    // folder.
    std::mt19937 rng(42);
    std::vector<fakeaudd::Plantada> cat;
    for (int i = 0; i < 20; ++i)
        cat.push_back({"Canción " + std::to_string(i + 1), "Artista", 150.0 + (i * 37) % 90, "", "",
                       static_cast<unsigned>(1000 + i)});
    // The recorder: speech and pauses between the 20 songs, 2 hours in all.
    const double total = 7200;
    std::vector<Tramo> tramos;
    double t = 60;
    for (int i = 0; i < 20; ++i) {
        // Each song follows 60 to 179 s of speech, and the first minute belongs to no stretch.
        const double hueco = 60 + (rng() % 120);
        tramos.push_back({t, -1, hueco});
        t += hueco;
        tramos.push_back({t, i, cat[static_cast<size_t>(i)].dur_s});
        t += cat[static_cast<size_t>(i)].dur_s;
    }
    const fs::path rec = work / "grabadora.wav";
    std::vector<std::vector<float>> mel;
    // C0008.wav is the last file written, so its presence stands for the whole set.
    const bool hacer = !fs::exists(work / "C0008.wav");
    if (hacer)
        for (auto& c : cat) mel.push_back(fakeaudd::melodia(c, SR, 0.25f));
    const auto habla = fakeaudd::habla(600, SR, 5, 0.15f);
    // Sound depends only on the absolute sample index in the recorder, so a camera asking for the
    // same instant gets the same signal. Outside every stretch only very faint speech remains; the
    // speech buffer repeats through the modulo.
    auto sonido = [&](size_t a, std::vector<float>& b) {
        for (size_t i = 0; i < b.size(); ++i) {
            const double s = static_cast<double>(a + i) / SR;
            float v = 0.002f * habla[(a + i) % habla.size()];
            for (const auto& tr : tramos)
                if (s >= tr.desde && s < tr.desde + tr.dur) {
                    const size_t k = static_cast<size_t>((s - tr.desde) * SR);
                    v = tr.cancion < 0 ? habla[k % habla.size()] : mel[static_cast<size_t>(tr.cancion)][k];
                }
            b[i] = v;
        }
    };
    if (hacer) {
        std::printf("making the 2-hour recorder and 8 camera clips in %s...\n", work.c_str());
        std::fflush(stdout);
        escribir_wav(rec, static_cast<size_t>(total * SR), sonido);
    }
    std::vector<songs::FuenteCancion> fuentes;
    fuentes.push_back({rec.string(), total, "grabadora.wav", T0, std::nullopt});
    for (int c = 0; c < 8; ++c) {
        // Clips last 120, 180 or 240 s and stay inside the recorder: the last starts at 6250 s and
        // ends at 6430 s.
        const double desde = 300 + c * 850.0, dur = 120 + (c % 3) * 60.0;
        const fs::path p = work / ("C000" + std::to_string(c + 1) + ".wav");
        if (!fs::exists(p))
            escribir_wav(p, static_cast<size_t>(dur * SR), [&](size_t a, std::vector<float>& b) {
                // Sample 0 of the clip is the recorder's sample at desde; the matching T0 + desde
                // below tells the search that both overlap.
                sonido(a + static_cast<size_t>(desde * SR), b);
            });
        fuentes.push_back({p.string(), dur, p.filename().string(), T0 + desde, std::nullopt});
    }
    if (hacer) {
        // Measure in a fresh process, so the generator's memory stays out of the peak.
        std::fflush(stdout);
        std::string w = work.string();
        // execv wants writable strings, hence the copy in w. The new process finds C0008.wav and
        // skips generation. execv returns only on failure, so the line after it reports an error.
        char* args[] = {argv[0], w.data(), nullptr};
        execv("/proc/self/exe", args);
        return 1;
    }
    double audio_s = 0;
    for (auto& f : fuentes) audio_s += f.duracion;

    // The fake service: recognises the snippet's samples at once, counting queries in order.
    std::mutex m;
    // One entry per query in order of arrival, empty when nothing was recognised. Clear it before
    // each search, or hasta_todas would count the previous one's answers.
    std::vector<std::string> respuestas;
    auto servicio = [&](std::span<const float> x, int sr, const std::string&) -> json {
        auto hit = fakeaudd::reconocer(cat, std::vector<float>(x.begin(), x.end()), sr);
        // Recognition runs outside the lock, as it only reads cat; the lock covers the shared list
        // in case queries arrive from several threads.
        std::lock_guard<std::mutex> g(m);
        respuestas.push_back(hit ? cat[static_cast<size_t>(hit->first)].titulo : "");
        if (!hit) return json::object();
        json r = {{"titulo", cat[static_cast<size_t>(hit->first)].titulo}, {"artista", "Artista"}, {"album", ""},
                  {"enlace", ""}, {"spotify", ""}, {"tc", std::floor(hit->second + 0.5)},
                  {"dur_cancion", cat[static_cast<size_t>(hit->first)].dur_s}};
        return r;
    };
    // Snippets are really read from the files; only the recognition service is replaced.
    songs::Servicios s{[](const std::string& p, double ss, double dur) { return audio::fragmento(p, ss, dur); },
                       servicio};
    // Returns the 1-based number of the query that completed the set, or -1 if some song never
    // appeared. Counting distinct titles works because each planted song has its own.
    auto hasta_todas = [&] {
        std::set<std::string> vistas;
        for (size_t i = 0; i < respuestas.size(); ++i) {
            if (!respuestas[i].empty()) vistas.insert(respuestas[i]);
            if (vistas.size() == cat.size()) return static_cast<int>(i + 1);
        }
        return -1;
    };

    // Listening speed alone.
    double t1 = ahora();
    auto plan = songs::plan_normal(fuentes);
    const double escucha = ahora() - t1;
    // The peak never goes down, so it has to be read here, before the searches can raise it. Linux
    // gives it in kilobytes.
    rusage ru0{};
    getrusage(RUSAGE_SELF, &ru0);
    std::printf("peak RSS after listening: %.0f MB\n", ru0.ru_maxrss / 1024.0);

    respuestas.clear();
    auto [seg_n, rec_n] = songs::reconocer(fuentes, "k", nullptr, nullptr, 4, "normal", 5000, s);
    const int normal_todas = hasta_todas(), normal_total = rec_n["consultas"].get<int>();

    respuestas.clear();
    auto [seg_f, rec_f] = songs::reconocer(fuentes, "k", nullptr, nullptr, 4, "fondo", 5000, s);
    const int fondo_todas = hasta_todas(), fondo_total = rec_f["consultas"].get<int>();

    // Naive: every source every 30 s, all snippets in wall-clock order.
    respuestas.clear();
    // Wall-clock time comes first in the tuple, so plain sorting interleaves the sources in time.
    // A 120-s clip gives four snippets, at 0, 30, 60 and 90 s.
    std::vector<std::tuple<double, size_t, double>> ingenuo;
    for (size_t i = 0; i < fuentes.size(); ++i)
        for (double o = 0; o + 12 <= fuentes[i].duracion; o += 30) ingenuo.emplace_back(*fuentes[i].inicio + o, i, o);
    std::stable_sort(ingenuo.begin(), ingenuo.end());
    for (auto& [r, i, o] : ingenuo) {
        auto [x, sr] = audio::fragmento(fuentes[i].path, o, 12);
        // The answer is ignored because the call has already recorded it in respuestas.
        servicio(x, sr, "k");
    }
    const int ingenuo_todas = hasta_todas(), ingenuo_total = static_cast<int>(ingenuo.size());

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("audio %.0f s in %zu sources, %zu planned snippets\n", audio_s, fuentes.size(), plan.size());
    // Speed counts the length of all sources added up, overlaps included: 7200 s plus 1380 s of
    // clips, so the goal of 30 means at most 286 s.
    std::printf("listening on the computer: %.2f s, %.1f x real time (goal >= 30)\n", escucha, audio_s / escucha);
    std::printf("queries until all 20 recognised: normal %d, deep %d, naive %d\n", normal_todas, fondo_todas,
                ingenuo_todas);
    // A search that missed a song holds -1, which would make the ratio meaningless.
    if (normal_todas > 0 && ingenuo_todas > 0)
        std::printf("normal / naive: %.3f (goal <= 0.7)\n", static_cast<double>(normal_todas) / ingenuo_todas);
    std::printf("total queries: normal %d, deep %d, naive %d\n", normal_total, fondo_total, ingenuo_total);
    std::printf("confirmed songs: normal %zu (+%zu doubtful), deep %zu (+%zu doubtful)\n", seg_n.size(),
                rec_n["dudosas"].size(), seg_f.size(), rec_f["dudosas"].size());
    for (const auto& c : seg_n)
        if (c["veces"].get<int>() < 2) std::printf("  normal: %s at %s heard once\n", c["titulo"].get<std::string>().c_str(), c["hora"].get<std::string>().c_str());
    std::printf("peak RSS %.0f MB\n", ru.ru_maxrss / 1024.0);
    return 0;
}
