// Clock-corrected copies by both routes: the applied factor, the resampled signal, the sample
// format kept or widened, the source never overwritten, and no partial file after a failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/threads.h"
#include "engine/corrected.h"
#include "engine/fixtures.h"
#include "engine/media.h"

namespace fs = std::filesystem;
using fixtures::AudioSpec;

namespace {

constexpr double kPi = 3.14159265358979323846;

}  // namespace

// 48000 × 1.0000104 = 48000.4992 goes down to 48000, and 48000 × 1.0000313 = 48001.5024 goes up to
// 48002. The two exact halves pin the tie rule: rounding halves up would give 48001 for the first,
// and truncating would give 48001 for the second.
TEST(CorrectedRate, WholeHertzHalvesToEven) {
    struct Case { int rate; double k; int r_int; };
    const Case cases[] = {
        {48000, 1.0000104, 48000},
        {48000, 1.0000313, 48002},
        // Products that are exact halves: 48000.5 and 48001.5.
        {96001, 0.5, 48000},
        {96003, 0.5, 48002},
        {44100, 0.99995, 44098},
        {48000, 1.0, 48000},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(engine::corrected_rate(c.rate, c.k), c.r_int) << c.rate << " " << c.k;
    }
}

namespace {

// What a test compares after a copy: the stream facts as ffprobe reports them, and the decoded
// signal as floats whatever the stored sample format was.
struct Copy {
    std::string codec;
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved
};

// Reads the header through ffprobe and the signal through an ffmpeg decode. The raw file has a
// fixed name in the test's folder and is loaded before returning, so a later call may replace it.
Copy read_copy(const fixtures::TempFolder& dir, const fs::path& wav) {
    const auto j = nlohmann::json::parse(fixtures::ffprobe_json(wav));
    Copy c;
    const auto& s = j["streams"][0];
    c.codec = s["codec_name"];
    // ffprobe's JSON gives sample_rate as a string but channels as a number, hence the two
    // different conversions.
    c.rate = std::stoi(s["sample_rate"].get<std::string>());
    c.channels = s["channels"];
    const fs::path raw = dir / "copy_samples.f32";
    // No rate or channel option is passed, so the decode keeps those of the copy. The f32le output
    // has no header, which lets the whole file be read as samples.
    fixtures::run_ffmpeg({"-i", wav.string(), "-f", "f32le", raw.string()});
    c.samples = fixtures::read_f32(raw);
    return c;
}

// A WAV whose format chunk names no channel layout: plain PCM, `channels` tracks of 16 bits.
void write_plain_wav(const fs::path& p, int channels, int rate, int frames) {
    std::string d;
    // WAV fields are little-endian, so the lowest byte goes first: 16 becomes 10 00 00 00 in hex.
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) d.push_back(static_cast<char>((v >> (8 * i)) & 0xFF)); };
    auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) d.push_back(static_cast<char>((v >> (8 * i)) & 0xFF)); };
    // Two bytes per sample: 48000 frames of 3 channels give 288000 bytes.
    const uint32_t data = static_cast<uint32_t>(frames * channels * 2);
    d += "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 bytes for "WAVE", 24 for the format chunk
    // with its header, and 8 for the data chunk's header make the 36.
    u32(36 + data);
    d += "WAVEfmt ";
    u32(16);
    // Format code 1 is plain PCM. The extensible form is avoided because it carries a channel
    // mask, which would name a layout.
    u16(1);
    u16(static_cast<uint16_t>(channels));
    u32(static_cast<uint32_t>(rate));
    // Bytes per second, then bytes per frame: for 3 channels at 48000 Hz these are 288000 and 6.
    // Both must agree with the rate, channel count and sample width written around them.
    u32(static_cast<uint32_t>(rate * channels * 2));
    u16(static_cast<uint16_t>(channels * 2));
    u16(16);
    d += "data";
    u32(data);
    // Samples are interleaved, with a different tone in each channel: 300, 400 and 500 Hz for
    // three. The value goes through int16_t first because converting a negative double straight to
    // an unsigned type is undefined; -1 is then stored as FF FF.
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(2 * kPi * (300 + 100 * c) * i / rate))));
    std::ofstream(p, std::ios::binary) << d;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own folder. The
