// Analysis audio: range reads of RawAudio, and extraction of known signals by both routes
// (FFmpeg's default down-mix and resampler: stereo becomes (L + R)/√2, band-limited to 4 kHz).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "base/threads.h"
#include "engine/extract.h"
#include "engine/fixtures.h"
#include "engine/media.h"

namespace fs = std::filesystem;
using engine::Range;
using engine::RawAudio;
using fixtures::AudioSpec;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A file of n samples whose value is the sample index.
fs::path ramp_file(const fixtures::TempFolder& t, size_t n, size_t extra_bytes = 0) {
    // Whole numbers up to 2^24 are exact in a float, so the tests can compare samples with == and
    // a wrong offset shows up as a wrong value.
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
    const fs::path p = t / "ramp.f32";
    fixtures::write_f32(p, v);
    // Appended after the samples. A count that is not a multiple of 4 leaves an incomplete float
    // at the end of the file.
    if (extra_bytes) std::ofstream(p, std::ios::app | std::ios::binary) << std::string(extra_bytes, '\x01');
    return p;
}

// Half-open like the ranges under test: b is left out, and a >= b gives an empty vector.
std::vector<float> iota(long a, long b, long step = 1) {
    std::vector<float> v;
    for (long i = a; i < b; i += step) v.push_back(static_cast<float>(i));
    return v;
}

}  // namespace

// The same reads from the file and from samples made in memory.
TEST(RawAudioRead, RangesFollowSliceRules) {
    fixtures::TempFolder t;
    const RawAudio on_disk(ramp_file(t, 1000).string());
    std::vector<std::pair<long, long>> asked;
    // The maker returns the same ramp as the file and records each request, so one table serves
    // both sources and the requests can be checked afterwards.
    const RawAudio in_memory(1000, [&asked](long a, long b) {
        asked.emplace_back(a, b);
        return iota(a, b);
    });
    for (const RawAudio* rp : {&on_disk, &in_memory}) {
        const RawAudio& raw = *rp;
        ASSERT_EQ(raw.n(), 1000u);
        const std::optional<long> no;
        struct Case { Range r; std::vector<float> want; };
        // Ranges follow Python's slice rules. A negative bound counts from the end, so -10 means
        // 990 and -995 means 5. Bounds outside the samples are clamped, so -5000 becomes 0 and
        // 1100 becomes 1000. A start at or past the stop gives nothing, and an absent bound means
        // that end of the samples.
        const Case cases[] = {
            {{0L, 0L, no}, {}},
            {{5L, 3L, no}, {}},
            {{1000L, 1010L, no}, {}},
            {{990L, 1100L, no}, iota(990, 1000)},
            {{-10L, no, no}, iota(990, 1000)},
            {{0L, 10L, 3L}, {0, 3, 6, 9}},
            {{no, 5L, no}, iota(0, 5)},
            {{no, -995L, no}, iota(0, 5)},
            {{-5000L, 3L, no}, iota(0, 3)},
            {{no, no, 250L}, {0, 250, 500, 750}},
            {{7L, 8L, no}, {7}},
        };
        for (const auto& c : cases) {
            // The -1 only stands for an absent bound in the failure message; it is not passed to
            // the read.
            EXPECT_EQ(raw[c.r], c.want) << c.r.start.value_or(-1) << ":" << c.r.stop.value_or(-1);
        }
        EXPECT_EQ(raw[Range{}].size(), 1000u);
        EXPECT_EQ(raw.read(10, 13), iota(10, 13));
        EXPECT_EQ(raw.read_all(), iota(0, 1000));
        EXPECT_EQ(raw.read_all_double()[999], 999.0);
        // The samples are reached through a bare pointer and a size, so the owner has to be set
        // and held has to stay in scope while they are copied.
        const engine::HeldSamples held = raw.hold_all();
        ASSERT_TRUE(held.owner);
        EXPECT_EQ(std::vector<float>(held.data, held.data + held.size), iota(0, 1000));
    }
    // Samples made in memory have no file behind them, and the empty path is how a caller can
    // tell.
    EXPECT_TRUE(in_memory.path().empty());
    // The maker is only asked for non-empty ranges inside the samples.
    for (const auto& [a, b] : asked) {
        EXPECT_LE(0, a);
        EXPECT_LT(a, b);
        EXPECT_LE(b, 1000);
    }
}

