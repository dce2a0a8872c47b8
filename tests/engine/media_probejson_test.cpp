// The program route's reading of ffprobe's JSON: stream choice, cover pictures, defaults,
// tag names, durations, and odd fields giving no record instead of an error.
#include <gtest/gtest.h>

#include "engine/probe.h"

using engine::probe_from_ffprobe_json;

namespace {

// Feeds hand-written ffprobe output to probe_from_ffprobe_json and checks the record, with no
// media file or program involved. doc() wraps stream and format text into a whole document, so a
// case spells out only the part it varies. The path passed along matters too, because its
// extension helps decide whether a video stream is a cover picture. Absent fields take defaults,
// while broken JSON or a field of the wrong kind gives no record at all.
const char* kVideo = R"({"codec_type":"video","codec_name":"h264","width":1920,"height":1080,
  "avg_frame_rate":"30000/1001","r_frame_rate":"30000/1001","nb_frames":"300",
  "disposition":{"attached_pic":0},"duration":"10.010000"})";
const char* kAudio = R"({"codec_type":"audio","codec_name":"aac","channels":2,
  "sample_rate":"48000","disposition":{"attached_pic":0},"duration":"10.000000"})";

// Joins text without checking or escaping it. streams goes inside the array, so several objects
// need commas between them, while format must be a complete JSON value such as "{}".
std::string doc(const std::string& streams, const std::string& format = R"({"duration":"10.010000"})") {
    return R"({"streams":[)" + streams + R"(],"format":)" + format + "}";
}

}  // namespace

TEST(ProbeJson, VideoAndAudio) {
    const auto p = probe_from_ffprobe_json(doc(std::string(kVideo) + "," + kAudio), "/x/a.mp4");
    ASSERT_TRUE(p);
    // The container's 10.01 is used; the audio stream's own 10.0 does not replace it.
    EXPECT_EQ(p->duration, 10.01);
    ASSERT_TRUE(p->video);
    EXPECT_EQ(*p->video, (engine::VideoInfo{1920, 1080, 29.97, "h264"}));
    ASSERT_TRUE(p->audio);
    EXPECT_EQ(*p->audio, (engine::AudioInfo{2, 48000, "aac"}));
    EXPECT_EQ(p->created, "");
    EXPECT_EQ(p->make, "");
    EXPECT_EQ(p->fecha, "");
}

TEST(ProbeJson, EmptyOutputAndBrokenOutput) {
    // Empty text counts as success with nothing known and gives a default record. This is what a
    // program that exits with 0 and prints nothing leads to.
    const auto empty = probe_from_ffprobe_json("", "/x/a.mp4");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, engine::ProbeInfo{});
    // Cut-off JSON, a valid document that is not an object, and plain text all give no record,
    // unlike the empty text above.
    EXPECT_FALSE(probe_from_ffprobe_json("{\"streams\": [", "/x/a.mp4"));
    EXPECT_FALSE(probe_from_ffprobe_json("[]", "/x/a.mp4"));
    EXPECT_FALSE(probe_from_ffprobe_json("not json", "/x/a.mp4"));
}

TEST(ProbeJson, FrameRateFallbacks) {
    struct Case { const char* avg; const char* r; double fps; };
    // avg_frame_rate comes first. When it is undefined (0/0), zero (0/1) or empty, r_frame_rate is
    // used, and after that 25. So "0/1" with "24000/1001" gives 23.976, while "12/1" keeps 12
    // although the other field says 25. The chosen rate is also snapped: "24.2" becomes 24.
    const Case cases[] = {
        {"0/0", "25/1", 25.0}, {"0/1", "24000/1001", 23.976}, {"0/0", "0/0", 25.0},
        {"", "", 25.0},        {"12/1", "25/1", 12.0},        {"24.2", "0/0", 24.0},
    };
    for (const auto& c : cases) {
        const std::string v = std::string(R"({"codec_type":"video","codec_name":"h264","width":64,"height":48,)") +
                              R"("avg_frame_rate":")" + c.avg + R"(","r_frame_rate":")" + c.r + R"("})";
        const auto p = probe_from_ffprobe_json(doc(v), "/x/a.mp4");
        ASSERT_TRUE(p && p->video) << c.avg << " " << c.r;
        EXPECT_EQ(p->video->fps, c.fps) << c.avg << " " << c.r;
    }
    // With every field but the type absent, the stream still counts as video: size 0 by 0, the 25
    // fps default and an empty codec name.
    const auto p = probe_from_ffprobe_json(doc(R"({"codec_type":"video"})"), "/x/a.mp4");
    ASSERT_TRUE(p && p->video);
    EXPECT_EQ(*p->video, (engine::VideoInfo{0, 0, 25.0, ""}));
}