// forced route, in contrast, outlives a single object and has to be put back.
class CorrectedE2E : public ::testing::Test {
protected:
    fixtures::TempFolder dir;

    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so the bodies can rely on
        // ffmpeg being there.
        if (fixtures::ffmpeg().empty()) GTEST_SKIP() << "ffmpeg not installed";
    }
    void TearDown() override { engine::force_program_route(false); }

    // Runs one copy by the chosen route and returns the factor really applied. The optional
    // ffprobe path lets a test put a script in the probe's place; without it the installed one is
    // used.
    double write_by(bool program, const fs::path& src, const fs::path& dst, double k,
                    const base::Event* cancel = nullptr, std::optional<std::string> ffprobe = std::nullopt) {
        engine::force_program_route(program);
        // The destructor restores the default route on a normal return and also when
        // write_corrected throws, which many tests provoke. It runs after the call has been
        // evaluated, so the call still sees the forced route.
        struct Back { ~Back() { engine::force_program_route(false); } } back;
        return engine::write_corrected(fixtures::ffmpeg(), ffprobe ? *ffprobe : fixtures::ffprobe(), src.string(),
                                       dst.string(), k, cancel);
    }

    // What a failed call must leave: the error text, no partial file, the source untouched.
    void expect_refused(bool program, const fs::path& src, const std::string& dst, const std::string& src_bytes,
                        const char* msg) {
        SCOPED_TRACE(dst);
        try {
            write_by(program, src, dst, 1.0001);
            // This failure is not fatal, so the source and the folder are still checked below when
            // the call wrongly succeeds.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // rfind from position 0 is a prefix test. The program route appends ffmpeg's own
            // output to its message, so the full text cannot be compared.
            EXPECT_EQ(std::string(e.what()).rfind(msg, 0), 0u) << e.what();
        }
        EXPECT_EQ(base::read_file(src), src_bytes);
        // The source is left out of the scan because one test gives it a name that itself contains
        // ".parcial".
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path() != src) {
                EXPECT_EQ(e.path().string().find(".parcial"), std::string::npos) << e.path();
            }
    }

    // Four seconds of a 1 kHz tone at half scale in 16 bits: a signal with a simple formula, so a
    // resampled copy can be checked sample by sample.
    fs::path mono_source() {
        AudioSpec a;
        a.channels = 1;
        a.codec = "pcm_s16le";
        a.exprs = {"0.5*sin(2*PI*1000*t)"};
        fixtures::make_audio(dir / "rec.wav", 4.0, a);
        return dir / "rec.wav";
    }
};

}  // namespace

