// A test of the real program on media made once for the whole suite (FFmpeg-made recordings in a
// folder kept until the suite ends); each test is skipped where FFmpeg is missing.
#pragma once
#include <map>
#include <string>
#include <utility>

#include "engine/fixtures.h"
#include "test_support.h"

namespace testsupport {

// `make` builds the suite's media in the folder it is given; the tests read it as media_.
template <class Media, Media (*make)(const fs::path&)>
class ProgramMediaTest : public ProgramTest {
protected:
    using ProgramTest::ProgramTest;

    static void SetUpTestSuite() {
        if (fixtures::ffmpeg().empty()) return;
        dir_ = new fixtures::TempFolder();
        media_ = make(dir_->path());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Starts the program as start_program does, or skips the test when there is no media.
    void start_on_media(std::map<std::string, std::string> env = {}) {
        if (!dir_) GTEST_SKIP() << "ffmpeg missing";
        start_program(std::move(env));
    }

    static inline fixtures::TempFolder* dir_ = nullptr;
    static inline Media media_;
};

}  // namespace testsupport
