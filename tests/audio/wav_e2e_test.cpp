// Every 24-bit WAV the writer makes is read by ffprobe and sox with the right rate, channels,
// sample size and length, and by the lazy reader sample for sample.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "audio/wav.h"
#include "fixtures.h"
#include "helpers.h"

using namespace audio;
using audio_test::salida;
using audio_test::Tmp;

namespace {

// Asks for the first audio stream only, printed as bare key=value lines. A field that ffprobe
// leaves out reads as an empty string through operator[], so the comparison fails instead of
// throwing.
std::map<std::string, std::string> ffprobe_campos(const std::string& path) {
    std::string out = salida({audio_test::programa("ffprobe"), "-v", "error", "-select_streams", "a:0", "-show_entries",
                              "stream=codec_name,sample_rate,channels,bits_per_sample,duration_ts", "-of",
                              "default=nw=1", path});
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        // Splits at the first equals sign, so a value may contain others; lines without one are
        // skipped.
        if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

std::string sox_i(const std::string& flag, const std::string& path) {
    // The trailing line ending is removed so that the answer compares equal to a plain number.
    std::string s = salida({base::which("sox"), "--i", flag, path});
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

TEST(WavE2E, ReadByFfprobeSoxAndTheReader) {
    if (base::which("sox").empty()) GTEST_SKIP() << "sox is not installed";
    struct Case {
        int rate, ch;
        // Block sizes are in frames. The 12345 mono frames of the second case make an odd data
        // size, 37035 bytes, and the last case writes no block at all.
        std::vector<size_t> bloques;
    } cases[] = {
        {48000, 2, {48000}},
        {44100, 1, {10000, 2345}},
        {96000, 6, {1, 1000}},
        {22050, 8, {3, 4}},
        {32000, 3, {}},
    };
    Tmp t;
    for (const auto& c : cases) {
        const std::string dst = t / ("r" + std::to_string(c.rate) + "_" + std::to_string(c.ch) + ".wav");
        size_t total = 0;
        for (size_t b : c.bloques) total += b;
        std::vector<float> x = audio_test::ruido(total * c.ch, 0.5f, static_cast<uint32_t>(c.rate + c.ch));
        WavNuevo w(dst, c.rate, c.ch, total);
        size_t off = 0;
        for (size_t b : c.bloques) {
            // The offset counts floats, so frames are multiplied by the channel count, while the
            // block length stays in frames.
            w.escribir(x.data() + off * c.ch, b);
            off += b;
        }
        // Must come before the tools run: until then the samples sit under the partial name and
        // dst does not exist.
        w.terminar();

        auto m = ffprobe_campos(dst);
        EXPECT_EQ(m["codec_name"], "pcm_s24le") << dst;
        EXPECT_EQ(m["sample_rate"], std::to_string(c.rate)) << dst;
        EXPECT_EQ(m["channels"], std::to_string(c.ch)) << dst;
        EXPECT_EQ(m["bits_per_sample"], "24") << dst;
        if (total > 0) {
            // The stream's time base is one sample period, so duration_ts is the frame count.
            EXPECT_EQ(m["duration_ts"], std::to_string(total)) << dst;
        } else {
            EXPECT_TRUE(m["duration_ts"] == "N/A" || m["duration_ts"] == "0") << m["duration_ts"];  // nothing to time
        }

        EXPECT_EQ(sox_i("-r", dst), std::to_string(c.rate)) << dst;
        EXPECT_EQ(sox_i("-c", dst), std::to_string(c.ch)) << dst;
        EXPECT_EQ(sox_i("-b", dst), "24") << dst;
        // This sox flag reports samples per channel, so it too must equal the frame count.
        EXPECT_EQ(sox_i("-s", dst), std::to_string(total)) << dst;

        LectorWav24 r = leer_wav24(dst, c.ch);
        ASSERT_EQ(r.size(), total);
        Samples back = r[all_rows()];
        // The input cannot be expected back unchanged, since it was rounded to 24 bits. Applying
        // the same conversion and divisor gives the exact float the reader must return.
        for (size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(back.data[i], static_cast<float>(muestra24(x[i])) / 8388607.0f) << dst << " " << i;
    }
}
