// Decoding through FFmpeg's libraries and through the ffmpeg program, on fixtures made by the
// program: rates, channel counts, missing audio, empty audio, damaged packets, cancel.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "audio/cancel.h"
#include "audio/decode.h"
#include "audio/raw.h"
#include "base/errors.h"
#include "base/threads.h"
#include "fixtures.h"
#include "helpers.h"

using namespace audio;
using audio_test::ffmpeg;
using audio_test::Tmp;

namespace {

std::string lavfi_sine(double f, double d, int sr) {
    return "sine=f=" + std::to_string(static_cast<int>(f)) + ":d=" + std::to_string(d) + ":r=" + std::to_string(sr);
}

// Stereo 48 kHz 16-bit WAV: 440 Hz left, 660 Hz right, `d` seconds.
std::string estereo(const Tmp& t, double d = 2.0) {
    const std::string p = t / "estereo.wav";
    ffmpeg({"-f", "lavfi", "-i", lavfi_sine(440, d, 48000), "-f", "lavfi", "-i", lavfi_sine(660, d, 48000),
            "-filter_complex", "join=inputs=2:channel_layout=stereo", "-c:a", "pcm_s16le", p});
    return p;
}

std::string mono(const Tmp& t) {
    const std::string p = t / "mono.wav";
    ffmpeg({"-f", "lavfi", "-i", lavfi_sine(1000, 1.0, 44100), "-c:a", "pcm_s16le", p});
    return p;
}

std::string diez_canales(const Tmp& t) {
    const std::string p = t / "diez.wav";
    std::vector<std::string> a;
    for (int i = 0; i < 10; ++i) {
        a.push_back("-f");
        a.push_back("lavfi");
        a.push_back("-i");
        a.push_back(lavfi_sine(200 + 50 * i, 1.0, 48000));
    }
    a.insert(a.end(), {"-filter_complex", "join=inputs=10:channel_layout=FL+FR+FC+LFE+BL+BR+FLC+FRC+SL+SR", "-c:a",
                       "pcm_s16le", p});
    ffmpeg(a);
    return p;
}

std::string sin_audio(const Tmp& t) {
    const std::string p = t / "video.mkv";
    ffmpeg({"-f", "lavfi", "-i", "testsrc=d=1:s=64x48", "-c:v", "mjpeg", p});
    return p;
}

std::string vacio(const Tmp& t) {
    const std::string p = t / "vacio.wav";
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-t", "0", "-c:a", "pcm_s16le", p});
    return p;
}

size_t tam(const std::string& p) {
    std::error_code ec;
    auto s = std::filesystem::file_size(p, ec);
    return ec ? 0 : static_cast<size_t>(s);
}

// Both routes: false = FFmpeg's libraries, true = the ffmpeg program.
class DecodificarE2E : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { engine::force_program_route(GetParam()); }
    void TearDown() override { engine::force_program_route(false); }
    bool cli() const { return GetParam(); }
};

}  // namespace

TEST_P(DecodificarE2E, OwnRateAndChannelsByDefault) {
    Tmp t;
    const std::string raw = t / "x.f32";
    Decodificado d = decodificar(estereo(t), raw);
    EXPECT_EQ(d, (Decodificado{48000, 2, 96000}));
    EXPECT_EQ(tam(raw), d.frames * 8);
    Raw X(raw, 2);
    std::vector<float> l = X(all_rows(), 0), r = X(all_rows(), 1);
    for (size_t i = 0; i < 1000; ++i) {
        ASSERT_NEAR(l[i], 0.125 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0), 2e-4) << i;
        ASSERT_NEAR(r[i], 0.125 * std::sin(2 * std::numbers::pi * 660 * i / 48000.0), 2e-4) << i;
    }
}

TEST_P(DecodificarE2E, GivenRateAndChannels) {
    Tmp t;
    const std::string raw = t / "x.f32";
    // Stereo to mono: FFmpeg's own downmix.
    Decodificado d = decodificar(estereo(t), raw, 0, 1);
    EXPECT_EQ(d.rate, 48000);
    EXPECT_EQ(d.canales, 1);
    EXPECT_EQ(d.frames, 96000u);
    EXPECT_EQ(tam(raw), d.frames * 4);
    // Mono to two equal channels at another rate.
    d = decodificar(mono(t), raw, 22050, 2);
    EXPECT_EQ(d.rate, 22050);
    EXPECT_EQ(d.canales, 2);
    EXPECT_NEAR(static_cast<double>(d.frames), 22050.0, 64.0);
    EXPECT_EQ(tam(raw) / 8, d.frames);
    Raw X(raw, 2);
    EXPECT_EQ(X(rows(100, 5000), 0), X(rows(100, 5000), 1));
}

TEST_P(DecodificarE2E, TenChannelsBecomeEight) {
    Tmp t;
    const std::string raw = t / "x.f32";
    Decodificado d = decodificar(diez_canales(t), raw);
    EXPECT_EQ(d.canales, 8);
    EXPECT_EQ(d.rate, 48000);
    EXPECT_EQ(d.frames, 48000u);
    EXPECT_EQ(tam(raw), d.frames * 32);
}

