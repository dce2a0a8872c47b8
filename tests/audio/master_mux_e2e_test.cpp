// The mastered sound put back into the film, on both routes: the picture's packets and decoded
// frames equal the source's, exactly two streams with the right codec and rate, the sound as
// long as the WAV, lip sync kept for late sound and MPEG-TS, cancel and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "audio/cancel.h"
#include "audio/decode.h"
#include "audio/master_mux.h"
#include "base/json.h"
#include "base/threads.h"
#include "engine/av.h"
#include "engine/media.h"
#include "fixtures.h"
#include "helpers.h"

namespace {

using namespace audio;
using audio_test::ffmpeg;
using audio_test::programa;
using audio_test::salida;
namespace fs = std::filesystem;

// Restores the library route at the end of a scope.
struct Ruta {
    // The destructor sets the library route rather than the value found on entry, so a Ruta must
    // not be nested inside another one that asks for the program route.
    explicit Ruta(bool programa) { engine::force_program_route(programa); }
    ~Ruta() { engine::force_program_route(false); }
};

// A 3-s film: black picture with one white frame (frame 25, t = 1.0 s), H.264 with B-frames, and
// a sound whose click sits under that frame, the sound starting 0.48 s late.
void pelicula(const std::string& dst, const std::vector<std::string>& extra = {"-c:a", "aac"}) {
    // The two marks meet at 1.0 s: picture 25 at 25 pictures per second, and a click at 0.52 s
    // moved by the 0.48 s offset. The sound lasts 2.52 s, so it also ends with the picture at 3 s.
    // The backslashes keep the commas inside the filter expressions from being read as filter
    // separators.
    std::vector<std::string> a = {"-f", "lavfi", "-i", "color=c=black:s=64x48:r=25:d=3,drawbox=c=white:t=fill:enable='eq(n\\,25)'",
                                  "-itsoffset", "0.48", "-f", "lavfi", "-i",
                                  "aevalsrc='if(between(t\\,0.52\\,0.521)\\,0.9\\,0)':s=48000:d=2.52",
                                  "-c:v", "libx264", "-bf", "2", "-g", "25", "-pix_fmt", "yuv420p"};
    // ffmpeg applies output options to the next output named, so the extra ones have to go in
    // before dst.
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(dst);
    ffmpeg(a);
}

// A last line without a newline still counts, and a closing newline adds no empty entry:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lineas(const std::string& s) {
    std::vector<std::string> out;
    size_t p = 0;
    while (p < s.size()) {
        size_t e = s.find('\n', p);
        if (e == std::string::npos) e = s.size();
        out.push_back(s.substr(p, e - p));
        p = e + 1;
    }
    return out;
}

// With "-c copy" nothing is decoded: the hash covers the coded packets of the first video stream,
// so a picture encoded again would change it even if it looked the same.
std::string streamhash(const std::string& f) {
    return salida({programa("ffmpeg"), "-nostdin", "-v", "error", "-i", f, "-map", "0:v:0", "-c", "copy", "-f",
                   "streamhash", "-hash", "md5", "-"});
}

// Keeps just the text after the last comma, which is the hash. The timestamp columns are dropped
// on purpose, since another container may use a different time base or start while the pictures
// stay equal.
std::vector<std::string> framemd5(const std::string& f) {
    std::vector<std::string> hashes;
    for (const auto& l : lineas(salida({programa("ffmpeg"), "-nostdin", "-v", "error", "-i", f, "-map", "0:v:0",
                                        "-f", "framemd5", "-"})))
        if (!l.empty() && l[0] != '#') hashes.push_back(l.substr(l.rfind(',') + 1));
    return hashes;
}

// ffprobe writes sample_rate, bit_rate and duration as JSON strings but channels as a number,
// which is why the callers compare with "48000" and 2, and use std::stod on the rest.
base::json streams(const std::string& f) {
    return base::loads(salida({programa("ffprobe"), "-v", "error", "-show_entries",
                               "stream=codec_type,codec_name,sample_rate,channels,bit_rate,duration", "-of", "json",
                               f}))["streams"];
}