TEST_F(CorrectedE2E, ResampledSignalAndLengthBothRoutes) {
    const fs::path src = mono_source();
    const double k = 1.0004;
    // 48000 × 1.0004 = 48019.2, which rounds to 48019 Hz. The factor applied is therefore
    // 48019/48000, about 1.000396, and not the 1.0004 asked for.
    const double k_eff = 48019.0 / 48000.0;
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "program" : "library");
        const fs::path dst = dir / (program ? "cli.wav" : "av.wav");
        // Exact equality is intended: the returned value has to be this same quotient of whole
        // rates, since the checks on length and pitch depend on it.
        EXPECT_EQ(write_by(program, src, dst, k), k_eff);
        const Copy c = read_copy(dir, dst);
        EXPECT_EQ(c.codec, "pcm_s24le");
        EXPECT_EQ(c.rate, 48000);
        EXPECT_EQ(c.channels, 1);
        // 192000 source samples divided by the factor give about 191924. The margin of 2 leaves
        // room for rounding at the ends.
        EXPECT_NEAR(static_cast<double>(c.samples.size()), 4.0 * 48000 / k_eff, 2.0);
        // The copy plays the source k_eff times as fast: the tone rises by the same factor.
        // Tolerance 2e-4: 16-bit source quantisation and the resampler's ripple stay below it;
        // a rate off by one hertz drifts by 0.03 within the 4 s.
        double err = 0;
        // Leaves out 2400 samples, or 50 ms, at each end, where the resampler has no neighbours on
        // one side. Adding to i instead of subtracting from size() avoids unsigned wrap-around on
        // a short copy.
        for (size_t i = 2400; i + 2400 < c.samples.size(); ++i)
            err = std::max(err, std::abs(c.samples[i] - 0.5 * std::sin(2 * kPi * 1000 * k_eff * i / 48000.0)));
        EXPECT_LT(err, 2e-4);
        EXPECT_FALSE(fs::exists(dst.string() + ".parcial.wav"));
    }
}

// The copy is 24-bit for 16-bit input and float for float input. The lossy source is where the
// routes differ, so the table holds one expectation for each.
TEST_F(CorrectedE2E, SampleFormatByRoute) {
    struct Case { const char* name; const char* codec; int rate; int channels; const char* lib; const char* cli; };
    const Case cases[] = {
        {"s16.wav", "pcm_s16le", 44100, 2, "pcm_s24le", "pcm_s24le"},
        {"f32.wav", "pcm_f32le", 48000, 2, "pcm_f32le", "pcm_f32le"},
        // The AAC decoder gives float samples: float on the library route, 24-bit by the programs.
        {"aac.m4a", "aac", 48000, 2, "pcm_f32le", "pcm_s24le"},
    };
    for (const auto& c : cases) {
        AudioSpec a;
        a.rate = c.rate;
        a.channels = c.channels;
        a.codec = c.codec;
        // The title is planted in the source so that the check at the end of the loop can show it
        // is not carried into the copy.
        fixtures::make_audio(dir / c.name, 1.0, a, {"-metadata", "title=no copiar"});
        for (bool program : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (program ? " program" : " library"));
            // The same name is used for all six copies, so from the second one on an existing file
            // is also being replaced.
            const fs::path dst = dir / "copy.wav";
            write_by(program, dir / c.name, dst, 0.99995);
            const Copy copy = read_copy(dir, dst);
            EXPECT_EQ(copy.codec, program ? c.cli : c.lib);
            EXPECT_EQ(copy.rate, c.rate);
            EXPECT_EQ(copy.channels, c.channels);
            const auto j = nlohmann::json::parse(fixtures::ffprobe_json(dst));
            // Having no tags at all passes, and so do other tags such as the encoder's name; just
            // the title is ruled out.
            EXPECT_FALSE(j["format"].contains("tags") && j["format"]["tags"].contains("title"));
        }
    }
}

// With three channels and no named layout, a route that guessed a layout could down-mix or fail.
// The channel count in the copy shows that it did neither.
TEST_F(CorrectedE2E, NoChannelLayoutKeepsChannelCount) {
    write_plain_wav(dir / "three.wav", 3, 48000, 48000);
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "program" : "library");
        const fs::path dst = dir / "three_copy.wav";
        write_by(program, dir / "three.wav", dst, 1.0001);
        EXPECT_EQ(read_copy(dir, dst).channels, 3);
    }
}

