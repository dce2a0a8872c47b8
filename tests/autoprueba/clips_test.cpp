// Test clips through both routes, checked with the ffprobe program, and the picture fingerprint.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "autoprueba/senales.h"
#include "autoprueba/video.h"
#include "base/json.h"
#include "base/process.h"
#include "engine/media.h"

namespace fs = std::filesystem;
using namespace autoprueba;

namespace {

// Gives an empty folder named after the test and the process. The caller removes it at its end, so
// a test stopped early by an ASSERT leaves it behind.
fs::path tmpdir(const std::string& name) {
    fs::path p = fs::temp_directory_path() / ("bv_autoprueba_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// The option -count_packets makes ffprobe read the whole file and fill in nb_read_packets, which
// the frame count check needs.
base::json ffprobe(const fs::path& p) {
    const auto r = base::run({"ffprobe", "-v", "error", "-count_packets", "-show_streams", "-of", "json", p.string()});
    EXPECT_TRUE(r.ok()) << r.err;
    return base::loads(r.out);
}

// Despite the name this is Gaussian noise, not a tone. The generator restarts from the same seed
// on each call, so equal lengths give identical samples; the fingerprint checks below count on
// that.
std::vector<float> tono(double s) {
    Rng r(4);
    std::vector<float> x(static_cast<size_t>(s * FS));
    for (auto& v : x) v = static_cast<float>(0.2 * r.normal());
    return x;
}

}  // namespace

TEST(ClipsE2E, LibraryRouteStreams) {
    ASSERT_TRUE(engine::have_av());
    const fs::path dir = tmpdir("clips");
    // AAC usually packs 1024 samples to a frame: 210 full frames make 215040 and leave 960 for the
    // last.
    const auto x = tono(4.5);  // 216000 samples: the last audio frame is shorter
    struct Caso { std::string name; int fps; std::string acodec; std::string want_a; };
    for (const Caso& c : {Caso{"A001.MP4", 25, "aac", "aac"}, Caso{"B001.MOV", 50, "pcm_s16le", "pcm_s16le"}}) {
        const fs::path p = dir / c.name;
        _write_video_av(p.string(), x, c.fps, c.acodec);
        const auto j = ffprobe(p);
        // Must be an ASSERT, since both streams are indexed right after it.
        ASSERT_EQ(j["streams"].size(), 2u) << c.name;
        const auto& v = j["streams"][0];
        const auto& a = j["streams"][1];
        EXPECT_EQ(v["codec_name"], "mpeg4");
        EXPECT_EQ(v["width"], 96);
        EXPECT_EQ(v["height"], 64);
        EXPECT_EQ(v["pix_fmt"], "yuv420p");
        EXPECT_EQ(v["r_frame_rate"], std::to_string(c.fps) + "/1");
        // The cast drops a partial frame: 4.5 s at 25 fps is 112.5, so 112 packets are expected;
        // at 50 fps it is exactly 225.
        EXPECT_EQ(v["nb_read_packets"], std::to_string(static_cast<int>(4.5 * c.fps)));
        EXPECT_EQ(a["codec_name"], c.want_a);
        EXPECT_EQ(a["channels"], 2);
        EXPECT_EQ(a["sample_rate"], "48000");
        // Duration is checked for PCM only; AAC works in fixed blocks, so its stream needn't last
        // exactly 4.5 s.
        if (c.acodec == "pcm_s16le") {
            // PCM keeps every sample: 216000 of them.
            EXPECT_NEAR(std::stod(a["duration"].get<std::string>()), 4.5, 1e-3);
        }
    }
    // The picture fingerprint follows the packets only: same clip twice, same print; other
    // pictures, another print; a file without pictures raises.
    const auto h1 = _vhash((dir / "A001.MP4").string());
    // Encodes the same input a second time; tono(4.5) equals x sample for sample.
    _write_video_av((dir / "A002.MP4").string(), tono(4.5), 25, "aac");
    ASSERT_TRUE(h1);
    EXPECT_EQ(h1->size(), 64u);
    EXPECT_EQ(h1, _vhash((dir / "A002.MP4").string()));
    // The other clip was written at 50 fps, so its pictures differ from those of the 25 fps one.
    EXPECT_NE(h1, _vhash((dir / "B001.MOV").string()));
    _write_wav((dir / "s.wav").string(), x);
    // A WAV has no video stream, so this must throw rather than return an empty result or a hash
    // of nothing.
    EXPECT_ANY_THROW(_vhash((dir / "s.wav").string()));
    // Same input, same bytes: the wedding follows from its seed alone.
    _write_video_av((dir / "B002.MOV").string(), x, 50, "pcm_s16le");
    EXPECT_EQ(_sha((dir / "B001.MOV").string()), _sha((dir / "B002.MOV").string()));
    _write_video_av((dir / "A003.MP4").string(), x, 25, "aac");
    // Compares whole files where the fingerprint compares pictures, so anything that varies
    // between runs, such as a creation time in the header, would break it.
    EXPECT_EQ(_sha((dir / "A001.MP4").string()), _sha((dir / "A003.MP4").string()));
    fs::remove_all(dir);
}

TEST(ClipsE2E, ProgramRouteAndItsFailures) {
    const fs::path dir = tmpdir("cli");
    const auto x = tono(1.0);
    const auto ff = engine::find_tool("ffmpeg");
    ASSERT_TRUE(ff);
    _write_video_cli((dir / "A001.MP4").string(), x, 25, "aac", ff);
    EXPECT_TRUE(fs::exists(dir / "A001.MP4"));
    // The sound passes through a WAV named after the target plus ".wav", which must be gone after
    // a success.
    EXPECT_FALSE(fs::exists(dir / "A001.MP4.wav"));
    const auto j = ffprobe(dir / "A001.MP4");
    EXPECT_EQ(j["streams"][0]["codec_name"], "mpeg4");
    EXPECT_EQ(j["streams"][1]["codec_name"], "aac");
    // No program, or a failing one: an error, and the temporary WAV stays.
    EXPECT_ANY_THROW(_write_video_cli((dir / "B.MOV").string(), x, 50, "pcm_s16le", std::nullopt));
    // The WAV is written before the missing program is noticed, so it's there even though nothing
    // was run.
    EXPECT_TRUE(fs::exists(dir / "B.MOV.wav"));
    // /bin/false starts normally and exits with a non-zero code, which covers a program that runs
    // and fails, as opposed to one that is absent.
    EXPECT_ANY_THROW(_write_video_cli((dir / "C.MOV").string(), x, 50, "pcm_s16le", std::string("/bin/false")));
    EXPECT_TRUE(fs::exists(dir / "C.MOV.wav"));
    fs::remove_all(dir);
}
