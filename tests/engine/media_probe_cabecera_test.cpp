// A container's length claim held to what the file's bytes can carry, on both probe routes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/files.h"
#include "engine/media.h"
#include "engine/probe.h"
#include "support/wav_hostil.h"

TEST(ProbeLength, HeldToTheFileSize) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        double duration;
        uint64_t bytes;
        double pcm_rate;
        double want;
    };
    const Case cases[] = {
        {1.0, 96044, 96000, 1.0},                   // a true claim stays
        {9.6e13, 96044, 96000, 96044 / 96000.0},    // 2^62 samples over one second of PCM
        {3600, 1000, 0, 1000},                      // compressed: at most a second per byte
        {30, 1000, 0, 30},
        {nan, 1000, 0, 0}, {inf, 1000, 0, 0}, {-5, 1000, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(engine::held_to_size(c.duration, c.bytes, c.pcm_rate), c.want) << c.duration;
}

TEST(ProbeLengthE2E, AnRf64ClaimingTwoToTheSixtyTwoSamplesIsOneSecondLong) {
    base::TempDir d("bv_probecab_");
    const std::string rf64 = (d.path() / "grabadora.wav").string(), wav = (d.path() / "larga.wav").string();
    testsupport::write_rf64_claiming(rf64, 1ull << 62);
    testsupport::write_wav_claiming(wav, 0xFFFFFFF0u);
    for (const std::string& p : {rf64, wav}) {
        const auto av = engine::probe_av(p);
        ASSERT_TRUE(av && av->audio) << p;
        EXPECT_NEAR(av->duration, 1.0, 0.01) << p;
        const auto ffprobe = engine::find_tool("ffprobe");
        if (!ffprobe) continue;
        const auto cli = engine::probe_cli(ffprobe, p);
        ASSERT_TRUE(cli && cli->audio) << p;
        EXPECT_NEAR(cli->duration, 1.0, 0.01) << p;
    }
}
