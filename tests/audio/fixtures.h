// Media fixtures for the audio layer's end-to-end tests, made at test time with the ffmpeg
// program, and runs of ffprobe and sox.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "engine/media.h"

namespace audio_test {

inline std::string programa(const std::string& name) {
    std::optional<std::string> p = engine::find_tool(name);
    if (p) return *p;
    std::string w = base::which(name);
    return w;
}

// Runs ffmpeg with "-nostdin -v error -y" and the arguments; fails the test when it fails.
inline void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {programa("ffmpeg"), "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::RunResult r = base::run(argv);
    ASSERT_TRUE(r.ok()) << r.err;
}

inline std::string salida(const std::vector<std::string>& argv) {
    base::RunResult r = base::run(argv);
    EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.err;
    return r.out;
}

}  // namespace audio_test
