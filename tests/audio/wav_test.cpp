// 24-bit WAV writer and reader, and the free output names of audio results.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/wav.h"
#include "base/errors.h"
#include "helpers.h"

using namespace audio;
using audio_test::Tmp;
using audio_test::u32_at;

namespace {

// The casts to uint8_t matter: where char is signed, 0x80 would otherwise be widened as a negative
// number and print as FFFFFF80. off + 2 must lie inside the string.
std::string hex3(const std::string& b, size_t off) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X %02X %02X", static_cast<uint8_t>(b[off]), static_cast<uint8_t>(b[off + 1]),
                  static_cast<uint8_t>(b[off + 2]));
    return buf;
}

}  // namespace

// The scale is 8388607 on both sides, so -8388608 is not produced. Values beyond full scale are
// clipped, but NaN and the infinities become 0. Ties go to the even integer: 0.5 scales to
// 4194303.5 and gives 4194304, and 2.5 steps give 2.
TEST(Wav, SampleConversionTable) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float x;
        int32_t v;
    } cases[] = {
        {1.0f, 8388607},   {-1.0f, -8388607}, {0.5f, 4194304},  {-0.5f, -4194304}, {2.0f, 8388607},
        {-3.0f, -8388607}, {0.0f, 0},         {nan, 0},         {inf, 0},          {-inf, 0},
        {1.5f / 8388607.0f, 2}, {2.5f / 8388607.0f, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(muestra24(c.x), c.v) << c.x;
}

TEST(Wav, HeaderSizesAndBytesFollowTheLayout) {
    Tmp t;
    const std::string dst = t / "r.wav";
    WavNuevo w(dst, 48000, 2);
    EXPECT_TRUE(std::filesystem::exists(dst + ".parcial"));
    EXPECT_FALSE(std::filesystem::exists(dst));
    // Three stereo frames of 3-byte samples make 18 data bytes.
    w.escribir(Samples::interleaved({1.0f, -1.0f, 0.5f, 2.0f, 0.0f, std::numeric_limits<float>::quiet_NaN()}, 2));
    // After a block the partial file is a complete WAV.
    std::string mid = audio_test::leer_bytes(dst + ".parcial");
    ASSERT_EQ(mid.size(), 62u);
    // The RIFF size leaves out its own 8-byte preamble: 62 - 8 = 54.
    EXPECT_EQ(u32_at(mid, 4), 54u);
    EXPECT_EQ(u32_at(mid, 40), 18u);
    w.terminar();
    EXPECT_FALSE(std::filesystem::exists(dst + ".parcial"));
    std::string b = audio_test::leer_bytes(dst);
    ASSERT_EQ(b.size(), 44u + 18u);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 16u);
    // The shift binds tighter than the bitwise or, so this joins the low and high bytes into the
    // format tag; 1 is integer PCM.
    EXPECT_EQ(static_cast<uint8_t>(b[20]) | static_cast<uint8_t>(b[21]) << 8, 1);
    EXPECT_EQ(static_cast<uint8_t>(b[22]), 2);
    EXPECT_EQ(u32_at(b, 24), 48000u);
    EXPECT_EQ(u32_at(b, 28), 48000u * 6u);
    // One frame is 2 channels of 3 bytes, which also gives the byte rate checked above, 48000 * 6.
    EXPECT_EQ(static_cast<uint8_t>(b[32]), 6);
    EXPECT_EQ(static_cast<uint8_t>(b[34]), 24);
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(hex3(b, 44), "FF FF 7F");
    // -8388607 is 0x800001 in 24-bit two's complement, stored low byte first.
    EXPECT_EQ(hex3(b, 47), "01 00 80");
    EXPECT_EQ(hex3(b, 50), "00 00 40");
    EXPECT_EQ(hex3(b, 53), "FF FF 7F");
    // Offset 59 is 44 + 5 * 3, the sixth sample, where the NaN went in.
    EXPECT_EQ(hex3(b, 59), "00 00 00");
}

TEST(Wav, EmptyWriterLeavesHeaderOnlyAndReplacesDestination) {
    Tmp t;
    const std::string dst = t / "r.wav";
    // An old file under the final name must not stop the writer; terminar puts the new one in its
    // place.
    audio_test::escribir_bytes(dst, "old");
    WavNuevo w(dst, 44100, 1);
    w.terminar();
    std::string b = audio_test::leer_bytes(dst);
    ASSERT_EQ(b.size(), 44u);
    // With no data the RIFF size is the 44-byte header less 8.
    EXPECT_EQ(u32_at(b, 4), 36u);
    EXPECT_EQ(u32_at(b, 40), 0u);
    EXPECT_EQ(leer_wav24(dst, 1).size(), 0u);
}

