// Snippets read from media files against the ffmpeg program, the MP3 of both routes as ffprobe
// and ffmpeg read it back, and the music-likeness score against a numpy reference.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

#include "audio/fragmento.h"
#include "base/json.h"
#include "base/process.h"
#include "engine/fixtures.h"
#include "engine/media.h"
#include "songs/mp3.h"
#include "songs/musica.h"

namespace {

namespace fs = std::filesystem;

// Decodes the reference stretch with the ffmpeg program: seek before the input, first audio mixed
// to mono at 22050 Hz, raw 32-bit floats on stdout. Four bytes make one sample and leftover bytes
// are dropped. A run that prints nothing gives an empty vector, so callers check the size before
// relying on it.
std::vector<float> ffmpeg_stretch(const fs::path& p, double ss, double dur) {
    auto r = base::run_raw({fixtures::ffmpeg(), "-nostdin", "-v", "error", "-ss", std::to_string(ss), "-t",
                            std::to_string(dur), "-i", p.string(), "-vn", "-ac", "1", "-ar", "22050", "-f", "f32le",
                            "-"});
    std::vector<float> x(r.out.size() / 4);
    std::memcpy(x.data(), r.out.data(), x.size() * 4);
    return x;
}

// The lag (within ±max_lag) at which b best matches a, and the normalised correlation there.
std::pair<int, double> best_lag(const std::vector<float>& a, const std::vector<float>& b, int max_lag) {
    // A positive lag means b runs late: b[i + lag] lines up with a[i].
    int best = 0;
    // Below the lowest possible correlation of -1, so the first lag tried is taken as a starting
    // point.
    double bc = -2;
    // Keeping max_lag samples free at both ends holds i + lag inside both vectors for every lag.
    // At most three seconds (66150 samples) are compared. Inputs of 2 * max_lag samples or fewer
    // leave nothing to sum, and the result is then -max_lag with correlation 0.
    const int n = std::min(static_cast<int>(std::min(a.size(), b.size())) - 2 * max_lag, 3 * 22050);
    for (int lag = -max_lag; lag <= max_lag; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (int i = max_lag; i < max_lag + n; ++i) {
            ab += double(a[i]) * b[i + lag];
            aa += double(a[i]) * a[i];
            bb += double(b[i + lag]) * b[i + lag];
        }
        // The tiny term keeps silence from dividing zero by zero; it scores 0 instead.
        double c = ab / std::sqrt(aa * bb + 1e-30);
        if (c > bc) {
            bc = c;
            best = lag;
        }
    }
    return {best, bc};
}

float peak(const std::vector<float>& x) {
    float p = 0;
    for (float v : x) p = std::max(p, std::fabs(v));
    return p;
}

}  // namespace