TEST(RawAudioRead, OnlyRangesAreAccepted) {
    fixtures::TempFolder t;
    const RawAudio raw(ramp_file(t, 10).string());
    try {
        // Index also accepts a single number, which compiles but must be refused when the read is
        // made.
        raw[engine::Index{5L}];
        FAIL() << "a single index was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "sólo se admiten rangos");
    }
    // A step of zero would never advance. The extra parentheses keep the commas inside the braces
    // from splitting the macro's arguments.
    EXPECT_THROW(raw[(Range{0L, 5L, 0L})], std::invalid_argument);
}

TEST(RawAudioRead, LengthFixedAtConstructionAndTrailingBytesIgnored) {
    fixtures::TempFolder t;
    // 1000 floats and 3 stray bytes make 4003 bytes; whole-number division by 4 still gives 1000
    // samples.
    const fs::path p = ramp_file(t, 1000, 3);
    // The second argument is the damaged count, which is stored and handed back as given.
    const RawAudio raw(p.string(), 2);
    EXPECT_EQ(raw.n(), 1000u);
    EXPECT_EQ(raw.damaged(), 2);
    EXPECT_EQ((raw[Range{995L, 2000L, std::nullopt}]), iota(995, 1000));
    // Growing the file later does not change the length.
    fixtures::write_f32(p, iota(0, 2000));
    EXPECT_EQ(raw.n(), 1000u);
    // An open-ended range stops at the length taken on construction, even though the file now
    // holds 2000 samples.
    EXPECT_EQ(raw[Range{}].size(), 1000u);
    fs::remove(p);
    // Reads go to the file each time and not to a copy held from construction, so removing it
    // makes them fail. A file missing from the start already fails in the constructor.
    EXPECT_ANY_THROW(raw.read(0, 10));
    EXPECT_THROW(RawAudio((t / "missing.f32").string()), fs::filesystem_error);
}

namespace {

class ExtractE2E : public ::testing::Test {
protected:
    // Shared by the tests that run in one process, so source files can be reused. It stays null
    // without ffmpeg, and SetUp takes that as the sign to skip.
    static inline fixtures::TempFolder* dir = nullptr;

    static void SetUpTestSuite() {
        if (!fixtures::ffmpeg().empty()) dir = new fixtures::TempFolder();
    }

    // Each test makes only the files it reads (every test runs in a process of its own).
    static void need(const std::string& name) {
        auto& d = *dir;
        // When several tests share a process, a file made by an earlier one is kept, so a source
        // must not be changed in place. The damaged variants are written under other names for
        // this reason.
        if (fs::exists(d / name)) return;
        if (name == "stereo.wav") {
            AudioSpec st;
            st.codec = "pcm_f32le";
            // The two channels differ in pitch and level, so a lost channel or a wrong mix changes
            // the result in a way the expected formula reveals.
            st.exprs = {"0.5*sin(2*PI*440*t)", "0.3*sin(2*PI*1000*t)"};
            fixtures::make_audio(d / name, 3.0, st);
        } else if (name == "mono44.wav") {
            AudioSpec mono;
            mono.rate = 44100;
            mono.channels = 1;
            mono.codec = "pcm_s16le";
            mono.exprs = {"0.6*sin(2*PI*300*t)"};
            fixtures::make_audio(d / name, 2.0, mono);
        } else if (name == "cam.mp4") {
            fixtures::make_video(d / name, 4.0, "25", 160, 120, AudioSpec{});
        } else if (name == "noaudio.mp4") {
            fixtures::make_video(d / name, 2.0, "25", 160, 120, std::nullopt);
        } else if (name == "exact8000.wav" || name == "short7999.wav") {
            AudioSpec a8k;
            a8k.rate = 8000;
            a8k.channels = 1;
            a8k.codec = "pcm_f32le";
            const std::string end = name == "exact8000.wav" ? "8000" : "7999";
            // Cuts the two-second source at an exact sample. It is already at 8000 Hz, so no rate
            // conversion can shift the count around the one-second limit.
            fixtures::make_audio(d / name, 2.0, a8k, {"-af", "atrim=end_sample=" + end});
        } else if (name == "clean.aac") {
            AudioSpec adts;
            adts.channels = 1;
            adts.exprs = {"0.5*sin(2*PI*440*t)"};
            fixtures::make_audio(d / name, 10.0, adts);
        } else if (name == "late.mts") {
            // Moves the timestamps to start about 100 s in, as in a recording whose clock does not
            // begin at zero.
            fixtures::make_video(d / name, 3.0, "25", 160, 120, AudioSpec{}, {"-output_ts_offset", "100"});
        } else {
            // FAIL returns from this function alone. The caller goes on with a file that does not
            // exist, but the test is already marked as failed.
            FAIL() << "no recipe for " << name;
        }
    }