TEST_P(DecodificarE2E, NoAudioTrack) {
    Tmp t;
    const std::string raw = t / "x.f32";
    try {
        decodificar(sin_audio(t), raw);
        FAIL() << "no error";
    } catch (const base::InvalidInput& e) {
        EXPECT_STREQ(e.what(), "el archivo no tiene audio");
    }
    if (!cli()) {
        EXPECT_FALSE(std::filesystem::exists(raw));
    }
}

TEST_P(DecodificarE2E, MissingFile) {
    Tmp t;
    // Both routes say it in the program's words; the library's text goes to the log only.
    EXPECT_THROW(decodificar(t / "no.wav", t / "x.f32"), base::InvalidInput);
}

TEST_P(DecodificarE2E, NothingDecodedIsAnError) {
    Tmp t;
    try {
        decodificar(vacio(t), t / "x.f32");
        FAIL() << "no error";
    } catch (const base::InvalidInput& e) {
        EXPECT_EQ(std::string(e.what()).rfind("no se pudo leer el audio (", 0), 0u) << e.what();
    }
}

TEST_P(DecodificarE2E, SetCancelStopsTheDecode) {
    Tmp t;
    const std::string src = estereo(t, 30.0);
    base::Event ev;
    ev.set();
    EXPECT_THROW(decodificar(src, t / "x.f32", std::nullopt, std::nullopt, &ev), Cancelado);
    // The library route tests packet 0 before writing anything.
    if (!cli()) {
        EXPECT_EQ(tam(t / "x.f32"), 0u);
    }
    base::Event clear;
    EXPECT_EQ(decodificar(src, t / "x.f32", std::nullopt, std::nullopt, &clear).frames, 30u * 48000u);
}

TEST_P(DecodificarE2E, Mono22InMemoryLeavesNoFile) {
    Tmp t;
    auto [x, sr] = mono22(estereo(t), t / "tmp");
    EXPECT_EQ(sr, 22050);
    EXPECT_NEAR(static_cast<double>(x.size()), 44100.0, 64.0);
    EXPECT_FALSE(std::filesystem::exists(t / "tmp.m22"));
    EXPECT_THROW(mono22(sin_audio(t), t / "tmp"), base::InvalidInput);
    EXPECT_FALSE(std::filesystem::exists(t / "tmp.m22"));
    base::Event ev;
    ev.set();
    EXPECT_THROW(mono22(estereo(t, 20.0), t / "tmp", &ev), Cancelado);
    EXPECT_FALSE(std::filesystem::exists(t / "tmp.m22"));
}

TEST_P(DecodificarE2E, CompressedCameraSound) {
    Tmp t;
    const std::string src = t / "cam.mp4";
    ffmpeg({"-f", "lavfi", "-i", "testsrc=d=3:s=64x48:r=25", "-f", "lavfi", "-i", lavfi_sine(440, 3.0, 48000),
            "-c:v", "mjpeg", "-c:a", "aac", "-ac", "2", "-shortest", src});
    Decodificado d = decodificar(src, t / "x.f32");
    EXPECT_EQ(d.rate, 48000);
    EXPECT_EQ(d.canales, 2);
    EXPECT_NEAR(static_cast<double>(d.frames), 3.0 * 48000, 2048.0);
}

INSTANTIATE_TEST_SUITE_P(Rutas, DecodificarE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "programa" : "bibliotecas"; });

// Damaged packets on the library route: a run of up to 200 failures is skipped, 201 end the
// decode with what was decoded before them.
TEST(DecodificarDanadosE2E, RunsOfDamagedPackets) {
    engine::force_program_route(false);
    Tmp t;
    const std::string src = t / "x.aac";
    ffmpeg({"-f", "lavfi", "-i", lavfi_sine(440, 10.0, 48000), "-c:a", "aac", "-f", "adts", src});
    const std::string bytes = audio_test::leer_bytes(src);
    std::vector<std::pair<size_t, size_t>> frames;
    for (size_t i = 0; i + 7 <= bytes.size();) {
        const auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[i + k]); };
        ASSERT_EQ(b(0), 0xFF);
        const size_t len = (static_cast<size_t>(b(3) & 3) << 11) | (static_cast<size_t>(b(4)) << 3) | (b(5) >> 5);
        frames.emplace_back(i, len);
        i += len;
    }
    ASSERT_GT(frames.size(), 400u);
    auto danado = [&](size_t malos) {
        std::string c = bytes;
        for (size_t f = 10; f < 10 + malos; ++f) {
            const size_t hdr = (static_cast<uint8_t>(c[frames[f].first + 1]) & 1) ? 7 : 9;
            for (size_t j = frames[f].first + hdr; j < frames[f].first + frames[f].second; ++j) c[j] = 0;
        }
        const std::string p = t / ("d" + std::to_string(malos) + ".aac");
        audio_test::escribir_bytes(p, c);
        return decodificar(p, t / "x.f32").frames;
    };
    const size_t todos = frames.size() * 1024;
    const size_t con200 = danado(200), con201 = danado(201);
    EXPECT_GT(con200, todos - 202 * 1024);
    EXPECT_LT(con201, 12 * 1024u);
    EXPECT_GT(con201, 0u);
}