TEST(Wav, AbortRemovesPartialFileAndIsHarmlessTwice) {
    Tmp t;
    const std::string dst = t / "r.wav";
    {
        // The inner scope ends with the writer's destructor, which therefore also runs on a writer
        // aborted twice.
        WavNuevo w(dst, 48000, 2);
        w.escribir(Samples::zeros(10, 2));
        w.escribir(Samples::zeros(10, 2));
        w.abortar();
        w.abortar();
        EXPECT_FALSE(std::filesystem::exists(dst + ".parcial"));
    }
    {
        // A writer dropped without terminar cleans up too.
        WavNuevo w(dst, 48000, 2);
        w.escribir(Samples::zeros(10, 2));
    }
    // The destructor has run by now, so neither the partial file nor a finished result may remain.
    EXPECT_FALSE(std::filesystem::exists(dst + ".parcial"));
    EXPECT_FALSE(std::filesystem::exists(dst));
}

TEST(Wav, BlockOfWrongChannelCountFails) {
    Tmp t;
    WavNuevo w(t / "r.wav", 48000, 2);
    EXPECT_THROW(w.escribir(Samples::zeros(4, 3)), std::invalid_argument);
    // Two values would fill one stereo frame, yet a mono block is refused: the channel count
    // decides, not the number of values.
    EXPECT_THROW(w.escribir(Samples::mono({0.0f, 0.0f})), std::invalid_argument);
    // A refused block must leave the byte count as it was.
    EXPECT_EQ(w.data_bytes(), 0u);
    WavNuevo m(t / "m.wav", 48000, 1);
    m.escribir(Samples::mono({0.0f, 0.5f}));
    EXPECT_EQ(m.data_bytes(), 6u);
}

TEST(Wav, SizeLimitIsCheckedFromTheKnownLength) {
    // 8 channels at 48000 Hz: about 62 minutes fit.
    const uint64_t fit = MAX_DATOS_WAV / 24;
    EXPECT_NO_THROW(comprobar_wav24(fit, 8));
    EXPECT_THROW(comprobar_wav24(fit + 1, 8), base::InvalidInput);
    // Stereo takes 288000 bytes a second: 248 minutes need 4285440000 bytes and fit, while 249
    // need 4302720000 and do not.
    EXPECT_NO_THROW(comprobar_wav24(static_cast<uint64_t>(248) * 60 * 48000, 2));
    EXPECT_THROW(comprobar_wav24(static_cast<uint64_t>(249) * 60 * 48000, 2), base::InvalidInput);
    Tmp t;
    const std::string dst = t / "big.wav";
    EXPECT_THROW(WavNuevo(dst, 48000, 8, fit + 1), base::InvalidInput);
    // The check comes before any file is made.
    EXPECT_FALSE(std::filesystem::exists(dst + ".parcial"));
    try {
        // Three hours are 518400000 frames of 24 bytes, 12441600000 in all, shown as 12.4 GB in
        // decimal units.
        comprobar_wav24(3ull * 3600 * 48000, 8);
        FAIL();
    } catch (const base::InvalidInput& e) {
        EXPECT_STREQ(e.what(), "el resultado no cabe en un archivo WAV (12.4 GB de muestras, el límite es 4.3 GB)");
    }
}

TEST(Wav, ReaderGivesBackWhatWasWritten) {
    Tmp t;
    const std::string dst = t / "r.wav";
    std::vector<float> x = audio_test::ruido(3 * 1000, 0.4f, 7);
    x[0] = 1.0f;
    x[1] = -1.0f;
    WavNuevo w(dst, 32000, 3);
    w.escribir(x.data(), 400);
    // The pointer moves by floats: 400 frames of 3 channels are 1200 values.
    w.escribir(x.data() + 1200, 600);
    w.terminar();
    LectorWav24 r = leer_wav24(dst, 3);
    EXPECT_EQ(r.shape(), (std::pair<size_t, int>{1000, 3}));
    EXPECT_EQ(r.offset(), 44u);
    Samples all = r[all_rows()];
    ASSERT_EQ(all.data.size(), x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        // Dividing by the writer's own scale factor makes 1.0 and -1.0 survive the round trip
        // exactly.
        float expect = static_cast<float>(muestra24(x[i])) / 8388607.0f;
        ASSERT_EQ(all.data[i], expect) << i;
    }
    EXPECT_EQ(all.data[0], 1.0f);
    EXPECT_EQ(all.data[1], -1.0f);
    EXPECT_EQ(r[rows(0, 0)].frames, 0u);
    EXPECT_EQ(r[rows(0, 0)].channels, 3);
    // Samples are interleaved by 3, so channel 0 of the first two rows is at positions 0 and 3.
    EXPECT_EQ(r(rows(0, 2), 0), (std::vector<float>{all.data[0], all.data[3]}));
    EXPECT_EQ((r[Slice{-1, {}}].data), std::vector<float>(all.data.end() - 3, all.data.end()));
}

