// Probing real files made with ffmpeg: both routes give the same record, and that record agrees
// with ffprobe's own JSON read here independently.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "base/threads.h"
#include "engine/fixtures.h"
#include "engine/media.h"
#include "engine/probe.h"

namespace fs = std::filesystem;
using fixtures::AudioSpec;

namespace {

// Makes a set of small media files with ffmpeg once for the suite, notes beside each the record it
// should give, and probes them through the library route (probe_av) and the program route
// (probe_cli). The two records must equal each other, the noted values and what ffprobe's JSON
// says. A second fixture makes one short WAV for each test and covers failures: unreadable files,
// a missing or misbehaving program, and libraries switched off. The switch set by
// force_program_route outlasts the call that sets it, so code that turns it on has to turn it off
// again or later probes take the wrong route.
struct Expect {
    std::optional<engine::VideoInfo> video;
    std::optional<engine::AudioInfo> audio;
    std::string created, make, fecha;
};

// The shared data sits behind static pointers because it is built once and used by the suite's
// tests. A null dir means that the files were never made.
class ProbeE2E : public ::testing::Test {
protected:
    static inline fixtures::TempFolder* dir = nullptr;
    static inline std::map<std::string, Expect>* expect = nullptr;

    static void SetUpTestSuite() {
        // Returning here leaves dir null, which SetUp turns into a skip.
        if (fixtures::ffmpeg().empty()) return;
        dir = new fixtures::TempFolder();
        expect = new std::map<std::string, Expect>();
        const fs::path d = dir->path();
        auto& e = *expect;
        const engine::AudioInfo aac2{2, 48000, "aac"};
        std::vector<std::function<void()>> jobs;
        // Made at once and not queued: the jobs for cover.mp3, the still files and thumb.mkv read
        // this picture, and the jobs may run in any order.
        fixtures::make_picture(d / "pic.png");

        jobs.push_back([d] { fixtures::make_video(d / "v2997.mp4", 3.0, "30000/1001", 320, 240, AudioSpec{}); });
        // 30000/1001 is 29.97003 and the record holds the snapped 29.97, so the later comparison
        // can be exact.
        e["v2997.mp4"] = {engine::VideoInfo{320, 240, 29.97, "h264"}, aac2, "", "", ""};

        jobs.push_back([d] {
            // use_metadata_tags makes the MOV muxer write the metadata keys under their own names.
            fixtures::make_video(d / "v25.mov", 2.0, "25", 640, 360, AudioSpec{},
                                 {"-metadata", "creation_time=2025-10-04T09:08:35.000000Z", "-metadata",
                                  "make=SONY", "-movflags", "use_metadata_tags"});
        });
        e["v25.mov"] = {engine::VideoInfo{640, 360, 25.0, "h264"}, aac2, "2025-10-04T09:08:35.000000Z", "SONY", ""};

        jobs.push_back([d] {
            AudioSpec wav;
            wav.rate = 44100;
            wav.codec = "pcm_s16le";
            fixtures::make_audio(d / "a.wav", 2.0, wav);
        });
        e["a.wav"] = {std::nullopt, engine::AudioInfo{2, 44100, "pcm_s16le"}, "", "", ""};

        jobs.push_back([d] {
            AudioSpec mp3;
            mp3.rate = 44100;
            mp3.channels = 1;
            mp3.codec = "libmp3lame";
            fixtures::make_audio(d / "a.mp3", 2.0, mp3);
        });
        e["a.mp3"] = {std::nullopt, engine::AudioInfo{1, 44100, "mp3"}, "", "", ""};

        // Only the codec is set, so the expected 2 channels at 48000 Hz are AudioSpec's defaults.
        jobs.push_back([d] {
            AudioSpec flac;
            flac.codec = "flac";
            fixtures::make_audio(d / "a.flac", 2.0, flac);
        });
        e["a.flac"] = {std::nullopt, engine::AudioInfo{2, 48000, "flac"}, "", "", ""};

        const std::string tone = "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=2";
        // The attached_pic disposition marks the picture as cover art, so the record must hold
        // audio and no video. The single aevalsrc expression gives one channel.
        jobs.push_back([d, tone] {
            fixtures::run_ffmpeg({"-f", "lavfi", "-i", tone, "-i", (d / "pic.png").string(), "-map", "0:a", "-map",
                                  "1:v", "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic",
                                  (d / "cover.mp3").string()});
        });
        e["cover.mp3"] = {std::nullopt, engine::AudioInfo{1, 44100, "mp3"}, "", "", ""};

        // A single PNG frame as a plain video track of an audio container and of an .mp4.
        for (const char* name : {"still.mka", "still.mp4"}) {
            // name is captured by value because the job runs after this loop has ended. No
            // disposition marks the picture in these files, yet the expected record still has no
            // video.
            jobs.push_back([d, tone, name] {
                fixtures::run_ffmpeg({"-f", "lavfi", "-i", tone, "-i", (d / "pic.png").string(), "-map", "0:a",
                                      "-map", "1:v", "-c:a", "aac", "-c:v", "png", (d / name).string()});
            });
            e[name] = {std::nullopt, engine::AudioInfo{1, 44100, "aac"}, "", "", ""};
        }

        // The counterpart of the still files: mjpeg also stores single pictures, but 2 seconds at
        // 5 frames a second make about 10 frames, so this track must stay a video.
        jobs.push_back([d] {
            fixtures::VideoSpec mj;
            mj.codec = "mjpeg";
            mj.pix_fmt = "yuvj420p";
            fixtures::make_video(d / "mjpeg.mp4", 2.0, "5", 64, 48, std::nullopt, {}, mj);
        });
        e["mjpeg.mp4"] = {engine::VideoInfo{64, 48, 5.0, "mjpeg"}, std::nullopt, "", "", ""};

        jobs.push_back([d] { fixtures::make_video(d / "noaudio.mp4", 2.0, "30000/1001", 320, 240, std::nullopt); });
        e["noaudio.mp4"] = {engine::VideoInfo{320, 240, 29.97, "h264"}, std::nullopt, "", "", ""};

        // Matroska keeps other tag names in upper case: names compare in lower case.
        jobs.push_back([d] {
            fixtures::make_video(d / "tags.mkv", 2.0, "24000/1001", 320, 240, AudioSpec{},
                                 {"-metadata", "Creation_Time=2025-10-04T09:08:35.000000Z", "-metadata",
                                  "make=Canon", "-metadata", "date=2025-10-04"});
        });
        e["tags.mkv"] = {engine::VideoInfo{320, 240, 23.976, "h264"}, aac2, "2025-10-04T09:08:35.000000Z", "Canon",
                         "2025-10-04"};

        // Transport stream whose timestamps start 100 s in.
        jobs.push_back([d] {
            // The record's length must be about 2 seconds, the span of the stream. An end
            // timestamp near 102 taken as the length would fail the comparison with ffprobe's
            // duration.
            fixtures::VideoSpec m2v;
            m2v.codec = "mpeg2video";
            AudioSpec ac3;
            ac3.codec = "ac3";
            fixtures::make_video(d / "cam.mts", 2.0, "30000/1001", 320, 240, ac3, {"-output_ts_offset", "100"}, m2v);
        });
        e["cam.mts"] = {engine::VideoInfo{320, 240, 29.97, "mpeg2video"}, engine::AudioInfo{2, 48000, "ac3"}, "", "",
                        ""};

        // A one-frame picture track ahead of the camera's video.
        jobs.push_back([d] {
            // Mapping 1:v first makes the PNG stream 0 and the H.264 stream 1. The expected 50 fps
            // H.264 record shows that the first video stream is not taken blindly.
            fixtures::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=50:duration=1", "-i",
                                  (d / "pic.png").string(), "-map", "1:v", "-map", "0:v", "-c:v:0", "png", "-c:v:1",
                                  "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                  (d / "thumb.mkv").string()});
        });
        e["thumb.mkv"] = {engine::VideoInfo{320, 240, 50.0, "h264"}, std::nullopt, "", "", ""};

        // Each job writes only its own output file. The map of expected records was filled above
        // on this thread, so the workers share nothing that changes.
        base::parallel_for(jobs.size(), 4, [&](size_t i) { jobs[i](); });
    }