// Decoded times (seconds on the file's own clock) of the first bright picture and of the first
// loud sample.
std::pair<double, double> marcas(const std::string& f) {
    // Measuring needs the libraries even when the test runs on the program route, so the route in
    // force is noted here, switched for the measurement and put back before returning.
    const bool programa = !engine::have_av();
    engine::force_program_route(false);
    engine::AvInput in = engine::av_open(f);
    // Both indexes are used at once to open decoders, so the file must hold a picture and a sound.
    const int vi = engine::first_stream(in.get(), AVMEDIA_TYPE_VIDEO);
    const int ai = engine::first_stream(in.get(), AVMEDIA_TYPE_AUDIO);
    engine::AvCodecCtx vd = engine::open_decoder(in->streams[vi]);
    engine::AvCodecCtx ad = engine::open_decoder(in->streams[ai]);
    engine::AvPacket pkt = engine::make_packet();
    engine::AvFrame fr = engine::make_frame();
    double flash = -1, click = -1;
    // One packet may yield no frame or several, so this reads until the decoder has nothing ready.
    // The idx given tells which mark to look for, and a mark already found is not searched again.
    auto drain = [&](AVCodecContext* d, int idx) {
        while (avcodec_receive_frame(d, fr.get()) == 0) {
            const AVRational tb = in->streams[idx]->time_base;
            // Timestamps count ticks of the stream's own time base, so picture and sound become
            // comparable only once both are in seconds.
            const double t = fr->best_effort_timestamp * av_q2d(tb);
            if (idx == vi && flash < 0) {
                double sum = 0;
                // Averages the brightness plane, where black is near 16 and white near 235, so 128
                // splits them clearly. Rows are stepped by linesize because they may be padded
                // beyond the 64 visible pixels.
                for (int y = 0; y < fr->height; ++y)
                    for (int x = 0; x < fr->width; ++x) sum += fr->data[0][y * fr->linesize[0] + x];
                if (sum / (fr->width * fr->height) > 128) flash = t;
            }
            if (idx == ai && click < 0) {
                for (int i = 0; i < fr->nb_samples; ++i) {
                    // Only the first channel is examined. Planar float has it alone in data[0],
                    // while the packed integer formats interleave channels and need the step by
                    // nb_channels. 24-bit PCM is decoded to S32, hence the division by 2^31.
                    float v = 0;
                    if (fr->format == AV_SAMPLE_FMT_FLTP) v = reinterpret_cast<float*>(fr->data[0])[i];
                    else if (fr->format == AV_SAMPLE_FMT_S32) v = reinterpret_cast<int32_t*>(fr->data[0])[i * fr->ch_layout.nb_channels] / 2147483648.0f;
                    else if (fr->format == AV_SAMPLE_FMT_S16) v = reinterpret_cast<int16_t*>(fr->data[0])[i * fr->ch_layout.nb_channels] / 32768.0f;
                    // The added noise stays within 0.1 and the click is made at 0.9, so 0.3 cannot
                    // be reached by the noise alone.
                    if (std::fabs(v) > 0.3f) {
                        // The position inside the frame matters: an AAC frame of 1024 samples at
                        // 48 kHz lasts about 21 ms, half of the 40 ms the tests allow.
                        click = t + static_cast<double>(i) / fr->sample_rate;
                        break;
                    }
                }
            }
            av_frame_unref(fr.get());
        }
    };
    while (av_read_frame(in.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == vi) {
            // Draining after every send keeps room in the decoder, which may refuse new packets
            // while finished frames wait to be read.
            avcodec_send_packet(vd.get(), pkt.get());
            drain(vd.get(), vi);
        } else if (pkt->stream_index == ai) {
            avcodec_send_packet(ad.get(), pkt.get());
            drain(ad.get(), ai);
        }
        av_packet_unref(pkt.get());
    }
    // A null packet starts the flush. Pictures held back for B-frame reordering come out only now,
    // so without it the last ones would not be examined.
    avcodec_send_packet(vd.get(), nullptr);
    drain(vd.get(), vi);
    avcodec_send_packet(ad.get(), nullptr);
    drain(ad.get(), ai);
    engine::force_program_route(programa);
    return {flash, click};
}

