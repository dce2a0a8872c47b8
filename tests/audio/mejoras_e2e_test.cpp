// Recording enhancement on real files: every output is a 24-bit WAV of exactly the decoded
// length, levels reach their targets by an independent meter, noise goes down while the voice
// stays, and no outcome leaves working or partial files or touches the source.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "audio/cancel.h"
#include "audio/decode.h"
#include "audio/mejoras.h"
#include "audio/raw.h"
#include "audio/wav.h"
#include "base/crypto.h"
#include "base/errors.h"
#include "base/threads.h"
#include "ebur128_ref.h"
#include "fixtures.h"
#include "helpers.h"

using namespace audio;
using audio_test::Tmp;

namespace {

namespace fs = std::filesystem;

// The decoded samples of a media file, interleaved, with its rate and channel count.
struct Audio {
    std::vector<float> x;
    int rate = 0, ch = 0;
    // Valid only once ch is set, because the default of 0 would divide by zero. For stereo, 96000
    // values are 48000 frames.
    size_t frames() const { return x.size() / static_cast<size_t>(ch); }
};

Audio decodificado(const std::string& path, const Tmp& t) {
    const std::string raw = t / "ref.f32";
    const Decodificado d = decodificar(path, raw);
    Raw r(raw, d.canales);
    // The samples are taken into the vector before the raw file goes, so the result does not
    // depend on it and the same working name can be used by the next call.
    Audio a{r[all_rows()].data, d.rate, d.canales};
    fs::remove(raw);
    return a;
}

// A float WAV made from interleaved samples, so a source is not quantised.
std::string fuente_float(const Tmp& t, const std::string& name, const std::vector<float>& x, int rate, int ch) {
    // The floats are written as they lie in memory and read back as f32le, which needs a
    // little-endian machine. A 16-bit source would round a tone at -110 dB to silence, as one step
    // is about -90 dB.
    const std::string raw = t / (name + ".f32");
    audio_test::escribir_bytes(raw, std::string(reinterpret_cast<const char*>(x.data()), x.size() * sizeof(float)));
    const std::string out = t / name;
    audio_test::ffmpeg({"-f", "f32le", "-ar", std::to_string(rate), "-ac", std::to_string(ch), "-i", raw, "-c:a",
                        "pcm_f32le", out});
    fs::remove(raw);
    return out;
}

std::string sha(const std::string& path) { return base::sha256_hex(audio_test::leer_bytes(path)); }

// "nw=1" leaves out the section wrappers, so what remains is key=value lines, split at the first
// equals sign. For these WAV files duration_ts counts samples per channel, so it can be compared
// with a frame count directly.
std::map<std::string, std::string> ffprobe_campos(const std::string& path) {
    std::string out = audio_test::salida({audio_test::programa("ffprobe"), "-v", "error", "-select_streams", "a:0",
                                          "-show_entries", "stream=codec_name,sample_rate,channels,bits_per_sample,duration_ts",
                                          "-of", "default=nw=1", path});
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

// The trailing newline is trimmed so that the answer can be compared as plain text with a number.
std::string sox_i(const std::string& flag, const std::string& path) {
    std::string s = audio_test::salida({base::which("sox"), "--i", flag, path});
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Files left in a folder (recursively), as names relative to it.
std::vector<std::string> contenido(const fs::path& dir) {
    // A folder that does not exist gives the same empty list as an empty one. Subfolders are
    // listed too, so a forgotten working folder would show up. Sorting is needed because directory
    // order is unspecified.
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The range runs from frame a up to but not including b, and b must be greater than a. The sum is
// kept in double so that long ranges do not lose small samples.
double rms(const std::vector<float>& x, size_t a, size_t b, int ch = 1, int c = 0) {
    double s = 0;
    for (size_t i = a; i < b; ++i) s += static_cast<double>(x[i * ch + c]) * x[i * ch + c];
    return std::sqrt(s / static_cast<double>(b - a));
}

// Lag (within +-maxlag) of the largest cross-correlation of two signals, summed over channels.
long pico_correlacion(const std::vector<float>& a, const std::vector<float>& b, int ch, long maxlag) {
    // A positive result means that b comes later than a. Both signals must have the same length,
    // since the limits are taken from a alone. With maxlag 200 it tries 401 lags, and on a tie the
    // lowest lag wins.
    const long n = static_cast<long>(a.size() / ch);
    long best = 0;
    double bestv = -1e300;
    for (long lag = -maxlag; lag <= maxlag; ++lag) {
        double s = 0;
        // The start skips frames whose partner would lie before the beginning: at lag -3 the first
        // pair is a[3] with b[0]. The second condition does the same at the end.
        for (long i = std::max(0L, -lag); i < n && i + lag < n; ++i)
            for (int c = 0; c < ch; ++c) s += static_cast<double>(a[i * ch + c]) * b[(i + lag) * ch + c];
        if (s > bestv) bestv = s, best = lag;
    }
    return best;
}

}  // namespace

TEST(MejorasE2E, OutputsAreWholeLength24BitFiles) {
    if (base::which("sox").empty()) GTEST_SKIP() << "sox is not installed";
    // The cases mix mono, stereo and six channels, three source formats and lengths that are not
    // whole samples: 3.1234 s at 44100 Hz is 137741.9 samples. The 70 s one is long enough to be
    // processed in several blocks.
    struct Case {
        const char* name;
        int rate, ch;
        const char* dur;  // seconds, as ffmpeg reads it
        const char* limpieza;
        bool realzar;
        const char* master;
    } cases[] = {
        {"uno.wav", 48000, 2, "1", "", false, ""},
        {"setenta.flac", 48000, 1, "70", "", false, ""},
        {"impar.m4a", 44100, 1, "3.1234", "media", true, "web"},
        {"impar2.wav", 44100, 2, "2.00003", "fuerte", false, ""},
        {"seis.wav", 48000, 6, "1.5", "suave", true, "tv"},
    };
    for (const auto& c : cases) {
        // A fresh folder per case keeps the output name unnumbered and lets the folder listing
        // below expect a single file.
        Tmp t;
        const std::string src = t / c.name;
        audio_test::ffmpeg({"-f", "lavfi", "-i", std::string("anoisesrc=a=0.05:c=pink:r=") + std::to_string(c.rate) + ":d=" + c.dur,
                            "-ac", std::to_string(c.ch), src});
        // The expected length comes from decoding the source, not from the requested duration,
        // because a compressed file such as the m4a may decode to a different number of samples.
        const Audio ref = decodificado(src, t);
        const std::string before = sha(src);
        OpcionesMejora op;
        op.limpieza = c.limpieza;
        op.realzar = c.realzar;
        op.master = c.master;
        const base::json r = mejorar_archivo(src, t / "out", op);
        const std::string dst = r["archivo"];
        // The output takes the source's stem and is a WAV whatever the source's extension:
        // "setenta.flac" also ends in ".wav".
        EXPECT_EQ(dst, (t.path() / "out" / (fs::path(c.name).stem().string() + " - mejorado Brisvane.wav")).string());

        // Two unrelated readers check the header, so an error that one of them tolerates can still
        // be seen by the other.
        auto m = ffprobe_campos(dst);
        EXPECT_EQ(m["codec_name"], "pcm_s24le") << c.name;
        EXPECT_EQ(m["bits_per_sample"], "24") << c.name;
        EXPECT_EQ(m["sample_rate"], std::to_string(ref.rate)) << c.name;
        EXPECT_EQ(m["channels"], std::to_string(ref.ch)) << c.name;
        EXPECT_EQ(m["duration_ts"], std::to_string(ref.frames())) << c.name;
        EXPECT_EQ(sox_i("-b", dst), "24") << c.name;
        EXPECT_EQ(sox_i("-r", dst), std::to_string(ref.rate)) << c.name;
        EXPECT_EQ(sox_i("-c", dst), std::to_string(ref.ch)) << c.name;
        EXPECT_EQ(sox_i("-s", dst), std::to_string(ref.frames())) << c.name;

        EXPECT_EQ(r["rate"], ref.rate);
        EXPECT_EQ(r["canales"], ref.ch);
        // Exact equality works because both sides come from the same division of frames by rate,
        // with no rounding in the report.
        EXPECT_EQ(r["segundos"].get<double>(), static_cast<double>(ref.frames()) / ref.rate);
        EXPECT_EQ(sha(src), before);
        // Only the new file is left: no working file, no working folder, no partial file.
        EXPECT_EQ(contenido(t / "out"), std::vector<std::string>{fs::path(dst).filename().string()}) << c.name;

        const Audio out = decodificado(dst, t);
        // Stops the test here if the lengths differ, since the comparisons below walk through both
        // signals together.
        ASSERT_EQ(out.x.size(), ref.x.size());
        if (std::string(c.limpieza).empty() && !c.realzar && std::string(c.master).empty()) {
            // No options: the decoded source quantised to 24 bits.
            EXPECT_LE(audio_test::max_abs_diff(out.x, ref.x), 1.0 / 8388607 + 1e-9) << c.name;
        } else {
            // Processing changes the samples, so they cannot be compared one by one. The best
            // match at lag 0 shows instead that no filter or block delay has moved the sound.
            EXPECT_EQ(pico_correlacion(ref.x, out.x, ref.ch, 200), 0) << c.name;
        }
    }
}

TEST(MejorasE2E, ReportAndProgressOfA70SecondRecording) {
    Tmp t;
    const std::string src = t / "boda.wav";
    audio_test::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=a=0.1:r=48000:d=70", src});
    std::vector<std::pair<double, std::string>> seen;
    OpcionesMejora op;
    op.limpieza = "";
    op.progreso = [&](double f, const std::string& m) { seen.emplace_back(f, m); };
    base::json r = mejorar_archivo(src, t / "out", op);

    // Writing covers 0.7 to 0.98 in three equal steps, one per block of the 70 s recording: about
    // 0.793, 0.887 and 0.98.
    const double g1 = 0.7 + 0.28 / 3, g2 = 0.7 + 0.28 * 2 / 3, g3 = 0.7 + 0.28 * 3 / 3;
    // Cleaning covers 0.2 to 0.65, in steps of 0.15 for three blocks, and its messages appear even
    // with noise reduction off. The percentage is cut, not rounded: two thirds reads 66 %, not 67
    // %.
    std::vector<std::pair<double, std::string>> want = {
        {0.0, "Leyendo el audio…"},
        {0.2 + 0.45 / 3, "Limpiando el audio… 33 %"},
        {0.2 + 0.45 * 2 / 3, "Limpiando el audio… 66 %"},
        {0.2 + 0.45 * 3 / 3, "Limpiando el audio… 100 %"},
        {g1, "Guardando la copia mejorada…"},
        {g2, "Guardando la copia mejorada…"},
        {g3, "Guardando la copia mejorada…"},
        {1.0, "Hecho"},
    };
    // The count is checked first because the loop indexes both lists, and an extra or missing call
    // is already an error.
    ASSERT_EQ(seen.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(seen[i].first, want[i].first, 1e-12) << i;
        EXPECT_EQ(seen[i].second, want[i].second) << i;
    }
    // The same three values as plain numbers, so a slip in the formulas above cannot hide behind
    // an equal slip in the code.
    EXPECT_NEAR(seen[1].first, 0.35, 1e-12);
    EXPECT_NEAR(seen[2].first, 0.5, 1e-12);
    EXPECT_NEAR(seen[3].first, 0.65, 1e-12);

    std::vector<std::string> keys;
    for (auto& [k, v] : r.items()) keys.push_back(k);
    // The order is checked as well as the names: the report keeps its keys in this sequence, which
    // is not alphabetical.
    EXPECT_EQ(keys, (std::vector<std::string>{"origen", "archivo", "nombre", "segundos", "rate", "canales", "antes_lufs",
                                              "despues_lufs", "pico_db", "limpieza", "realzar", "master", "tiempo_s"}));
    EXPECT_EQ(r["origen"], src);
    EXPECT_EQ(r["nombre"], "boda - mejorado Brisvane.wav");
    EXPECT_EQ(r["segundos"].get<double>(), 70.0);
    // The loudness after and the peak are null because there was no target to reach, while the
    // loudness before is reported in any case.
    EXPECT_TRUE(r["despues_lufs"].is_null());
    EXPECT_TRUE(r["pico_db"].is_null());
    EXPECT_EQ(r["limpieza"], "");
    EXPECT_EQ(r["realzar"], false);
    EXPECT_EQ(r["master"], "");
    EXPECT_TRUE(r["antes_lufs"].is_number_float());

    // With noise reduction and a target: the profile step, the loudness step, then the bar runs
    // from 0.7 to 0.98 twice.
    seen.clear();
    // op keeps its progress callback from the first run, so seen had to be emptied for the new
    // calls to be counted from zero.
    op.limpieza = "suave";
    op.master = "web";
    r = mejorar_archivo(src, t / "out", op);
    // The first run's output is still in the folder, so this one takes the number 2.
    EXPECT_EQ(r["nombre"], "boda - mejorado Brisvane 2.wav");
    // Progress is not monotonic with a target: after mastering reaches 0.98, saving starts again
    // at about 0.793. Code that shows the bar must accept this step back.
    std::vector<std::pair<double, std::string>> want2 = {
        {0.0, "Leyendo el audio…"},
        {0.2, "Midiendo el ruido de fondo…"},
        {0.35, "Limpiando el audio… 33 %"},
        {0.5, "Limpiando el audio… 66 %"},
        {0.65, "Limpiando el audio… 100 %"},
        {0.68, "Midiendo la sonoridad…"},
        {g1, "Masterizando…"},
        {g2, "Masterizando…"},
        {g3, "Masterizando…"},
        {g1, "Guardando la copia mejorada…"},
        {g2, "Guardando la copia mejorada…"},
        {g3, "Guardando la copia mejorada…"},
        {1.0, "Hecho"},
    };
    ASSERT_EQ(seen.size(), want2.size());
    for (size_t i = 0; i < want2.size(); ++i) {
        EXPECT_NEAR(seen[i].first, want2[i].first, 1e-12) << i;
        EXPECT_EQ(seen[i].second, want2[i].second) << i;
    }
    EXPECT_NEAR(seen[6].first, 0.7 + 0.28 / 3, 1e-12);
    EXPECT_NEAR(seen.back().first, 1.0, 0);
    EXPECT_TRUE(r["despues_lufs"].is_number());
    EXPECT_EQ(r["limpieza"], "suave");
    EXPECT_EQ(r["master"], "web");
}

TEST(MejorasE2E, LoudnessTargetsByAnIndependentMeter) {
    Tmp t;
    struct Fuente {
        std::string path;
        std::vector<std::string> targets;
    };
    std::vector<Fuente> fuentes;
    // Pink noise near -30 LUFS.
    const std::string rosa = t / "rosa.wav";
    // This level leaves a clear way to go: reaching -14 LUFS from about -30 takes some 16 dB, well
    // under the 36 dB of gain seen with the silent source.
    audio_test::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=a=0.17:c=pink:r=48000:d=8", "-ac", "2", rosa});
    fuentes.push_back({rosa, {"redes", "web", "tv"}});
    if (!base::which("espeak-ng").empty()) {
        const std::string voz = t / "voz.wav";
        base::RunResult rr = base::run({base::which("espeak-ng"), "-v", "es", "-w", voz,
                                        "Hoy nos hemos reunido aquí para celebrar el amor de Ana y Luis. "
                                        "Que este día sea el primero de una vida llena de alegría."});
        // Without the speech file nothing after this could be measured for it, so the test stops
        // and shows what the program printed.
        ASSERT_TRUE(rr.ok()) << rr.err;
        fuentes.push_back({voz, {"web", "tv"}});
    } else {
        // A missing synthesiser marks the test as failed but does not end it, so the pink noise is
        // still measured.
        ADD_FAILURE() << "espeak-ng is not installed (tools/packages.txt)";
    }
    const std::map<std::string, double> objetivo = {{"redes", -14.0}, {"web", -16.0}, {"tv", -23.0}};
    for (const auto& f : fuentes) {
        const Audio src = decodificado(f.path, t);
        if (f.path == rosa) {
            // Checks the premise: if the generated noise were far from -30 LUFS, the targets below
            // would be testing a different amount of gain.
            EXPECT_NEAR(audio_test::ebur128_ref(src.x, src.ch, src.rate).I, -30.0, 3.0);
        }
        for (const auto& m : f.targets) {
            OpcionesMejora op;
            op.limpieza = "";
            op.master = m;
            const base::json r = mejorar_archivo(f.path, t / "out", op);
            const Audio out = decodificado(r["archivo"], t);
            // The reference meter reads the decoded output file, so it also covers the limiting
            // and the 24-bit writing, not just the gain that was calculated.
            const audio_test::Ref ref = audio_test::ebur128_ref(out.x, out.ch, out.rate);
            EXPECT_NEAR(ref.I, objetivo.at(m), 0.5) << f.path << " " << m;
            // The peak is linear here: -1 dB is about 0.891, and one 24-bit step is added for the
            // rounding when the file is written.
            EXPECT_LE(ref.peak, std::pow(10.0, -1.0 / 20) + 1.0 / 8388607) << f.path << " " << m;
            // The first 0.1 allows for a difference between the two meters and the 0.05 for the
            // rounding of the report.
            EXPECT_NEAR(r["despues_lufs"].get<double>(), ref.I, 0.1 + 0.05) << f.path << " " << m;  // one decimal
            EXPECT_LE(r["pico_db"].get<double>(), -1.0 + 0.05) << f.path << " " << m;
            // Removing the output lets the next target start with a free name and keeps the folder
            // from growing.
            fs::remove(r["archivo"].get<std::string>());
        }
    }
}

TEST(MejorasE2E, SilentSourceGetsExactly36Decibels) {
    Tmp t;
    const int sr = 48000;
    // The amplitude is about 0.00000316, far too quiet for the loudness gate at -70 LUFS. Reaching
    // -14 from a reading of -70 would take 56 dB, so the gain has to stop at its limit.
    const auto x = audio_test::seno(2 * sr, 1000, sr, std::pow(10.0, -110.0 / 20));
    const std::string src = fuente_float(t, "bajo.wav", x, sr, 1);
    OpcionesMejora op;
    op.limpieza = "";
    op.master = "redes";
    const base::json r = mejorar_archivo(src, t / "out", op);
    const Audio out = decodificado(r["archivo"], t);
    // The gain is measured from the samples because the loudness figures cannot show it. After 36
    // dB the tone is about 1670 steps high at 24 bits, so rounding stays well within the 0.01 dB
    // allowed.
    const double gain_db = 20 * std::log10(rms(out.x, 0, out.frames()) / rms(x, 0, x.size()));
    EXPECT_NEAR(gain_db, 36.0, 0.01);
    // -70 is the floor of the report. The louder copy is still near -77 LUFS, below the gate, so
    // both figures read the same.
    EXPECT_EQ(r["antes_lufs"].get<double>(), -70.0);
    EXPECT_EQ(r["despues_lufs"].get<double>(), -70.0);
}

TEST(MejorasE2E, NoiseBetweenTonesGoesDownWhileTheToneStays) {
    Tmp t;
    const int sr = 48000;
    const size_t n = 10 * sr;
    auto x = audio_test::ruido(n, 0.01f, 7);
    const auto tono = audio_test::seno(n, 1000, sr, 0.3);
    // The integer division gives the second a sample belongs to. Even seconds get the tone over
    // the noise and odd ones hold noise alone, five of each.
    for (size_t i = 0; i < n; ++i)
        if ((i / sr) % 2 == 0) x[i] += tono[i];
    const std::string src = fuente_float(t, "tonos.wav", x, sr, 1);
    OpcionesMejora op;
    op.limpieza = "media";
    const base::json r = mejorar_archivo(src, t / "out", op);
    const Audio out = decodificado(r["archivo"], t);
    ASSERT_EQ(out.frames(), n);
    // A tenth of a second is left out at both ends of each second, so the moments when the noise
    // reduction reacts to the tone starting or stopping are not judged.
    const size_t edge = sr / 10;
    for (size_t s = 0; s < 10; ++s) {
        // For second 1 this is the range from 52800 to 91200, that is 0.8 s of steady sound.
        const size_t a = s * sr + edge, b = (s + 1) * sr - edge;
        const double antes = rms(x, a, b), despues = rms(out.x, a, b);
        const double db = 20 * std::log10(despues / antes);
        if (s % 2 == 0) {
            EXPECT_NEAR(db, 0.0, 1.0) << "tone " << s;
        } else {
            // -6 dB is half the amplitude; the noise has to fall at least that much while the
            // tones stay within 1 dB.
            EXPECT_LE(db, -6.0) << "gap " << s;
        }
    }
}

TEST(MejorasE2E, FreeNamesAndProtectedPaths) {
    Tmp t;
    const std::string src = t / "a.wav";
    audio_test::ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=16000:d=1", src});
    OpcionesMejora op;
    op.limpieza = "";
    // The output folder is the source's own folder, and the same op is used again, so the only
    // thing that changes between calls is which names are taken.
    EXPECT_EQ(mejorar_archivo(src, t.path().string(), op)["nombre"], "a - mejorado Brisvane.wav");
    EXPECT_EQ(mejorar_archivo(src, t.path().string(), op)["nombre"], "a - mejorado Brisvane 2.wav");
    // A protected path is skipped like a taken one, also when spelt with a parent step.
    op.originales = {(t.path() / "x" / ".." / "a - mejorado Brisvane 3.wav").string()};
    // Number 3 does not exist on disk and neither does the folder "x", so the skip can only come
    // from comparing the paths once the ".." has been resolved.
    EXPECT_EQ(mejorar_archivo(src, t.path().string(), op)["nombre"], "a - mejorado Brisvane 4.wav");

    // A source inside the output folder whose name looks like an output stays untouched.
    const std::string otro = t / "b.wav";
    fs::create_directories(t / "sub");
    audio_test::ffmpeg({"-f", "lavfi", "-i", "sine=f=440:r=16000:d=1", otro});
    // With the protected list empty, the source below has to stay whole without the caller naming
    // it.
    op.originales.clear();
    const std::string ocupado = (t.path() / "sub" / "b - mejorado Brisvane.wav").string();
    fs::copy_file(otro, ocupado);
    const std::string before = sha(ocupado);
    // The suffix is added again instead of being recognised and replaced, so the new name cannot
    // be the source's own.
    EXPECT_EQ(mejorar_archivo(ocupado, t / "sub", op)["nombre"], "b - mejorado Brisvane - mejorado Brisvane.wav");
    EXPECT_EQ(sha(ocupado), before);
}

TEST(MejorasE2E, RefusalsLeaveNothingBehind) {
    Tmp t;
    // One frame short of a second, and exactly one second.
    const std::string corto = t / "corto.wav", justo = t / "justo.wav", video = t / "video.mp4";
    // At 44100 Hz the cut after 44099 samples misses one second by a single sample, which tests
    // the limit from just below.
    audio_test::ffmpeg({"-f", "lavfi", "-i", "sine=r=44100", "-af", "atrim=end_sample=44099", corto});
    audio_test::ffmpeg({"-f", "lavfi", "-i", "sine=r=44100", "-af", "atrim=end_sample=44100", justo});
    audio_test::ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x48:d=1", "-c:v", "mpeg4", "-an", video});
    // Confirms that the WAV really came out one frame short; otherwise the refusal could be for
    // another reason.
    ASSERT_EQ(decodificado(corto, t).frames(), 44099u);

    struct Case {
        std::string src;
        // Takes the place of the disk query, so a full disk can be played out with chosen figures.
        std::function<int64_t(const std::string&)> libre;
        const char* error;
    } cases[] = {
        {corto, nullptr, "el audio dura menos de un segundo"},
        {video, nullptr, "el archivo no tiene audio"},
        {justo, [](const std::string&) { return int64_t{1000}; }, "no hay espacio en el disco (hacen falta 0.2 GB libres)"},
        {justo, [](const std::string&) { return int64_t{200308699}; }, "no hay espacio en el disco (hacen falta 0.2 GB libres)"},
    };
    for (const auto& c : cases) {
        const std::string before = sha(c.src);
        OpcionesMejora op;
        op.espacio_libre = c.libre;
        // Only InvalidInput is caught, so any other exception type fails the test even if it
        // carries the same text.
        try {
            mejorar_archivo(c.src, t / "out", op);
            ADD_FAILURE() << c.error;
        } catch (const base::InvalidInput& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(sha(c.src), before);
        // Passes whether the refusal came before the output folder was created or after it, as
        // long as no file is in it.
        EXPECT_EQ(contenido(t / "out"), std::vector<std::string>{}) << c.error;
    }
    // Exactly the space needed (44100 x 7 + 2e8 bytes) is enough.
    OpcionesMejora op;
    // The case above with one byte less, 200308699, was refused: 44100 * 7 = 308700, plus
    // 200000000. The space check must therefore accept equality. The same run shows that exactly
    // one second of sound is long enough.
    op.espacio_libre = [](const std::string&) { return int64_t{200308700}; };
    const base::json r = mejorar_archivo(justo, t / "out", op);
    EXPECT_EQ(r["segundos"].get<double>(), 1.0);
}

TEST(MejorasE2E, CancelInTheWritingPassLeavesNothing) {
    Tmp t;
    const std::string src = t / "largo.wav";
    audio_test::ffmpeg({"-f", "lavfi", "-i", "anoisesrc=a=0.1:r=16000:d=70", src});
    const std::string before = sha(src);
    base::Event cancel;
    int escritos = 0;
    OpcionesMejora op;
    op.limpieza = "";
    op.master = "tv";
    op.cancel = &cancel;
    op.progreso = [&](double, const std::string& m) {
        // The counter goes up only for saving messages, because the second half of the condition
        // is not evaluated for the others. Cancelling from inside the callback fixes the moment:
        // after the first block has been written and reported.
        if (m == "Guardando la copia mejorada…" && ++escritos == 1) {
            // Block 1 is in the partial file: it exists now, and goes with the cancel.
            EXPECT_TRUE(fs::exists(t.path() / "out" / "largo - mejorado Brisvane.wav.parcial"));
            cancel.set();
        }
    };
    EXPECT_THROW(mejorar_archivo(src, t / "out", op), Cancelado);
    // A count of 1 shows that no further block was reported once the event was set.
    EXPECT_EQ(escritos, 1);
    EXPECT_EQ(contenido(t / "out"), std::vector<std::string>{});
    // The output folder itself stays, although it is empty again.
    EXPECT_TRUE(fs::exists(t / "out"));
    EXPECT_EQ(sha(src), before);

    // A working folder of the caller's that holds other files stays, without the job's files.
    fs::create_directories(t / "trabajo");
    audio_test::escribir_bytes((t.path() / "trabajo" / "ajeno.txt").string(), "x");
    // The event is still set from the first run; left so, it could stop the job before it got as
    // far as saving. The counter also goes back to zero, or the first block would no longer
    // trigger the cancel.
    cancel.clear();
    escritos = 0;
    op.tmp_dir = t / "trabajo";
    EXPECT_THROW(mejorar_archivo(src, t / "out", op), Cancelado);
    // Cleaning must take away the job's own files one by one and not the whole folder, since the
    // caller's file lies beside them.
    EXPECT_EQ(contenido(t / "trabajo"), std::vector<std::string>{"ajeno.txt"});
    EXPECT_EQ(contenido(t / "out"), std::vector<std::string>{});
}