// Comparing path strings would miss most of these names. The symbolic and hard links reach the
// same file under another name, so the refusal has to rest on file identity, and the source bytes
// are compared after each attempt.
TEST_F(CorrectedE2E, RefusesTheSourceByAnyName) {
    const fs::path src = mono_source();
    const std::string bytes = base::read_file(src);
    // The folder must exist for "sub/.." to resolve to the test's folder.
    fs::create_directory(dir / "sub");
    fs::create_symlink(src, dir / "link.wav");
    fs::create_hard_link(src, dir / "hard.wav");
    const fs::path old_cwd = fs::current_path();
    // The relative names below only mean the source when the working directory is the test's
    // folder. That directory belongs to the whole process, so it is put back at the end.
    fs::current_path(dir.path());
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "program" : "library");
        for (const std::string& dst : {src.string(), std::string("rec.wav"), (dir / "sub" / ".." / "rec.wav").string(),
                                       std::string("./sub/../rec.wav"), (dir / "link.wav").string(),
                                       (dir / "hard.wav").string()})
            expect_refused(program, src, dst, bytes, "ruta de salida no válida");
    }
    // A source named like the partial file of the copy is refused too.
    fs::copy_file(src, dir / "take.wav.parcial.wav");
    // The copy take.wav does not exist yet, but its partial file would have this source's name, so
    // starting to write would destroy the source before any final move.
    const std::string pbytes = base::read_file(dir / "take.wav.parcial.wav");
    for (bool program : {false, true})
        expect_refused(program, dir / "take.wav.parcial.wav", (dir / "take.wav").string(), pbytes,
                       "ruta de salida no válida");
    fs::current_path(old_cwd);
}

TEST_F(CorrectedE2E, FailureKeepsExistingCopyAndLeavesNoPartial) {
    const fs::path src = mono_source();
    fixtures::make_video(dir / "silent.mp4", 1.0, "25", 64, 48, std::nullopt);
    const fs::path dst = dir / "copy.wav";
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "program" : "library");
        // Written again on each round, because the successful copy at the end of the round
        // replaces it.
        base::write_file(dst, "earlier copy");
        const std::string silent = base::read_file(dir / "silent.mp4");
        // The library route finds the lack of audio itself and says so, while the program route
        // reports ffmpeg's failure with its output after the prefix.
        expect_refused(program, dir / "silent.mp4", dst.string(), silent,
                       program ? "ffmpeg no pudo crear la copia corregida: " : "el archivo no tiene audio");
        EXPECT_EQ(base::read_file(dst), "earlier copy");
        // A valid source with the same destination must replace the old file, which shows that the
        // earlier text survived because of the failure and not because existing files are refused.
        write_by(program, src, dst, 1.00002);
        EXPECT_NE(base::read_file(dst), "earlier copy");
    }
    // Missing source: the library's own error, or the program's message.
    EXPECT_THROW(write_by(false, dir / "missing.wav", dst, 1.0), engine::AvError);
    // The source is missing in both calls, but here the failure comes from a program that was run,
    // so only the general error type is required.
    EXPECT_THROW(write_by(true, dir / "missing.wav", dst, 1.0), std::runtime_error);
}

TEST_F(CorrectedE2E, FailedFinalMoveLeavesNoPartial) {
    const fs::path src = mono_source();
    const fs::path dst = dir / "taken.wav";
    // A file cannot be moved over a directory. The conversion itself can succeed, so the error
    // comes at the last step, when a complete partial file already exists and has to be removed.
    fs::create_directories(dst / "inside");
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "program" : "library");
        EXPECT_THROW(write_by(program, src, dst, 1.0001), std::runtime_error);
        EXPECT_FALSE(fs::exists(dst.string() + ".parcial.wav"));
        EXPECT_TRUE(fs::is_directory(dst / "inside"));
    }
}