    // Also runs when ffmpeg was missing; deleting null pointers does nothing. Clearing them keeps
    // SetUp's check right if the suite is run again in the same process.
    static void TearDownTestSuite() {
        delete dir;
        delete expect;
        dir = nullptr;
        expect = nullptr;
        engine::force_program_route(false);
    }

    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the body can use dir and expect
        // without a check.
        if (!dir) GTEST_SKIP() << "ffmpeg not installed";
    }

    static std::optional<engine::ProbeInfo> probe_by(bool program, const fs::path& p) {
        engine::force_program_route(program);
        auto r = engine::probe(fixtures::ffprobe(), p.string());
        engine::force_program_route(false);
        return r;
    }
};

}  // namespace

// One test over every fixture: the set is made once per process. The routes are called
// directly (not through the route switch) so the files can be probed in parallel.
TEST_F(ProbeE2E, BothRoutesAgreeWithEachOtherAndWithFfprobe) {
    // The map's keys are copied into a vector so that one index ties a name to its results.
    std::vector<std::string> names;
    for (const auto& kv : *expect) names.push_back(kv.first);
    struct Got { std::optional<engine::ProbeInfo> lib, cli; std::string json; };
    std::vector<Got> got(names.size());
    // got has its full size beforehand and each worker writes only got[i], so no lock is needed.
    // The assertions wait until the probing is done.
    base::parallel_for(names.size(), 4, [&](size_t i) {
        const fs::path p = *dir / names[i];
        got[i].lib = engine::probe_av(p.string());
        got[i].cli = engine::probe_cli(fixtures::ffprobe(), p.string());
        got[i].json = fixtures::ffprobe_json(p);
    });
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const Expect& want = expect->at(name);
        SCOPED_TRACE(name);
        const auto& lib = got[i].lib;
        const auto& cli = got[i].cli;
        ASSERT_TRUE(lib);
        ASSERT_TRUE(cli);
        // Compares the durations too, which Expect does not hold; the JSON check below ties them
        // to ffprobe's value.
        EXPECT_EQ(*lib, *cli);
        EXPECT_EQ(lib->video, want.video);
        EXPECT_EQ(lib->audio, want.audio);
        EXPECT_EQ(lib->created, want.created);
        EXPECT_EQ(lib->make, want.make);
        EXPECT_EQ(lib->fecha, want.fecha);

        // ffprobe's own JSON, read here without the code under test.
        const auto j = nlohmann::json::parse(got[i].json);
        // ffprobe writes the duration as decimal text. The comparison has no tolerance, so the
        // library route must give the very double that this text parses to.
        EXPECT_EQ(lib->duration, std::stod(j["format"]["duration"].get<std::string>()));
        int n_video = 0, n_audio = 0;
        for (const auto& s : j["streams"]) {
            // Only the first audio stream is compared with the record. The short-circuit makes
            // n_audio count audio streams alone.
            if (s["codec_type"] == "audio" && n_audio++ == 0) {
                ASSERT_TRUE(lib->audio);
                EXPECT_EQ(lib->audio->channels, s["channels"].get<int>());
                EXPECT_EQ(lib->audio->rate, std::stoi(s["sample_rate"].get<std::string>()));
                EXPECT_EQ(lib->audio->codec, s["codec_name"].get<std::string>());
            }
            // The record does not say which stream it came from, so streams are matched by width
            // and then compared on height and codec. A file recorded without video stops at
            // lib->video, before any width is read.
            if (s["codec_type"] == "video" && lib->video && s["width"].get<int>() == lib->video->width) {
                ++n_video;
                EXPECT_EQ(lib->video->height, s["height"].get<int>());
                EXPECT_EQ(lib->video->codec, s["codec_name"].get<std::string>());
            }
        }
        EXPECT_EQ(n_audio > 0, lib->audio.has_value());
        // Checked in one direction only: a file with cover art has a video stream in the JSON and
        // rightly no video in its record.
        if (lib->video) {
            EXPECT_GE(n_video, 1);
        }
    }
}