TEST(FragmentoE2E, MatchesTheProgramOnWavMp4AndOffsetTs) {
    fixtures::TempFolder d;
    fixtures::AudioSpec a;
    // Rising sweeps: the first passes 200 + 30t Hz, so 800 Hz at 20 s. Since the pitch keeps
    // changing, a snippet cut at the wrong second does not correlate with the reference, as it
    // could with a steady tone.
    a.exprs = {"0.4*sin(2*PI*(200+15*t)*t)", "0.3*sin(2*PI*(300+7*t)*t)"};
    a.codec = "pcm_s16le";
    fixtures::make_audio(d / "a.wav", 36, a);
    a.codec = "aac";
    fixtures::make_video(d / "v.mp4", 36, "25", 64, 48, a);
    a.codec = "mp2";
    // The timestamps in this file start about 7 s late, while the snippet's start is still counted
    // from the beginning of the recording, as ffmpeg's own seek does.
    fixtures::make_video(d / "v.ts", 36, "25", 64, 48, a, {"-output_ts_offset", "7"},
                         fixtures::VideoSpec{"mpeg2video", "yuv420p", "testsrc2", {}});
    for (const char* name : {"a.wav", "v.mp4", "v.ts"}) {
        const fs::path p = d / name;
        auto ref = ffmpeg_stretch(p, 20.0, 12.0);
        // Twelve seconds are 264600 samples. A failed or much shortened reference stops the test
        // here, before the correlation is computed from too little sound.
        ASSERT_GT(ref.size(), 200000u) << name;
        for (bool av : {true, false}) {
            engine::force_program_route(!av);
            auto [x, sr] = audio::fragmento(p.string(), 20.0, 12.0);
            // The switch outlives the call, so it goes back before anything else reads a snippet.
            engine::force_program_route(false);
            EXPECT_EQ(sr, 22050);
            if (av) {
                EXPECT_EQ(x.size(), 264600u) << name;
            }
            auto [lag, c] = best_lag(ref, x, 120);
            // 40 samples at 22050 Hz are about 1.8 ms.
            EXPECT_LE(std::abs(lag), 40) << name << (av ? " av" : " cli");
            EXPECT_GT(c, 0.95) << name << (av ? " av" : " cli");
        }
        // From the very start (no seek) the first samples are the file's first ones too.
        auto ref0 = ffmpeg_stretch(p, 0.5, 12.0);
        auto [x0, sr0] = audio::fragmento_av(p.string(), 0.5, 12.0);
        auto [lag0, c0] = best_lag(ref0, x0, 120);
        EXPECT_LE(std::abs(lag0), 40) << name;
        EXPECT_GT(c0, 0.95) << name;
    }
    // Past the end: short, then empty; no audio: an error on the library route.
    auto [tail, s1] = audio::fragmento_av((d / "a.wav").string(), 31.0, 12.0);
    // The file lasts 36 s, so 5 s remain after 31; the tolerance of 2000 samples is about 90 ms.
    EXPECT_NEAR(static_cast<double>(tail.size()), 5.0 * 22050, 2000);
    EXPECT_TRUE(audio::fragmento_av((d / "a.wav").string(), 60.0, 12.0).first.empty());
    fixtures::make_video(d / "mudo.mp4", 2, "25", 64, 48, std::nullopt);
    EXPECT_THROW(audio::fragmento_av((d / "mudo.mp4").string(), 0, 1), std::exception);
    // This file was never created, so the program route has to throw too, not return an empty
    // snippet.
    EXPECT_THROW(audio::fragmento_cli((d / "nada.mp4").string(), 0, 1), std::exception);
}

TEST(Mp3E2E, BothRoutesMonoAtTheSnippetRate128kPeakLimited) {
    fixtures::TempFolder d;
    std::map<std::string, float> picos;
    // 1.78 lies beyond full scale and is expected back at about 0.89; 0.5 is expected back at its
    // own level.
    for (float amp : {1.78f, 0.5f}) {
        std::vector<float> x(22050 * 12);
        for (size_t i = 0; i < x.size(); ++i) x[i] = amp * static_cast<float>(std::sin(2 * M_PI * 440 * i / 22050.0));
        for (bool av : {true, false}) {
            std::string mp3 = av ? songs::_mp3_bytes_av(x, 22050) : songs::_mp3_bytes_cli(x, 22050);
            const fs::path f = d / (std::string(av ? "av" : "cli") + std::to_string(amp) + ".mp3");
            // The temporary stream closes at the end of this statement, so ffprobe and ffmpeg
            // below read a complete file.
            std::ofstream(f, std::ios::binary) << mp3;
            auto info = base::loads(fixtures::ffprobe_json(f));
            const auto& st = info["streams"][0];
            EXPECT_EQ(st["codec_name"], "mp3");
            EXPECT_EQ(st["channels"], 1);
            // ffprobe writes the sample rate and bit rate as JSON strings but the channel count as
            // a number, hence the different comparisons.
            EXPECT_EQ(st["sample_rate"], "22050");
            const double kbps = std::stod(info["format"]["bit_rate"].get<std::string>()) / 1000;
            EXPECT_NEAR(kbps, 128, 6) << (av ? "av" : "cli");
            // No rate or channel options: the samples come out as the file holds them, and no
            // resampling shifts the peak.
            auto r = base::run_raw({fixtures::ffmpeg(), "-nostdin", "-v", "error", "-i", f.string(), "-f", "f32le", "-"});
            std::vector<float> y(r.out.size() / 4);
            std::memcpy(y.data(), r.out.data(), y.size() * 4);
            // LAME's decoded level sits a few per cent under the input: compare loosely here and
            // exactly as a ratio below.
            EXPECT_NEAR(peak(y), amp > 1 ? 0.89 : 0.5, 0.06) << (av ? "av" : "cli") << amp;
            picos[std::string(av ? "av" : "cli") + (amp > 1 ? "alto" : "bajo")] = peak(y);
        }
    }
    // Dividing loud by quiet cancels the encoder's level loss common to both, which allows a much
    // tighter tolerance than the peaks themselves.
    for (const char* r : {"av", "cli"})
        EXPECT_NEAR(picos[std::string(r) + "alto"] / picos[std::string(r) + "bajo"], 0.89 / 0.5, 0.01) << r;
    EXPECT_NEAR(picos["avalto"], picos["clialto"], 0.005);
}