    // Fills the payload of ADTS frames [first, first + count) with 0xFF, so each fails to decode.
    static void corrupt_adts(const fs::path& in, const fs::path& out, size_t first, size_t count) {
        std::ifstream f(in, std::ios::binary);
        std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t pos = 0, k = 0;
        // Walks from frame to frame by the length in each header. Reading a header needs 7 bytes,
        // so a shorter tail ends the walk.
        while (pos + 7 < b.size()) {
            const auto* u = reinterpret_cast<const unsigned char*>(b.data() + pos);
            // An ADTS frame starts with twelve set bits. Losing them means the previous length was
            // wrong, and going on would damage arbitrary bytes.
            ASSERT_TRUE(u[0] == 0xFF && (u[1] & 0xF0) == 0xF0);
            // The 13-bit frame length is spread over three bytes: the low 2 bits of byte 3, all of
            // byte 4 and the top 3 bits of byte 5. With 0 in those low bits, 0x20 and 0x1F it is
            // 32 × 8 + 0 = 256. It includes the header, so adding it to pos reaches the next
            // frame.
            const size_t len = ((u[3] & 3u) << 11) | (static_cast<size_t>(u[4]) << 3) | (u[5] >> 5);
            // The first 7 bytes are left alone so that the frame can still be found and counted as
            // a packet; its contents are what fail to decode.
            if (k >= first && k < first + count)
                for (size_t j = pos + 7; j < pos + len; ++j) b[j] = '\xff';
            pos += len;
            ++k;
        }
        // At least one intact frame must follow the damaged run, otherwise recovery after it could
        // not be observed.
        ASSERT_GT(k, first + count);
        std::ofstream(out, std::ios::binary) << b;
    }

    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also holds when ffmpeg was absent and no
        // folder was made.
        delete dir;
        dir = nullptr;
        engine::force_program_route(false);
    }

    void SetUp() override {
        if (!dir) GTEST_SKIP() << "ffmpeg not installed";
    }

    static std::shared_ptr<RawAudio> extract_by(bool program, const std::string& src, const std::string& out,
                                                const base::Event* cancel = nullptr) {
        // Names with "missing" must stay absent, and names starting with "bad" are written by
        // corrupt_adts beforehand. Other names get their file from need.
        if (src.find("missing") == std::string::npos && src.rfind("bad", 0) != 0) need(src);
        engine::force_program_route(program);
        // An empty pointer is the answer when there is no usable audio or the work was cancelled;
        // a program that cannot be run throws instead.
        auto r = engine::extract_audio(fixtures::ffmpeg(), (*dir / src).string(), (*dir / out).string(), cancel);
        engine::force_program_route(false);
        return r;
    }
};

// Largest difference from the expected signal, leaving out the resampler's first and last 20 ms.
double max_error(const std::vector<float>& x, double (*f)(double)) {
    double e = 0;
    // 160 samples are 20 ms at 8000 Hz. With 320 samples or fewer nothing is compared and the
    // result is 0, so the tests check n() as well.
    for (size_t i = 160; i + 160 < x.size(); ++i) e = std::max(e, std::abs(x[i] - f(i / 8000.0)));
    return e;
}

}  // namespace

