// The synthetic material: generator, scene, room, WAV writer, fingerprint and step lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>

#include "autoprueba/autoprueba.h"
#include "autoprueba/senales.h"
#include "autoprueba/video.h"

namespace fs = std::filesystem;
using namespace autoprueba;

namespace {

fs::path tmpdir(const std::string& name) {
    fs::path p = fs::temp_directory_path() / ("bv_autoprueba_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// One uniform draw is followed by two normal ones, so the two kinds must share a repeatable state
// even when interleaved, not only when used alone.
TEST(Generador, SameSeedSameDrawsAndStandardNormal) {
    Rng a(3), b(3), c(5);
    std::vector<double> va, vb, vc;
    for (int i = 0; i < 1000; ++i) {
        va.push_back(i % 3 ? a.normal() : a.uniform(-2, 7));
        vb.push_back(i % 3 ? b.normal() : b.uniform(-2, 7));
        vc.push_back(i % 3 ? c.normal() : c.uniform(-2, 7));
    }
    EXPECT_EQ(va, vb);
    EXPECT_NE(va, vc);
    Rng r(11);
    const auto n = r.normals(200000);
    const double mean = std::accumulate(n.begin(), n.end(), 0.0) / n.size();
    double var = 0;
    for (double v : n) var += (v - mean) * (v - mean);
    var /= n.size();
    // With 200000 draws the standard error of the mean is about 0.0022 and that of the variance
    // about 0.0032, so 0.01 leaves room for chance. The fixed seed makes the outcome the same on
    // every run.
    EXPECT_NEAR(mean, 0.0, 0.01);
    EXPECT_NEAR(var, 1.0, 0.01);
    for (int i = 0; i < 10000; ++i) {
        // The lower bound may occur, the upper one may not.
        const double u = r.uniform(100, 240);
        ASSERT_GE(u, 100);
        ASSERT_LT(u, 240);
    }
}

TEST(Escena, LengthPeakSilentTailAndRepeatable) {
    Rng a(3), b(3);
    const auto s = _scene(a);
    ASSERT_EQ(s.size(), static_cast<size_t>(TOTAL * FS));
    float peak = 0;
    for (float v : s) peak = std::max(peak, std::fabs(v));
    // The scene is scaled to a fixed peak, which leaves headroom below full scale.
    EXPECT_NEAR(peak, 0.7f, 1e-6);
    // No syllable starts at or after 329 s and none lasts over 0.3 s.
    for (size_t i = s.size() - static_cast<size_t>(0.7 * FS); i < s.size(); ++i) ASSERT_EQ(s[i], 0.0f) << i;
    // The second generator is untouched until here, so equality shows that the scene depends on
    // nothing but the seed.
    EXPECT_EQ(s, _scene(b));
    // Speech-like: sound and pauses both present.
    size_t quiet = 0;
    // Counts samples that are exactly zero; the pauses must make up between 5% and 50% of the
    // scene.
    for (float v : s) quiet += v == 0.0f;
    EXPECT_GT(quiet, s.size() / 20);
    EXPECT_LT(quiet, s.size() / 2);
}

TEST(Sala, ImpulseGivesTheRoomResponse) {
    // An impulse through a room without noise or delay is the room's response itself.
    for (double drr : {10.0, 0.0, -4.0}) {
        std::vector<float> x(30000, 0.0f);
        // Half scale keeps the direct sound below the 0.98 clipping limit; the sums below divide
        // by 0.5 to undo it.
        x[0] = 0.5f;
        Rng r(1);
        const auto y = _room(x, r, 0, 0.0, drr);
        ASSERT_EQ(y.size(), x.size());
        EXPECT_NEAR(y[0], 0.5f, 1e-6);
        // The first 144 samples, 3 ms at 48 kHz, hold nothing but the direct sound.
        for (int j = 1; j < 144; ++j) ASSERT_NEAR(y[j], 0.0f, 1e-6) << j;
        double e = 0;
        for (size_t j = 1; j < 19200; ++j) e += (y[j] / 0.5) * (y[j] / 0.5);
        // The ratio is direct to reverberant energy in decibels, so 10 gives a tail energy of 0.1,
        // 0 gives 1 and -4 gives about 2.51. The allowed deviation is 0.1% of each value, not a
        // fixed amount.
        EXPECT_NEAR(e, std::pow(10.0, -drr / 10), 1e-3 * std::pow(10.0, -drr / 10)) << drr;
        for (size_t j = 19200; j < y.size(); ++j) ASSERT_NEAR(y[j], 0.0f, 1e-6);
    }
}

TEST(Sala, EqualsDirectConvolutionDelayAndClip) {
    // Sizes where len(x) + len(ir) is and is not a power of two.
    for (size_t n : {size_t(2000), size_t(32768 - 19200)}) {
        Rng gx(7);
        std::vector<float> x(n);
        for (auto& v : x) v = static_cast<float>(0.05 * gx.normal());
        // Both generators share a seed. The rebuilt response matches only while the room draws its
        // 19200 normals first, so a change in the order of draws breaks this test.
        Rng r1(9), r2(9);
        const auto y = _room(x, r1, 0, 0.0, 3.0);
        // The same response, rebuilt from the same draws, convolved sample by sample.
        std::vector<double> ir = r2.normals(19200);
        for (size_t j = 0; j < ir.size(); ++j) ir[j] *= std::exp(-static_cast<double>(j) / (0.08 * FS));
        // Cleared before the energy is summed, so the scaling counts only the part of the tail
        // that remains.
        for (size_t j = 0; j < 144; ++j) ir[j] = 0;
        double e = 0;
        for (double v : ir) e += v * v;
        for (auto& v : ir) v *= std::sqrt(std::pow(10.0, -0.3) / e);
        // Set after the scaling: the direct sound keeps a gain of one and stays out of the tail's
        // energy. For 3 dB the tail then holds about 0.501.
        ir[0] = 1.0;
        // Direct convolution costs up to 19200 products per sample, so only every 97th is checked,
        // about 140 for the larger size.
        for (size_t i = 0; i < n; i += 97) {
            double s = 0;
            for (size_t l = 0; l <= i && l < ir.size(); ++l) s += ir[l] * x[i - l];
            ASSERT_NEAR(y[i], std::clamp(s, -0.98, 0.98), 1e-5) << n << " " << i;
        }
    }
    // Delay: the first samples hold only the noise; loud input is clipped to 0.98.
    std::vector<float> loud(5000, 0.9f);
    Rng r(2);
    const auto d = _room(loud, r, 15, 0.0, 0.0);
    // A delay of 15 ms is 720 samples at 48 kHz. With the noise at zero those samples must be
    // exactly silent.
    for (int j = 0; j < 720; ++j) ASSERT_EQ(d[j], 0.0f);
    for (float v : d) ASSERT_LE(std::fabs(v), 0.98f);
    // Shows that the limit is actually reached, which the bound above would not reveal if the
    // output were merely quiet.
    EXPECT_FLOAT_EQ(*std::max_element(d.begin(), d.end()), 0.98f);
}

TEST(Wav, HeaderAndSampleTable) {
    const fs::path dir = tmpdir("wav");
    const std::vector<float> x{1.0f, -1.0f, -2.0f, 0.5f, 2.0f, -0.5f, 0.0f};
    // Input is limited to ±1, multiplied by 32767 and cut towards zero: 0.5 gives 16383.5 and is
    // stored as 16383. The lowest value is therefore -32767, not -32768.
    const std::vector<int16_t> want{32767, -32767, -32767, 16383, 32767, -16383, 0};
    for (int ch : {1, 2}) {
        const fs::path p = dir / ("t" + std::to_string(ch) + ".wav");
        _write_wav(p.string(), x, ch);
        const std::string b = slurp(p);
        ASSERT_EQ(b.size(), 44 + x.size() * 2 * ch);
        // Copying the bytes avoids a misaligned read. WAV fields are little-endian, so these
        // helpers expect a host of the same order.
        auto u32 = [&](size_t o) { uint32_t v; std::memcpy(&v, b.data() + o, 4); return v; };
        auto u16 = [&](size_t o) { uint16_t v; std::memcpy(&v, b.data() + o, 2); return v; };
        EXPECT_EQ(b.substr(0, 4), "RIFF");
        // The RIFF size leaves out the first eight bytes, hence 36 and not 44 plus the data.
        EXPECT_EQ(u32(4), 36 + x.size() * 2 * ch);
        EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32(16), 16u);
        EXPECT_EQ(u16(20), 1);
        EXPECT_EQ(u16(22), ch);
        EXPECT_EQ(u32(24), 48000u);
        EXPECT_EQ(u32(28), 48000u * ch * 2);
        EXPECT_EQ(u16(32), ch * 2);
        EXPECT_EQ(u16(34), 16);
        EXPECT_EQ(b.substr(36, 4), "data");
        EXPECT_EQ(u32(40), x.size() * 2 * ch);
        // Every channel carries the same sample, interleaved. For stereo, sample 3 of the second
        // channel sits at byte 44 + (3 * 2 + 1) * 2 = 58.
        for (size_t i = 0; i < x.size(); ++i)
            for (int c = 0; c < ch; ++c)
                EXPECT_EQ(static_cast<int16_t>(u16(44 + (i * ch + c) * 2)), want[i]) << i;
    }
    EXPECT_THROW(_write_wav((dir / "no/existe.wav").string(), x), std::runtime_error);
    fs::remove_all(dir);
}

TEST(Huella, KnownDigests) {
    const fs::path dir = tmpdir("sha");
    std::ofstream(dir / "vacio").close();
    // The unnamed stream is destroyed at the end of the statement, so the text is on disk before
    // it is hashed.
    std::ofstream(dir / "abc") << "abc";
    EXPECT_EQ(_sha((dir / "vacio").string()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(_sha((dir / "abc").string()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Larger than one read block.
    std::string big(1048576 * 2 + 5, 'x');
    std::ofstream(dir / "big", std::ios::binary) << big;
    // Only the length and a difference from another file are checked, so this covers reading
    // across blocks without pinning the digest itself.
    EXPECT_EQ(_sha((dir / "big").string()).size(), 64u);
    EXPECT_NE(_sha((dir / "big").string()), _sha((dir / "abc").string()));
    EXPECT_THROW(_sha((dir / "falta").string()), std::runtime_error);
    fs::remove_all(dir);
}

TEST(Consola, StepLines) {
    // The status takes six columns, so titles line up under both "OK" and "FALLO". An empty detail
    // adds no trailing blanks.
    EXPECT_EQ(linea_paso("Leer archivos", true, "duración 330.13 s"), "OK    Leer archivos  duración 330.13 s");
    EXPECT_EQ(linea_paso("Crear copia corregida", false, ""), "FALLO Crear copia corregida");
    base::json r = {{"pasos", base::json::array()}};
    testing::internal::CaptureStdout();
    // The flag is returned unchanged, so a caller can record a step and act on its result in one
    // expression.
    EXPECT_FALSE(paso(r, "X", false));
    EXPECT_TRUE(paso(r, "Y", true, "d"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "FALLO X\nOK    Y  d\n");
    // An empty detail is still stored as an empty text, so each entry has the same three keys in
    // the same order.
    EXPECT_EQ(base::dumps(r["pasos"]), R"([{"paso": "X", "ok": false, "detalle": ""}, {"paso": "Y", "ok": true, "detalle": "d"}])");
}

TEST(ClipPrograma, ArgumentList) {
    // The test picture has no end of its own, so -shortest makes the sound decide the length. The
    // codec options must precede the output path to apply to it.
    EXPECT_EQ(video_cli_args("/usr/bin/ffmpeg", "/x/A001.MP4", "/x/A001.MP4.wav", 25, "aac"),
              (std::vector<std::string>{"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc=size=96x64:rate=25", "-i", "/x/A001.MP4.wav", "-shortest",
                                        "-c:v", "mpeg4", "-c:a", "aac", "/x/A001.MP4"}));
    EXPECT_EQ(video_cli_args("f", "B.MOV", "B.MOV.wav", 50, "pcm_s16le")[14], "pcm_s16le");
    EXPECT_EQ(video_cli_args("f", "B.MOV", "B.MOV.wav", 50, "pcm_s16le")[7], "testsrc=size=96x64:rate=50");
}