TEST_F(CorrectedE2E, ProgramRouteProbeEdges) {
    AudioSpec a;
    // Mono float at 44100 Hz differs from both assumed values, so the result shows whether the
    // fallback was used or the real format was found some other way.
    a.rate = 44100;
    a.channels = 1;
    a.codec = "pcm_f32le";
    fixtures::make_audio(dir / "rec44.wav", 1.0, a);
    const std::string bytes = base::read_file(dir / "rec44.wav");
    // A probe that prints nothing: 48000 Hz and 24 bits are assumed.
    const fs::path silent = dir / "silent_probe";
    // The temporary stream closes at the end of the statement. The script has to be closed before
    // it is run, since Linux refuses to execute a file that is still open for writing.
    std::ofstream(silent) << "#!/bin/sh\nexit 0\n";
    fs::permissions(silent, fs::perms::owner_all);
    const double k = 1.0000313;
    // From the assumed 48000 Hz, 48001.5024 rounds to 48002. The true rate would have given
    // 44101/44100 instead.
    EXPECT_EQ(write_by(true, dir / "rec44.wav", dir / "c.wav", k, nullptr, silent.string()), 48002.0 / 48000.0);
    const Copy c = read_copy(dir, dir / "c.wav");
    EXPECT_EQ(c.rate, 48000);
    EXPECT_EQ(c.codec, "pcm_s24le");
    // A probe that fails stops the copy before anything is written.
    const fs::path failing = dir / "failing_probe";
    std::ofstream(failing) << "#!/bin/sh\necho 'cannot open' >&2\nexit 1\n";
    fs::permissions(failing, fs::perms::owner_all);
    try {
        write_by(true, dir / "rec44.wav", dir / "d.wav", k, nullptr, failing.string());
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // The probe's error output is appended unchanged, including the newline that echo adds.
        EXPECT_EQ(std::string(e.what()), "ffmpeg no pudo crear la copia corregida: cannot open\n");
    }
    EXPECT_FALSE(fs::exists(dir / "d.wav"));
    EXPECT_FALSE(fs::exists(dir / "d.wav.parcial.wav"));
    EXPECT_EQ(base::read_file(dir / "rec44.wav"), bytes);
}

TEST_F(CorrectedE2E, CancelLeavesNothing) {
    const fs::path src = mono_source();
    base::Event cancel;
    // Set before the call, so the outcome does not depend on how fast the copy runs.
    cancel.set();
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "program" : "library");
        try {
            write_by(program, src, dir / "c.wav", 1.0001, &cancel);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "cancelado");
        }
        EXPECT_FALSE(fs::exists(dir / "c.wav"));
        EXPECT_FALSE(fs::exists(dir / "c.wav.parcial.wav"));
    }
}

// Opt-in (about 4.4 GB of disk and a few minutes): run with --gtest_also_run_disabled_tests.
TEST_F(CorrectedE2E, DISABLED_LargeCopyIsRf64) {
    // The noise source makes the FLAC input, and the 24-bit copies come to 4,608,000,000 bytes,
    // above the 4,294,967,296 that a 32-bit RIFF size can express.
    AudioSpec a;
    a.rate = 192000;
    a.channels = 8;
    a.codec = "flac";
    a.lavfi = "anoisesrc=color=pink:amplitude=0.1:seed=3:sample_rate=192000";
    // 8 × 3 bytes × 192000 Hz × 1000 s is past 4 GiB.
    fixtures::make_audio(dir / "big.flac", 1000.0, a);
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "program" : "library");
        const fs::path dst = dir / "big_copy.wav";
        write_by(program, dir / "big.flac", dst, 1.0001);
        std::ifstream f(dst, std::ios::binary);
        char id[4];
        f.read(id, 4);
        // RF64 takes the place of RIFF in the first four bytes when sizes need 64 bits.
        EXPECT_EQ(std::string(id, 4), "RF64");
        EXPECT_GT(fs::file_size(dst), 4ull << 30);
        const auto j = nlohmann::json::parse(fixtures::ffprobe_json(dst));
        // The rate rounds from 192019.2 to 192019, which moves the duration by about 0.001 s from
        // 1000/1.0001. The margin of 0.01 s covers that.
        EXPECT_NEAR(std::stod(j["format"]["duration"].get<std::string>()), 1000.0 / 1.0001, 0.01);
        // Removed inside the loop so that the two copies never take up disk space together.
        fs::remove(dst);
    }
}