TEST(EstabilidadE2E, MatchesNumpyReference) {
    const std::string py = "/usr/bin/python3";
    if (!fs::exists(py)) GTEST_SKIP() << "no python3";
    fixtures::TempFolder d;
    std::vector<std::vector<float>> sig(3, std::vector<float>(22050 * 12));
    // A fixed seed and wrapping 32-bit arithmetic give the same noise on every run.
    uint32_t seed = 7;
    for (size_t i = 0; i < sig[0].size(); ++i) {
        const double t = i / 22050.0;
        sig[0][i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 fall in [0, 1), so the noise lies in [-0.5, 0.5).
        sig[1][i] = static_cast<float>((seed >> 8) / double(1 << 24) - 0.5);
        // A rising sweep that sounds for 0.3 s of every 0.5 s, so the score also meets onsets and
        // silent frames.
        sig[2][i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (300 + 40 * t) * t) * (std::fmod(t, 0.5) < 0.3));
    }
    // The reference score is the mean cosine similarity between the magnitude spectra of
    // neighbouring frames, using only bins between 80 and 4000 Hz. For 12 s the padded signal has
    // 269208 samples, which gives (269208 - 2048) // 512 + 1 = 522 frames. The 1e-9 makes a pair
    // with a silent frame score 0.
    const char* script = R"(
import sys, numpy as np
x = np.fromfile(sys.argv[1], dtype='<f4'); sr = 22050; n = 2048; hop = 512
w = np.sqrt(0.5 - 0.5*np.cos(2*np.pi*np.arange(n)/n)).astype(np.float32)
xp = np.concatenate([np.zeros(n, np.float32), x, np.zeros(n + hop, np.float32)])
T = (len(xp) - n)//hop + 1
M = np.abs(np.array([np.fft.rfft(xp[t*hop:t*hop+n]*w) for t in range(T)]))
f = np.arange(n//2 + 1)*sr/n; k = (f > 80) & (f < 4000)
A = M[:, k]; a = A[:-1]; b = A[1:]
s = (a*b).sum(1)/(np.linalg.norm(a, axis=1)*np.linalg.norm(b, axis=1) + 1e-9)
print(repr(float(s.mean())), T)
)";
    std::ofstream(d / "s.py") << script;
    for (size_t k = 0; k < sig.size(); ++k) {
        const fs::path f = d / ("x" + std::to_string(k) + ".f32");
        std::ofstream(f, std::ios::binary).write(reinterpret_cast<const char*>(sig[k].data()), sig[k].size() * 4);
        auto r = base::run({py, (d / "s.py").string(), f.string()});
        ASSERT_TRUE(r.ok()) << r.err;
        // stod stops at the space after the score; the frame count that follows is checked
        // separately below.
        const double want = std::stod(r.out);
        EXPECT_NEAR(songs::_estabilidad(sig[k], 22050), want, 1e-5) << k;
        EXPECT_NE(r.out.find(" 522"), std::string::npos);
        if (k == 0) {
            // Even a steady tone stays under 1: the first and last frames hold only padding, so 2
            // of the 521 pairs score 0, and 519 / 521 is about 0.996.
            EXPECT_NEAR(want, 0.996, 0.002);
        }
    }
    // Silence must score exactly 0, and so must a signal one sample short of three seconds.
    EXPECT_EQ(songs::_estabilidad(std::vector<float>(22050 * 12, 0.0f), 22050), 0.0);
    EXPECT_EQ(songs::_estabilidad(std::vector<float>(22050 * 3 - 1, 0.3f), 22050), 0.0);
}