TEST(ProbeJson, AudioDefaults) {
    struct Case { const char* stream; int channels; int rate; };
    // Absent, null and empty values take the defaults of 1 channel and 48000 Hz. Zero is treated
    // differently in the two fields: 0 channels becomes 1, but a rate of "0" stays 0.
    const Case cases[] = {
        {R"({"codec_type":"audio"})", 1, 48000},
        {R"({"codec_type":"audio","channels":null,"sample_rate":""})", 1, 48000},
        {R"({"codec_type":"audio","channels":0,"sample_rate":"0"})", 1, 0},
        {R"({"codec_type":"audio","channels":6,"sample_rate":"44100"})", 6, 44100},
    };
    for (const auto& c : cases) {
        const auto p = probe_from_ffprobe_json(doc(c.stream), "/x/a.wav");
        ASSERT_TRUE(p && p->audio) << c.stream;
        EXPECT_EQ(p->audio->channels, c.channels) << c.stream;
        EXPECT_EQ(p->audio->rate, c.rate) << c.stream;
    }
}

TEST(ProbeJson, CoverPictures) {
    struct Case { const char* path; const char* video; bool is_video; };
    // Three separate rules can drop a video stream, and one is enough. Extension and codec name
    // are compared without regard to case, as .M4A and PNG show. The last two rows are the limits:
    // mjpeg with 2 frames is a video, and so is h264 with a single frame, because h264 is not a
    // still-image codec.
    const Case cases[] = {
        // Attached picture disposition.
        {"/x/a.mp4", R"({"codec_type":"video","codec_name":"h264","width":64,"disposition":{"attached_pic":1}})", false},
        // Any video stream of a file named like an audio file.
        {"/x/song.M4A", R"({"codec_type":"video","codec_name":"h264","width":64,"nb_frames":"500"})", false},
        {"/x/take.wav", R"({"codec_type":"video","codec_name":"h264","width":64})", false},
        // A still-image codec with at most one frame ("N/A", missing and "0" count as one).
        {"/x/a.mp4", R"({"codec_type":"video","codec_name":"png","width":64,"nb_frames":"1"})", false},
        {"/x/a.mp4", R"({"codec_type":"video","codec_name":"PNG","width":64})", false},
        {"/x/a.mkv", R"({"codec_type":"video","codec_name":"mjpeg","width":64,"nb_frames":"N/A"})", false},
        {"/x/a.mkv", R"({"codec_type":"video","codec_name":"mjpeg","width":64,"nb_frames":"0"})", false},
        {"/x/a.mp4", R"({"codec_type":"video","codec_name":"mjpeg","width":64,"nb_frames":"2"})", true},
        {"/x/a.mp4", R"({"codec_type":"video","codec_name":"h264","width":64,"nb_frames":"1"})", true},
    };
    for (const auto& c : cases) {
        // The audio stream is added to each case to show that dropping a picture leaves the audio
        // record in place.
        const auto p = probe_from_ffprobe_json(doc(std::string(c.video) + "," + kAudio), c.path);
        ASSERT_TRUE(p) << c.video;
        EXPECT_EQ(p->video.has_value(), c.is_video) << c.path << " " << c.video;
        EXPECT_TRUE(p->audio);
    }
}

TEST(ProbeJson, ThumbnailBeforeCameraVideo) {
    const std::string thumb = R"({"codec_type":"video","codec_name":"mjpeg","width":160,"height":120,"disposition":{"attached_pic":1}})";
    // Dropping the thumbnail must not end the search: the next video stream is taken, so the width
    // is 1920 and not 160.
    const auto p = probe_from_ffprobe_json(doc(thumb + "," + kVideo), "/x/C0001.MOV");
    ASSERT_TRUE(p && p->video);
    EXPECT_EQ(p->video->width, 1920);
}