// The film's sound as the mastering job has it: decoded, stereo 24-bit WAV, random noise added
// so the encoder spends its bit rate.
std::string sonido_de(const audio_test::Tmp& t, const std::string& film, const std::string& name) {
    // A WAV carries no start time, so the film's 0.48 s delay is lost here and juntar has to take
    // it from the film. The noise is 0.2 * (random - 0.5), that is from -0.1 to 0.1.
    const std::string wav = t / name;
    ffmpeg({"-i", film, "-map", "0:a:0", "-af", "aeval='val(0)+0.2*(random(0)-0.5)':c=same", "-ac", "2", "-c:a",
            "pcm_s24le", wav});
    return wav;
}

class JuntarE2E : public ::testing::TestWithParam<bool> {};

TEST_P(JuntarE2E, PictureCopiedTwoStreamsSoundAsLongAsTheWav) {
    Ruta ruta(GetParam());
    audio_test::Tmp t;
    struct Caso {
        std::string film;
        std::vector<std::string> extra;
        std::string codec;
    };
    // The output container decides the sound codec, not the source: the MOV film holds 16-bit PCM
    // and must come out with 24-bit PCM. Its upper-case extension also checks that the case of the
    // name does not matter.
    const Caso casos[] = {
        {"Boda.mp4", {"-c:a", "aac"}, "aac"},
        {"Boda.mkv", {"-c:a", "aac"}, "aac"},
        {"Boda.MOV", {"-c:a", "pcm_s16le"}, "pcm_s24le"},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.film);
        const std::string film = t / c.film;
        pelicula(film, c.extra);
        const std::string wav = sonido_de(t, film, c.film + ".wav");
        const std::string dst = t / ("out" + contenedor(film).first);
        juntar(film, wav, dst);
        EXPECT_FALSE(fs::exists(dst + ".parcial"));
        // The two comparisons complement each other: the first covers the coded packets, the
        // second shows that they still decode to the same pictures inside the new container.
        EXPECT_EQ(streamhash(dst), streamhash(film));
        EXPECT_EQ(framemd5(dst), framemd5(film));
        base::json s = streams(dst);
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s[0]["codec_type"], "video");
        EXPECT_EQ(s[1]["codec_type"], "audio");
        EXPECT_EQ(s[1]["codec_name"], c.codec);
        EXPECT_EQ(s[1]["sample_rate"], "48000");
        EXPECT_EQ(s[1]["channels"], 2);
        const double wav_s = std::stod(streams(wav)[0]["duration"].get<std::string>());
        // AAC codes whole frames of 1024 samples, so the length may differ from the WAV by one
        // frame, 21.3 ms, plus 1 ms for rounding.
        EXPECT_NEAR(std::stod(s[1]["duration"].get<std::string>()), wav_s, 1024.0 / 48000 + 1e-3);
        // The encoder is asked for 320 kb/s; on this noise it spends about 240-250 kb/s.
        if (c.codec == "aac") {
            const double br = std::stod(s[1]["bit_rate"].get<std::string>());
            EXPECT_GT(br, 200000);
            EXPECT_LT(br, 340000);
        }
        auto [flash, click] = marcas(dst);
        // The tolerance is one picture at 25 per second. If the late start were dropped, the click
        // would fall at 0.52 s against a flash at 1.0 s.
        EXPECT_NEAR(click, flash, 0.04);
    }
}