TEST_F(ExtractE2E, KnownStereoSignalBothRoutes) {
    // Tolerance 1e-4: the resampler's pass-band ripple at 440 Hz and 1 kHz is far below it, a
    // wrong down-mix (L + R)/2, a lost channel or a shift of one sample is far above it.
    auto want = [](double t) { return std::sqrt(0.5) * (0.5 * std::sin(2 * kPi * 440 * t) + 0.3 * std::sin(2 * kPi * 1000 * t)); };
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "program" : "library");
        const auto raw = extract_by(program, "stereo.wav", program ? "st_cli.f32" : "st_av.f32");
        ASSERT_TRUE(raw);
        // Three seconds at 8000 Hz, exact for both routes.
        EXPECT_EQ(raw->n(), 24000u);
        EXPECT_EQ(raw->damaged(), 0);
        EXPECT_LT(max_error(raw->read_all(), want), 1e-4);
    }
}

TEST_F(ExtractE2E, KnownMonoSignalResampledFrom44100) {
    auto want = [](double t) { return 0.6 * std::sin(2 * kPi * 300 * t); };
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "program" : "library");
        // Both rounds write to the same output name, so the second also replaces the first one's
        // file.
        const auto raw = extract_by(program, "mono44.wav", "m44.f32");
        ASSERT_TRUE(raw);
        // Going from 44100 to 8000 Hz turns 88200 samples into exactly 16000, so no margin is
        // needed.
        EXPECT_EQ(raw->n(), 16000u);
        // 16-bit source: quantisation adds up to 1.5e-5.
        EXPECT_LT(max_error(raw->read_all(), want), 1e-4);
    }
}

TEST_F(ExtractE2E, RoutesAgreeOnCompressedVideoSound) {
    const auto a = extract_by(false, "cam.mp4", "cam_av.f32");
    const auto b = extract_by(true, "cam.mp4", "cam_cli.f32");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->n(), b->n());
    // Compressed audio comes in whole frames and may be padded, so the length is allowed to be off
    // by 400 samples, or 50 ms. The two routes must still agree with each other exactly.
    EXPECT_NEAR(static_cast<double>(a->n()), 4.0 * engine::SR, 0.05 * engine::SR);
    const auto x = a->read_all(), y = b->read_all();
    double e = 0;
    for (size_t i = 0; i < x.size(); ++i) e = std::max(e, static_cast<double>(std::abs(x[i] - y[i])));
    EXPECT_LT(e, 1e-5);
}

TEST_F(ExtractE2E, TimestampsNotStartingAtZero) {
    const auto a = extract_by(false, "late.mts", "late_av.f32");
    const auto b = extract_by(true, "late.mts", "late_cli.f32");
    ASSERT_TRUE(a && b);
    // Filling the time before the first timestamp with silence would add about 800000 samples, far
    // beyond this margin of 400.
    EXPECT_NEAR(static_cast<double>(a->n()), 3.0 * engine::SR, 0.05 * engine::SR);
    // The routes may differ by 8 samples, which is 1 ms.
    EXPECT_NEAR(static_cast<double>(b->n()), static_cast<double>(a->n()), 8.0);
}

TEST_F(ExtractE2E, NoAudioGivesNothingAndNoFile) {
    // A file without sound is an ordinary answer here and not an error, so an empty pointer is
    // expected and no exception.
    EXPECT_FALSE(extract_by(false, "noaudio.mp4", "na_av.f32"));
    EXPECT_FALSE(fs::exists(*dir / "na_av.f32"));
    EXPECT_FALSE(extract_by(true, "noaudio.mp4", "na_cli.f32"));
    EXPECT_FALSE(extract_by(false, "missing.wav", "miss.f32"));
    EXPECT_FALSE(extract_by(true, "missing.wav", "miss.f32"));
}