namespace {

// A room recording of `s` seconds as an ADTS AAC stream, with the byte offset of every frame.
struct Adts {
    std::string bytes;
    std::vector<size_t> frames;
};

Adts adts(const Tmp& t, double s) {
    const std::string src = t / "sala.aac";
    ffmpeg({"-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.1:r=48000:d=" + std::to_string(s), "-c:a", "aac", "-b:a", "96k",
            "-f", "adts", src});
    Adts a{audio_test::leer_bytes(src), {}};
    for (size_t i = 0; i + 7 <= a.bytes.size();) {
        const auto b = [&](size_t k) { return static_cast<uint8_t>(a.bytes[i + k]); };
        if (b(0) != 0xFF) break;
        a.frames.push_back(i);
        i += (static_cast<size_t>(b(3) & 3) << 11) | (static_cast<size_t>(b(4)) << 3) | (b(5) >> 5);
    }
    return a;
}

// Recordings of 30 s that stop being readable at 18 s, as a flat battery or a full card leaves
// them, and the whole one: (file, whether it ends early).
std::vector<std::pair<std::string, bool>> grabaciones_cortadas(const Tmp& t) {
    std::vector<std::pair<std::string, bool>> out;
    const Adts a = adts(t, 30.0);
    const size_t at = a.frames.at(18 * 48000 / 1024 + 1);
    audio_test::escribir_bytes(t / "entera.aac", a.bytes);
    out.emplace_back(t / "entera.aac", false);
    // Cut inside a frame's header: the reader fails there.
    audio_test::escribir_bytes(t / "cortada.aac", a.bytes.substr(0, at + 3));
    out.emplace_back(t / "cortada.aac", true);
    // One frame header whose length field is 0: the reader cannot go past it.
    std::string mala = a.bytes;
    mala[at + 3] = static_cast<char>(mala[at + 3] & 0xFC);
    mala[at + 4] = 0;
    mala[at + 5] = static_cast<char>(mala[at + 5] & 0x1F);
    audio_test::escribir_bytes(t / "cabecera mala.aac", mala);
    out.emplace_back(t / "cabecera mala.aac", true);
    // An MP3 whose header announces 30 s, cut after about 18.3 s of frames.
    const std::string mp3 = t / "entera.mp3";
    ffmpeg({"-f", "lavfi", "-i", "anoisesrc=c=pink:a=0.1:r=44100:d=30", "-c:a", "libmp3lame", "-b:a", "128k", mp3});
    const std::string m = audio_test::leer_bytes(mp3);
    audio_test::escribir_bytes(t / "cortada.mp3", m.substr(0, m.size() * 61 / 100));
    out.emplace_back(t / "cortada.mp3", true);
    return out;
}

}  // namespace

// A recording that stops being readable part-way keeps its sound up to there on both routes, says
// it ends early, and gives the same length on both; a whole one says nothing of the kind.
TEST(DecodificarCortadasE2E, KeepWhatWasReadOnBothRoutesAndSaySo) {
    Tmp t;
    for (const auto& [src, cortada] : grabaciones_cortadas(t)) {
        Decodificado por[2];
        for (bool cli : {false, true}) {
            engine::force_program_route(cli);
            const std::string raw = t / "x.f32";
            Decodificado d;
            ASSERT_NO_THROW(d = decodificar(src, raw, 22050, 1)) << src << (cli ? " programa" : " bibliotecas");
            EXPECT_EQ(tam(raw), d.frames * 4) << src;
            EXPECT_EQ(d.cortado, cortada) << src << (cli ? " programa" : " bibliotecas");
            const double s = static_cast<double>(d.frames) / 22050.0;
            if (cortada) {
                EXPECT_NEAR(s, 18.4, 0.5) << src;
                EXPECT_EQ(aviso_cortado(src, d), std::filesystem::path(src).filename().string() +
                                                     ": se ha leído hasta 0:18: el resto del archivo está dañado");
            } else {
                EXPECT_NEAR(s, 30.0, 0.1) << src;
            }
            por[cli] = d;
        }
        engine::force_program_route(false);
        EXPECT_EQ(por[0], por[1]) << src << ": " << por[0].frames << " against " << por[1].frames << " frames";
    }
}

TEST(DecodificarCortadasE2E, NoticeTimes) {
    struct Case {
        size_t frames;
        int rate;
        const char* hasta;
    } cases[] = {{0, 48000, "0:00"}, {48000 * 18 - 1, 48000, "0:17"}, {48000 * 18, 48000, "0:18"},
                 {22050 * 3599, 22050, "59:59"}, {22050 * 3600, 22050, "1:00:00"}, {44100 * 3723, 44100, "1:02:03"}};
    for (const Case& c : cases)
        EXPECT_EQ(aviso_cortado("/a/b/boda.m4a", Decodificado{c.rate, 1, c.frames, true}),
                  std::string("boda.m4a: se ha leído hasta ") + c.hasta + ": el resto del archivo está dañado");
}