TEST_P(JuntarE2E, OnlyTheFirstVideoAndTheNewSoundFromARichFilm) {
    Ruta ruta(GetParam());
    audio_test::Tmp t;
    audio_test::escribir_bytes(t / "s.srt", "1\n00:00:00,000 --> 00:00:01,000\nHola\n");
    const std::string film = t / "Rica.mov";
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=2", "-f", "lavfi", "-i", "sine=f=300:d=2", "-f", "lavfi",
            "-i", "sine=f=500:d=2:sample_rate=44100", "-i", t / "s.srt", "-map", "0:v", "-map", "1:a", "-map", "2:a",
            "-map", "3:s", "-c:v", "libx264", "-c:a", "aac", "-c:s", "mov_text", "-timecode", "00:00:00:00", film});
    base::json src = streams(film);
    // Without this check a source that had failed to get its extra streams would make the count of
    // two below prove nothing.
    ASSERT_GE(src.size(), 5u);  // video, two sounds, subtitles, time code data
    const std::string wav = t / "m.wav";
    ffmpeg({"-f", "lavfi", "-i", "sine=f=700:d=2:sample_rate=44100", "-ac", "2", "-c:a", "pcm_s24le", wav});
    const std::string dst = t / "out.mov";
    juntar(film, wav, dst);
    base::json s = streams(dst);
    // The MOV writer can add a time code track of its own from the film's metadata, so this count
    // also shows that none was created.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0]["codec_type"], "video");
    EXPECT_EQ(s[1]["codec_name"], "pcm_s24le");
    EXPECT_EQ(s[1]["sample_rate"], "44100");
    EXPECT_EQ(streamhash(dst), streamhash(film));
}

TEST_P(JuntarE2E, MpegTsKeepsLipSync) {
    Ruta ruta(GetParam());
    audio_test::Tmp t;
    const std::string mp4 = t / "a.mp4";
    pelicula(mp4);
    const std::string ts = t / "Boda.ts";
    // MPEG-TS clocks commonly start above zero, so the delay of the sound has to be counted from
    // the film's start and not from the raw timestamp.
    ffmpeg({"-i", mp4, "-c", "copy", "-f", "mpegts", ts});
    const std::string wav = sonido_de(t, ts, "ts.wav");
    const std::string dst = t / "out.mp4";
    juntar(ts, wav, dst);
    // Packets are not compared here: H.264 uses start codes in MPEG-TS and length prefixes in MP4,
    // so their bytes differ although the pictures are equal.
    EXPECT_EQ(framemd5(dst), framemd5(ts));
    auto [flash, click] = marcas(dst);
    EXPECT_NEAR(click, flash, 0.04);
}

TEST_P(JuntarE2E, CancelLeavesNothing) {
    Ruta ruta(GetParam());
    audio_test::Tmp t;
    const std::string film = t / "Boda.mp4";
    pelicula(film);
    const std::string wav = sonido_de(t, film, "b.wav");
    base::Event cancel;
    cancel.set();
    const std::string dst = t / "out.mp4";
    // A partial file left by an earlier run sits in the way; the cancelled call has to remove that
    // one too.
    audio_test::escribir_bytes(dst + ".parcial", "old");
    EXPECT_THROW(juntar(film, wav, dst, &cancel), Cancelado);
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_FALSE(fs::exists(dst + ".parcial"));
}

INSTANTIATE_TEST_SUITE_P(Rutas, JuntarE2E, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? std::string("Programa") : std::string("Librerias"); });