TEST_F(ExtractE2E, OneSecondIsTheShortestAccepted) {
    for (bool program : {false, true}) {
        SCOPED_TRACE(program ? "program" : "library");
        const std::string tag = program ? "_cli" : "_av";
        const auto ok = extract_by(program, "exact8000.wav", "e8000" + tag + ".f32");
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->n(), 8000u);
        // 7999 samples are one short of a second at 8000 Hz, so the result is refused although the
        // extraction itself ran to the end.
        EXPECT_FALSE(extract_by(program, "short7999.wav", "s7999" + tag + ".f32"));
        // The short output stays where it is; the caller's folder clean-up removes it.
        EXPECT_EQ(fs::file_size(*dir / ("s7999" + tag + ".f32")), 7999u * 4);
    }
}

TEST_F(ExtractE2E, DamagedPacketsAreCountedAndSkipped) {
    // The damaged files are derived from this one, so it has to be made before corrupt_adts reads
    // it.
    need("clean.aac");
    corrupt_adts(*dir / "clean.aac", *dir / "bad1.aac", 100, 1);
    corrupt_adts(*dir / "clean.aac", *dir / "bad200.aac", 50, 200);
    corrupt_adts(*dir / "clean.aac", *dir / "bad201.aac", 50, 201);
    const auto clean = extract_by(false, "clean.aac", "clean.f32");
    ASSERT_TRUE(clean);
    EXPECT_EQ(clean->damaged(), 0);
    // An AAC frame holds 1024 samples at 48000 Hz, which become about 170.7 at the analysis rate.
    const double per_frame = 1024.0 * engine::SR / 48000.0;
    struct Case { const char* file; int damaged; double n; };
    // The undamaged length is the baseline: one lost frame takes away about 171 samples and 200
    // take away about 34133. In the last case the 50 good frames before the damage leave about
    // 8533, still above the one-second minimum, so a result is returned.
    const double n0 = static_cast<double>(clean->n());
    const Case cases[] = {
        {"bad1.aac", 1, n0 - per_frame},
        {"bad200.aac", 200, n0 - 200 * per_frame},  // 200 in a row, then good packets again
        {"bad201.aac", 201, 50 * per_frame},        // the 201st failure in a row ends the reading
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto raw = extract_by(false, c.file, std::string(c.file) + ".f32");
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->damaged(), c.damaged);
        // A margin of 40 samples is less than a quarter of a frame, so one frame too many or too
        // few is caught.
        EXPECT_NEAR(static_cast<double>(raw->n()), c.n, 40.0);
        // The program route reads past damage without counting it.
        const auto cli = extract_by(true, c.file, std::string(c.file) + ".cli.f32");
        // The program route may give no result for a damaged file, so the count is checked only
        // when there is one.
        if (cli) {
            EXPECT_EQ(cli->damaged(), 0);
        }
    }
}

TEST_F(ExtractE2E, OverwritesAndStopsOnCancel) {
    // The old file is far longer than the 64000 bytes expected, so a tail left from it would show
    // in the size.
    std::ofstream(*dir / "old.f32") << std::string(1000000, 'x');
    const auto raw = extract_by(false, "mono44.wav", "old.f32");
    ASSERT_TRUE(raw);
    EXPECT_EQ(fs::file_size(*dir / "old.f32"), 16000u * 4);
    base::Event cancel;
    cancel.set();
    // Cancelling gives an empty pointer by both routes, unlike a corrected copy, where it raises
    // an error. The event is already set, so timing plays no part.
    EXPECT_FALSE(extract_by(false, "cam.mp4", "c_av.f32", &cancel));
    EXPECT_FALSE(extract_by(true, "cam.mp4", "c_cli.f32", &cancel));
}

TEST_F(ExtractE2E, ProgramRouteWithoutProgramFails) {
    // The source has to exist, because a missing one gives an empty pointer and would hide the
    // error expected here.
    need("mono44.wav");
    // The route is set by hand because extract_by passes on the installed ffmpeg, while these
    // calls need no path at all or one that leads nowhere.
    engine::force_program_route(true);
    EXPECT_THROW(engine::extract_audio(std::nullopt, (*dir / "mono44.wav").string(), (*dir / "x.f32").string()),
                 std::runtime_error);
    EXPECT_THROW(engine::extract_audio(std::string("/nonexistent/ffmpeg"), (*dir / "mono44.wav").string(),
                                       (*dir / "x.f32").string()),
                 std::runtime_error);
    engine::force_program_route(false);
}