class ProbeFailuresE2E : public ::testing::Test {
protected:
    fixtures::TempFolder dir;
    void SetUp() override {
        if (fixtures::ffmpeg().empty()) GTEST_SKIP() << "ffmpeg not installed";
        AudioSpec a;
        a.codec = "pcm_s16le";
        fixtures::make_audio(dir / "a.wav", 1.0, a);
    }
    // Runs even when a fatal assertion ends a test early, so the switch cannot stay on for the
    // next test.
    void TearDown() override { engine::force_program_route(false); }
    std::optional<engine::ProbeInfo> probe_by(bool program, const fs::path& p) {
        engine::force_program_route(program);
        auto r = engine::probe(fixtures::ffprobe(), p.string());
        engine::force_program_route(false);
        return r;
    }
};

TEST_F(ProbeFailuresE2E, UnreadableFilesGiveNoRecordOnBothRoutes) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // first probe. missing.mov is never created.
    std::ofstream(dir / "fake.mp4") << "this is not a video";
    for (bool program : {false, true}) {
        EXPECT_FALSE(probe_by(program, dir / "fake.mp4")) << program;
        EXPECT_FALSE(probe_by(program, dir / "missing.mov")) << program;
    }
}

TEST_F(ProbeFailuresE2E, ProgramRouteFailuresGiveNoRecord) {
    engine::force_program_route(true);
    // With the switch on, the library route cannot stand in for a missing program. The WAV itself
    // is good, so the failure comes from the tool.
    EXPECT_FALSE(engine::probe(std::nullopt, (dir / "a.wav").string()));
    EXPECT_FALSE(engine::probe(std::string("/nonexistent/ffprobe"), (dir / "a.wav").string()));
    struct Fake { const char* name; const char* script; bool record; };
    // The exit status outweighs the output: valid JSON with status 1 gives no record. No output
    // with status 0 gives a default record, and a width that is not a number gives none.
    const Fake fakes[] = {
        {"exit1", "#!/bin/sh\necho '{}'\nexit 1\n", false},
        {"silent", "#!/bin/sh\nexit 0\n", true},
        {"odd", "#!/bin/sh\necho '{\"streams\":[{\"codec_type\":\"video\",\"width\":\"x\"}]}'\n", false},
    };
    for (const auto& f : fakes) {
        const fs::path tool = dir / f.name;
        // The file must be closed before it is run, since Linux refuses to execute a file that is
        // open for writing; the temporary closes it here. The next line adds the execute
        // permission.
        std::ofstream(tool) << f.script;
        fs::permissions(tool, fs::perms::owner_all);
        // x.mp4 does not exist and the scripts never look at it, so the result depends only on
        // their status and output.
        const auto r = engine::probe(tool.string(), (dir / "x.mp4").string());
        EXPECT_EQ(r.has_value(), f.record) << f.name;
        if (r) {
            EXPECT_EQ(*r, engine::ProbeInfo{});
        }
    }
    engine::force_program_route(false);
}

TEST_F(ProbeFailuresE2E, AvOpenRefusesWhenLibrariesAreOff) {
    // The same file opens here and is refused once the switch is on, so the later AvError comes
    // from the switch and not from the file.
    EXPECT_NO_THROW(engine::av_open((dir / "a.wav").string()));
    EXPECT_THROW(engine::av_open((dir / "missing.mp4").string()), engine::AvError);
    engine::force_program_route(true);
    EXPECT_THROW(engine::av_open((dir / "a.wav").string()), engine::AvError);
    engine::force_program_route(false);
}