TEST(Wav, ReaderDecodesNegativeFullScaleAndRefusesOtherFiles) {
    Tmp t;
    const std::string dst = t / "r.wav";
    WavNuevo w(dst, 48000, 1);
    w.escribir(Samples::mono({0.0f, 0.0f}));
    w.terminar();
    std::string b = audio_test::leer_bytes(dst);
    // Overwrites the first sample, right after the 44-byte header, with the lowest 24-bit value.
    // The reader does not clamp it, so it decodes to slightly below -1.
    b[44] = 0x00;
    b[45] = 0x00;
    b[46] = static_cast<char>(0x80);  // -8388608, never written by the writer
    audio_test::escribir_bytes(dst, b);
    EXPECT_EQ(leer_wav24(dst, 1)(rows(0, 1), 0)[0], -8388608.0f / 8388607.0f);

    audio_test::escribir_bytes(t / "x.wav", "RIFF\x04\0\0\0JUNK");
    EXPECT_THROW(leer_wav24(t / "x.wav", 1), std::runtime_error);
    // A float WAV (format 3) is not integer PCM.
    std::string f = b;
    // Byte 20 is the low byte of the format tag; the rest of the header stays valid, so only the
    // tag can cause the refusal.
    f[20] = 3;
    audio_test::escribir_bytes(t / "f.wav", f);
    EXPECT_THROW(leer_wav24(t / "f.wav", 1), std::runtime_error);
    // Shorter than its header says.
    audio_test::escribir_bytes(t / "s.wav", b.substr(0, 47));
    EXPECT_THROW(leer_wav24(t / "s.wav", 1), std::runtime_error);
    EXPECT_THROW(leer_wav24(t / "missing.wav", 1), std::exception);
}

TEST(Wav, FreeOutputNames) {
    Tmp t;
    const std::string d = t.path().string();
    struct Case {
        // Only the part after the last dot is dropped. Leading dots belong to the name, so .oculto
        // and ..a stay whole, and a final dot alone is removed.
        std::string src, stem;
    } stems[] = {{"/x/Boda.MOV", "Boda"}, {"/x/a.b.wav", "a.b"}, {"/x/Boda", "Boda"}, {"/x/.oculto", ".oculto"},
                 {"/x/..a", "..a"},       {"/x/a.", "a"},        {"/x/año nuevo.mp4", "año nuevo"}};
    for (const auto& c : stems)
        EXPECT_EQ(nombre_nuevo(d, c.src, "voces Brisvane", {}), d + "/" + c.stem + " - voces Brisvane.wav") << c.src;

    // The steps from here build on one another: what exists in the folder decides the next number,
    // which starts at 2.
    audio_test::escribir_bytes(d + "/Boda - voces Brisvane.wav", "");
    EXPECT_EQ(nombre_nuevo(d, "/x/Boda.MOV", "voces Brisvane", {}), d + "/Boda - voces Brisvane 2.wav");
    // A directory takes the name just as a file does.
    std::filesystem::create_directory(d + "/Boda - voces Brisvane 2.wav");
    EXPECT_EQ(nombre_nuevo(d, "/x/Boda.MOV", "voces Brisvane", {}), d + "/Boda - voces Brisvane 3.wav");
    // A job source under the candidate name is never replaced.
    EXPECT_EQ(nombre_nuevo(d, "/x/Boda.MOV", "voces Brisvane", {d + "/Boda - voces Brisvane 3.wav"}),
              d + "/Boda - voces Brisvane 4.wav");
    // The function only proposes a name and creates nothing, so the same call can return it again
    // until someone writes the file.
    EXPECT_FALSE(std::filesystem::exists(d + "/Boda - voces Brisvane 4.wav"));
}