TEST(JuntarCliE2E, ArgumentsAndFailures) {
    EXPECT_EQ(contenedor("/a/Boda.MOV"), (std::pair<std::string, std::string>(".mov", "mov")));
    // A missing or unlisted extension falls back to mp4, and the dot of a folder name, as in
    // "/a.mov/b", does not count as an extension.
    for (const char* n : {"/a/b.mp4", "/a/b.m4v", "/a/b.mkv", "/a/b.mts", "/a/sin", "/a.mov/b"})
        EXPECT_EQ(contenedor(n).second, "mp4") << n;
    // With a start of 0 there is no "-itsoffset" at all. The format is given by "-f" because
    // ffmpeg cannot tell it from a name ending in ".parcial".
    EXPECT_EQ(args_mux_cli("/usr/bin/ffmpeg", "/f.mov", "/s.wav", "/o.mov.parcial", 0),
              (std::vector<std::string>{"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-i", "/f.mov", "-i",
                                        "/s.wav", "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a",
                                        "pcm_s24le", "-write_tmcd", "0", "-movflags", "+faststart", "-f", "mov",
                                        "/o.mov.parcial"}));
    auto a = args_mux_cli("ffmpeg", "/f.mp4", "/s.wav", "/o", 0.48);
    // The offset must stand right before the second "-i", since it acts on the input that follows;
    // placed earlier it would delay the picture.
    EXPECT_EQ(std::vector<std::string>(a.begin() + 7, a.begin() + 10),
              (std::vector<std::string>{"-itsoffset", "0.480000", "-i"}));
    // Counted from the end: the last seven arguments are the time code pair, the movflags pair,
    // the format pair and the output, and the four before them choose the AAC encoder and rate.
    EXPECT_EQ(std::vector<std::string>(a.end() - 11, a.end() - 7), (std::vector<std::string>{"-c:a", "aac", "-b:a", "320k"}));

    Ruta ruta(true);
    audio_test::Tmp t;
    audio_test::escribir_bytes(t / "roto.mp4", "no es un vídeo");
    try {
        juntar(t / "roto.mp4", t / "roto.mp4", t / "o.mp4");
        FAIL();
    } catch (const std::runtime_error& e) {
        // Only the beginning of the message is checked; what follows the prefix may vary.
        EXPECT_EQ(std::string(e.what()).rfind("no se ha podido crear el vídeo: ", 0), 0u) << e.what();
    }
    EXPECT_FALSE(fs::exists(t / "o.mp4.parcial"));
    // Either program missing gives the same message, so the two pairs leave out one at a time.
    for (const auto& [ff, fp] : {std::pair<std::optional<std::string>, std::optional<std::string>>{std::nullopt, programa("ffprobe")},
                                 {programa("ffmpeg"), std::nullopt}}) {
        try {
            mux_cli_con(ff, fp, t / "roto.mp4", t / "roto.mp4", t / "o.mp4");
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no encuentro el lector de vídeo");
        }
    }
    EXPECT_FALSE(fs::exists(t / "o.mp4"));
}

TEST(JuntarCliE2E, SoundStartUnreadableRefuses) {
    // A film whose sound starts 0.48 s late: when ffprobe cannot tell that start the program
    // route refuses rather than put the new sound 0.48 s early.
    audio_test::Tmp t;
    const std::string film = t / "Boda.mp4";
    pelicula(film);
    const std::string wav = sonido_de(t, film, "b.wav");
    const struct {
        const char* name;
        std::string script;
    } cases[] = {
        {"fails", "echo 'Invalid data found when processing input' >&2; exit 1"},
        {"hangs up early", "kill -9 $$"},
        {"no json", "echo 'not json'"},
        {"no first frame", "echo '{\"frames\": [], \"streams\": [{\"index\": 1}], \"format\": {\"start_time\": \"0.000000\"}}'"},
        {"no time", "echo '{\"frames\": [{}], \"streams\": [{\"index\": 1}], \"format\": {\"start_time\": \"0.000000\"}}'"},
        {"unreadable time", "echo '{\"frames\": [{\"best_effort_timestamp_time\": \"N/A\"}], \"streams\": [{\"index\": 1}], \"format\": {}}'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script takes the place of ffprobe and is overwritten on each turn; it needs execute
        // permission to be launched.
        const std::string fake = t / "ffprobe";
        audio_test::escribir_bytes(fake, "#!/bin/sh\n" + c.script + "\n");
        fs::permissions(fake, fs::perms::owner_all);
        const std::string dst = t / "o.mp4";
        try {
            mux_cli_con(programa("ffmpeg"), fake, film, wav, dst);
            FAIL();
        } catch (const std::runtime_error& e) {
            // A failed exit, a kill by signal, broken JSON and the three incomplete answers all
            // have to end in this one message, so none of them is taken as a start of 0.
            EXPECT_STREQ(e.what(),
                         "no se ha podido crear el vídeo: no se puede leer dónde empieza el sonido de la película");
        }
        EXPECT_FALSE(fs::exists(dst));
    }
    // A film without sound needs no start: the new sound goes from the film's start.
    const std::string muda = t / "muda.mp4";
    ffmpeg({"-i", film, "-an", "-c:v", "copy", muda});
    // This differs from the "no first frame" case, where a sound stream is listed but gives no
    // time. Here there is no sound stream, so the real ffprobe's answer is accepted.
    mux_cli_con(programa("ffmpeg"), programa("ffprobe"), muda, wav, t / "m.mp4");
    EXPECT_EQ(streams(t / "m.mp4").size(), 2u);
}

}  // namespace