TEST(ProbeJson, DurationFallbacks) {
    struct Case { std::string json; double duration; };
    const std::string v_na = R"({"codec_type":"video","codec_name":"h264","width":64,"duration":"N/A"})";
    const std::string a_35 = R"({"codec_type":"audio","codec_name":"aac","duration":"3.5"})";
    const std::string data = R"({"codec_type":"data","duration":"9.0"})";
    // The container's duration is tried first, then the streams chosen for the record, and 0 is
    // the last resort. With "7.25" on the container and "3.5" on the audio the answer is 7.25;
    // with an empty, unreadable or absent container value it is 3.5. The data stream's 9.0 is
    // passed over even when nothing else can be read.
    const Case cases[] = {
        {doc(v_na + "," + a_35, "{}"), 3.5},                      // "N/A" skipped, next chosen stream
        {doc(v_na + "," + a_35, R"({"duration":"abc"})"), 3.5},   // unreadable container duration
        {doc(data + "," + v_na, "{}"), 0.0},                      // other streams never count
        {doc(a_35, R"({"duration":"7.25"})"), 7.25},
        {doc(a_35, R"({"duration":""})"), 3.5},
        {R"({"streams":[)" + a_35 + "]}", 3.5},
    };
    for (const auto& c : cases) {
        const auto p = probe_from_ffprobe_json(c.json, "/x/a.mp4");
        ASSERT_TRUE(p) << c.json;
        EXPECT_EQ(p->duration, c.duration) << c.json;
    }
}

TEST(ProbeJson, Tags) {
    struct Case { const char* tags; const char* created; const char* make; const char* fecha; };
    // For make, com.apple.quicktime.make comes before make, and make before
    // com.android.manufacturer; an empty value is passed over for the next name. Where two keys
    // differ only in case, the one written later wins, so "first" gives way to "second". Values
    // are kept as written, with the spaces around " 2025 " intact.
    const Case cases[] = {
        {R"({"Creation_Time":"2025-10-04T09:08:35.000000Z"})", "2025-10-04T09:08:35.000000Z", "", ""},
        {R"({"com.apple.quicktime.make":"","make":"SONY"})", "", "SONY", ""},
        {R"({"com.android.manufacturer":"Google","MAKE":"Canon"})", "", "Canon", ""},
        {R"({"com.android.manufacturer":"Google"})", "", "Google", ""},
        {R"({"com.apple.quicktime.make":"Apple","make":"SONY"})", "", "Apple", ""},
        {R"({"make":"first","MAKE":"second"})", "", "second", ""},
        {R"({"DATE":" 2025 ","creation_time":""})", "", "", " 2025 "},
    };
    for (const auto& c : cases) {
        const auto p = probe_from_ffprobe_json(doc(kAudio, std::string(R"({"duration":"1.0","tags":)") + c.tags + "}"),
                                               "/x/a.mov");
        ASSERT_TRUE(p) << c.tags;
        EXPECT_EQ(p->created, c.created) << c.tags;
        EXPECT_EQ(p->make, c.make) << c.tags;
        EXPECT_EQ(p->fecha, c.fecha) << c.tags;
    }
}

TEST(ProbeJson, WidthZeroStillVideoOnThisRoute) {
    // The empty format object makes the duration come from the stream, so the 4.0 below shows that
    // a stream without a size still counts as chosen.
    const auto p = probe_from_ffprobe_json(
        doc(R"({"codec_type":"video","codec_name":"h264","width":0,"height":0,"avg_frame_rate":"25/1","duration":"4.0"})", "{}"),
        "/x/a.mp4");
    ASSERT_TRUE(p && p->video);
    EXPECT_EQ(p->video->width, 0);
    EXPECT_EQ(p->duration, 4.0);
}

TEST(ProbeJson, OddFieldsGiveNoRecord) {
    // Unlike the null and empty values in AudioDefaults, these are present but of the wrong kind,
    // and one such field voids the whole record. "fast" is a string, as sample_rate should be, but
    // cannot be read as a number.
    const char* odd[] = {
        R"({"streams":[{"codec_type":"video","width":"wide"}]})",
        R"({"streams":[{"codec_type":"video","width":[1]}]})",
        R"({"streams":[{"codec_type":"audio","channels":{"n":2}}]})",
        R"({"streams":[{"codec_type":"audio","sample_rate":"fast"}]})",
        R"({"streams":[{"codec_type":"audio","codec_name":5}]})",
        R"({"streams":"none"})",
        R"({"streams":[7]})",
        R"({"format":"x"})",
        R"({"format":{"tags":{"make":3}}})",
    };
    // An exception leaving the parser would fail the test too, so bad input has to come back as an
    // empty result.
    for (const char* j : odd) EXPECT_FALSE(probe_from_ffprobe_json(j, "/x/a.mp4")) << j;
}
