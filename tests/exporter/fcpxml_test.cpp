/*
 * Checks the FCPXML writer at three levels: its time arithmetic, the exact bytes it produces and
 * the structure of the parsed document. Most tests build a job with the shared helpers, pass it
 * through write(), which exports to a scratch folder and reads the result back, and then query the
 * returned document by element name. The byte copy is used where parsing would hide a difference,
 * such as escapes and line endings. The failure test calls the writer directly, because it needs
 * the output path to outlive the call.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <fstream>
#include <set>
#include <stdexcept>

#include "exporter/fcpxml.h"
#include "helpers.h"

using bvtest::audio;
using bvtest::clip;
using bvtest::place;
using bvtest::Scratch;
using bvtest::slurp;
using bvtest::video;
using exporter::fd;
using exporter::t;
using exporter::write_fcpxml;

namespace {

// One exported timeline, as raw bytes, as a parsed tree and with the summary the writer returned.
// Nodes obtained from xml are only handles into it, so the Doc has to outlive them.
struct Doc {
    std::string bytes;
    pugi::xml_document xml;
    exporter::FcpxmlInfo info;
};

// Exports a job and loads the result. The scratch folder is gone once this returns, which is why
// the bytes are read here. The name defaults to "S" so that jobs without a folder still have a
// title; pass an empty one to get the title derived from the folder.
std::unique_ptr<Doc> write(const engine::SyncResult& job, const exporter::FpsChoice& fps = {},
                           const std::string& name = "S", const exporter::Markers& m = {},
                           const exporter::ClipMarkers& cm = {}) {
    Scratch s;
    auto d = std::make_unique<Doc>();
    d->info = write_fcpxml(job, s.path("t.fcpxml"), fps, name, m, cm);
    d->bytes = slurp(s.path("t.fcpxml"));
    auto ok = d->xml.load_string(d->bytes.c_str());
    // Not fatal: on a parse error the caller still gets a Doc and its own checks fail after this
    // one.
    EXPECT_TRUE(ok) << ok.description();
    return d;
}

pugi::xml_node gap(const Doc& d) { return d.xml.select_node("//gap").node(); }

// A missing attribute also comes back as an empty string. Tests that require absence therefore
// look at the attribute handle itself instead of using this.
std::string attr(pugi::xml_node n, const char* a) { return n.attribute(a).as_string(); }

// The name goes between single quotes in the XPath, so it must not contain an apostrophe. Without
// a match the result is a null node, whose attributes read as empty.
pugi::xml_node asset(const Doc& d, const std::string& name) {
    return d.xml.select_node(("//asset[@name='" + name + "']").c_str()).node();
}

pugi::xml_node clip_el(const Doc& d, const std::string& name) {
    return d.xml.select_node(("//asset-clip[@name='" + name + "']").c_str()).node();
}

// The writer ends lines with CRLF while the expected text in the source has bare LF. The input
// must not contain CR already, or it would be doubled.
std::string lf_to_crlf(const std::string& lf) {
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

TEST(FcpxmlTime, FrameDurationsAndTimesOverStandardRates) {
    struct Row {
        double fps;
        std::pair<int64_t, int64_t> fd;
        const char* t1;
        const char* t3;
        const char* t30;
        const char* t100;
    };
    // The pairs are the frame duration before reduction: 1001 over 1000 times the timebase for
    // NTSC rates, 100 over 100 times the rate for whole ones. Times are reduced, and a whole
    // number of seconds drops the denominator: 100 frames at 25 are 10000/2500, written "4s",
    // while 30 frames at 29.97 are 30030/30000, written "1001/1000s".
    const Row rows[] = {
        {23.976, {1001, 24000}, "1001/24000s", "1001/8000s", "1001/800s", "1001/240s"},
        {24, {100, 2400}, "1/24s", "1/8s", "5/4s", "25/6s"},
        {25, {100, 2500}, "1/25s", "3/25s", "6/5s", "4s"},
        {29.97, {1001, 30000}, "1001/30000s", "1001/10000s", "1001/1000s", "1001/300s"},
        {30, {100, 3000}, "1/30s", "1/10s", "1s", "10/3s"},
        {50, {100, 5000}, "1/50s", "3/50s", "3/5s", "2s"},
        {59.94, {1001, 60000}, "1001/60000s", "1001/20000s", "1001/2000s", "1001/600s"},
        {60, {100, 6000}, "1/60s", "1/20s", "1/2s", "5/3s"},
    };
    for (const auto& r : rows) {
        auto f = fd(r.fps);
        EXPECT_EQ(f, r.fd) << r.fps;
        EXPECT_EQ(t(1, f), r.t1);
        EXPECT_EQ(t(3, f), r.t3);
        EXPECT_EQ(t(30, f), r.t30);
        EXPECT_EQ(t(100, f), r.t100);
    }
    EXPECT_EQ(t(0, fd(25)), "0s");
    // The sign stays on the numerator, and negative times are reduced like positive ones.
    EXPECT_EQ(t(-3, fd(25)), "-3/25s");
    EXPECT_EQ(t(-25, fd(25)), "-1s");
    EXPECT_EQ(t(-1, fd(29.97)), "-1001/30000s");
}

TEST(Fcpxml, SmallEventByteForByte) {
    engine::SyncResult job;
    job.folder = R"(D:\Boda Ana)";
    place(job, clip(0, "A001.MOV", "Cam", 10.0, video(1920, 1080, 25.0), audio(2),
                    R"(C:\Boda\A001.MOV)"), 0.0);
    // 12.5 s at 25 fps is 312.5 frames, which rounds to the even 312. Starting at frame 25, the
    // clip ends at 337, the sequence length expected below. The asset keeps the unrounded length,
    // 600000/48000 s, on the 48000 base even though the sound runs at 44100.
    place(job, clip(1, "ZOOM0001.WAV", "Zoom", 12.5, std::nullopt, audio(1, 44100),
                    R"(C:\Boda\ZOOM0001.WAV)"), 1.0);
    // The clip remains synchronised but gains the note about the camera clock.
    job.approx.insert(1);
    // The empty name makes the title come from the last part of the folder. The project marker
    // counts from the timeline's start, the clip marker from the start of its own clip.
    auto d = write(job, "auto", "", {{3.0, "Anillos", ""}}, {{1, {{2.0, "Sí", "ok"}}}});
    const std::string want = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE fcpxml>
<fcpxml version="1.9">
  <resources>
    <format id="r1" frameDuration="1/25s" width="1920" height="1080" />
    <asset id="r101" name="A001.MOV" start="0s" duration="480000/48000s" hasVideo="1" hasAudio="1" format="r1" videoSources="1" audioSources="1" audioChannels="2" audioRate="48000">
      <media-rep kind="original-media" src="file:///C:/Boda/A001.MOV" />
    </asset>
    <asset id="r102" name="ZOOM0001.WAV" start="0s" duration="600000/48000s" hasVideo="0" hasAudio="1" audioSources="1" audioChannels="1" audioRate="44100">
      <media-rep kind="original-media" src="file:///C:/Boda/ZOOM0001.WAV" />
    </asset>
  </resources>
  <library>
    <event name="Boda Ana (Brisvane)">
      <project name="Boda Ana (Brisvane)">
        <sequence format="r1" duration="337/25s" tcStart="0s" tcFormat="NDF" audioLayout="stereo" audioRate="48k">
          <spine>
            <gap name="Brisvane" offset="0s" start="0s" duration="337/25s">
              <asset-clip ref="r101" lane="1" name="A001.MOV" offset="0s" start="0s" duration="10s" />
              <asset-clip ref="r102" lane="-1" name="ZOOM0001.WAV" offset="1s" start="0s" duration="312/25s" audioRole="dialogue">
                <note>Colocado por la hora de la cámara (aprox. ±1 s)</note>
                <marker start="2s" duration="1/25s" value="Sí" note="ok" />
              </asset-clip>
              <marker start="3s" duration="1/25s" value="Anillos" />
            </gap>
          </spine>
        </sequence>
      </project>
    </event>
  </library>
</fcpxml>
)XML";
    // Comparing bytes also pins attribute order, indentation, line endings and the final line
    // break, none of which the parsed tree would show.
    EXPECT_EQ(d->bytes, lf_to_crlf(want));
    EXPECT_EQ(d->info.fps, 25.0);
    EXPECT_EQ(d->info.lanes_video, 1);
    EXPECT_EQ(d->info.lanes_audio, 1);
}

TEST(Fcpxml, AssetsAndFormats) {
    engine::SyncResult job;
    // Its 100 s outweigh the 20 s of UHD material, so 1920x1080 at 25 becomes the sequence format,
    // r1.
    place(job, clip(0, "hd.mp4", "A", 100.0, video(1920, 1080, 25.0), audio(6)), 0.0);
    // 32 channels are written as 24, the upper limit. The next clip has 0 channels at rate 0 and
    // falls back to 2 at 48000.
    place(job, clip(1, "uhd.mp4", "B", 10.0, video(3840, 2160, 50.0), audio(32, 44100)), 0.0);
    place(job, clip(2, "uhd2.mp4", "C", 10.0, video(3840, 2160, 50.0), audio(0, 0)), 0.0);
    place(job, clip(3, "n1.mp4", "D", 1.0, video(1280, 720, 29.97), std::nullopt), 0.0);
    // 29.970029 resolves to the same 1001/30000 s frame as 29.97, so both clips share r3 rather
    // than getting a format each.
    place(job, clip(4, "n2.mp4", "E", 1.0, video(1280, 720, 29.970029), std::nullopt), 0.0);
    place(job, clip(5, "z.wav", "Z", 0.0, std::nullopt, audio(2)), 0.0);
    place(job, clip(6, "nosize.mp4", "F", 1.0, video(0, 0, 0.0), std::nullopt), 0.0);
    auto d = write(job);
    std::vector<std::string> formats, order;
    for (auto n : d->xml.child("fcpxml").child("resources").children()) {
        order.push_back(attr(n, "id"));
        if (std::string(n.name()) == "format") {
            formats.push_back(attr(n, "id") + " " + attr(n, "frameDuration") + " " +
                              attr(n, "width") + "x" + attr(n, "height"));
        }
    }
    // A new format stands just before the first asset that uses it.
    EXPECT_EQ(order, (std::vector<std::string>{"r1", "r101", "r2", "r102", "r103", "r3", "r104",
                                               "r105", "r106", "r107"}));
    EXPECT_EQ(formats, (std::vector<std::string>{"r1 1/25s 1920x1080", "r2 1/50s 3840x2160",
                                                 "r3 1001/30000s 1280x720"}));
    EXPECT_EQ(attr(asset(*d, "hd.mp4"), "audioChannels"), "6");
    EXPECT_EQ(attr(asset(*d, "uhd.mp4"), "audioChannels"), "24");
    EXPECT_EQ(attr(asset(*d, "uhd.mp4"), "audioRate"), "44100");
    EXPECT_EQ(attr(asset(*d, "uhd2.mp4"), "audioChannels"), "2");
    EXPECT_EQ(attr(asset(*d, "uhd2.mp4"), "audioRate"), "48000");
    EXPECT_EQ(attr(asset(*d, "n2.mp4"), "format"), "r3");
    // A clip without size or rate takes the sequence's.
    EXPECT_EQ(attr(asset(*d, "nosize.mp4"), "format"), "r1");
    auto mute = asset(*d, "n1.mp4");
    EXPECT_EQ(attr(mute, "hasAudio"), "0");
    EXPECT_FALSE(mute.attribute("audioSources"));
    EXPECT_FALSE(mute.attribute("audioChannels"));
    EXPECT_FALSE(mute.attribute("audioRate"));
    auto rec = asset(*d, "z.wav");
    EXPECT_EQ(attr(rec, "hasVideo"), "0");
    // The asset states the true length of zero, although a clip takes up at least one frame on the
    // timeline.
    EXPECT_EQ(attr(rec, "duration"), "0/48000s");
    EXPECT_FALSE(rec.attribute("format"));
    EXPECT_FALSE(rec.attribute("videoSources"));
    EXPECT_EQ(attr(clip_el(*d, "z.wav"), "audioRole"), "dialogue");
    EXPECT_FALSE(clip_el(*d, "hd.mp4").attribute("audioRole"));
}

TEST(Fcpxml, LaneNumbersAndSoundInVideoLanes) {
    engine::SyncResult job;
    place(job, clip(0, "a.mp4", "A", 10.0, video(1920, 1080, 25.0), audio(2)), 0.0);
    // Group A also has a camera file, so this recording stays in the camera's lane. It starts
    // after a.mp4 has ended, and both fit in lane 1.
    place(job, clip(1, "a.wav", "A", 10.0, std::nullopt, audio(2)), 20.0);
    place(job, clip(2, "b.mp4", "B", 10.0, video(1920, 1080, 25.0), audio(2)), 0.0);
    place(job, clip(3, "x.wav", "X", 10.0, std::nullopt, audio(1)), 0.0);
    place(job, clip(4, "y.wav", "Y", 10.0, std::nullopt, audio(1)), 0.0);
    auto d = write(job);
    std::vector<std::string> lanes;
    for (auto c : gap(*d).children("asset-clip")) lanes.push_back(attr(c, "lane"));
    // Camera lanes count up from 1 and sound lanes count down from -1.
    EXPECT_EQ(lanes, (std::vector<std::string>{"1", "1", "2", "-1", "-2"}));
    EXPECT_EQ(d->info.lanes_video, 2);
    EXPECT_EQ(d->info.lanes_audio, 2);
    // A sound file inside a camera lane still carries the dialogue role.
    EXPECT_EQ(attr(clip_el(*d, "a.wav"), "audioRole"), "dialogue");
}

TEST(Fcpxml, NoteBeforeMarkersAndMarkerRanges) {
    engine::SyncResult job;
    place(job, clip(0, "a.mp4", "A", 4.0, video(1920, 1080, 25.0), audio(2)), 0.0);
    place(job, clip(1, "b.mp4", "B", 4.0, video(1920, 1080, 25.0), audio(2)), 10.0);
    // Clip 1 now counts as not placed.
    job.synced.erase(1);
    job.approx.insert(1);  // not placed wins over approximate
    job.unsynced_start = 10.0;
    exporter::ClipMarkers cm = {
        {1, {{0.0, "cero", ""}, {4.0, "fin", ""}, {-0.2, "antes", ""}, {1.0, "uno", "a\nb\t\"c\""}}}};
    // The timeline ends at 14 s, frame 350. The marker there is one frame too late, while 13.96 s
    // is frame 349, the last valid one.
    auto d = write(job, "auto", "S", {{0.0, "inicio", ""}, {14.0, "total", ""}, {13.96, "último", ""}},
                   cm);
    auto b = clip_el(*d, "b.mp4");
    std::vector<std::string> kids;
    for (auto k : b.children()) kids.push_back(std::string(k.name()) + ":" + attr(k, "start"));
    // A note has no start attribute, hence the bare "note:". It has to come before the markers.
    EXPECT_EQ(kids, (std::vector<std::string>{"note:", "marker:0s", "marker:1s"}));
    EXPECT_STREQ(b.child("note").text().as_string(), "SIN SINCRONIZAR");
    EXPECT_FALSE(b.find_child_by_attribute("marker", "value", "cero").attribute("note"));
    // Searched in the bytes because a parser turns a literal line break or tab in an attribute
    // into a space; only character references keep them.
    EXPECT_NE(d->bytes.find("note=\"a&#10;b&#09;&quot;c&quot;\""), std::string::npos);
    EXPECT_FALSE(clip_el(*d, "a.mp4").first_child());

    std::vector<std::string> gm;
    for (auto m : gap(*d).children("marker")) gm.push_back(attr(m, "value") + "@" + attr(m, "start"));
    // The marker for the unsynchronised stretch is written ahead of the project's own markers,
    // whatever their times.
    EXPECT_EQ(gm, (std::vector<std::string>{"SIN SINCRONIZAR@10s", "inicio@0s", "último@349/25s"}));

    job.unsynced_start.reset();
    // Without a start for the stretch there is no marker, even though clip 1 is still
    // unsynchronised. The temporary Doc lives until the end of the statement, long enough for the
    // node to be read.
    EXPECT_FALSE(gap(*write(job)).child("marker"));
    engine::SyncResult unplaced;
    // A start without any clips must not produce a marker either.
    unplaced.unsynced_start = 0.0;
    auto e = write(unplaced);
    EXPECT_FALSE(gap(*e).first_child());
}

TEST(Fcpxml, EmptyEventAndNames) {
    engine::SyncResult empty;
    empty.folder = R"(D:\Boda Ana)";
    auto d = write(empty, "auto", "");
    // An empty timeline still lasts one frame, and without material the rate falls back to 25 fps.
    EXPECT_NE(d->bytes.find("<gap name=\"Brisvane\" offset=\"0s\" start=\"0s\" duration=\"1/25s\" />"),
              std::string::npos);
    auto res = d->xml.child("fcpxml").child("resources");
    EXPECT_EQ(std::distance(res.children().begin(), res.children().end()), 1);
    EXPECT_EQ(attr(res.child("format"), "width"), "1920");
    EXPECT_EQ(attr(d->xml.select_node("//event").node(), "name"), "Boda Ana (Brisvane)");
    EXPECT_EQ(attr(d->xml.select_node("//project").node(), "name"), "Boda Ana (Brisvane)");
    EXPECT_EQ(d->info.lanes_video, 0);
    EXPECT_EQ(d->info.lanes_audio, 0);

    engine::SyncResult job;
    place(job, clip(0, "a & \"b\".mp4", "A", 1.0, video(1920, 1080, 25.0), std::nullopt), 0.0);
    auto e = write(job, "auto", "Boda & \"Ana\"");
    EXPECT_NE(e->bytes.find("name=\"a &amp; &quot;b&quot;.mp4\""), std::string::npos);
    EXPECT_NE(e->bytes.find("<event name=\"Boda &amp; &quot;Ana&quot;\">"), std::string::npos);
}

TEST(Fcpxml, NtscSequenceFrames) {
    engine::SyncResult job;
    // At 30000/1001 fps, 10 s is 299.7 frames and 60 s is 1798.2. The sequence ends at frame 300 +
    // 1798 = 2098, or 1050049/15000 s.
    place(job, clip(0, "a.mp4", "A", 60.0, video(1920, 1080, 29.97), audio(2)), 10.0);
    auto d = write(job);
    auto c = clip_el(*d, "a.mp4");
    // 10 s -> 300 frames, 60 s -> 1798 frames of 1001/30000 s.
    EXPECT_EQ(attr(c, "offset"), "1001/100s");
    EXPECT_EQ(attr(c, "duration"), "899899/15000s");
    EXPECT_EQ(attr(d->xml.select_node("//sequence").node(), "duration"), "1050049/15000s");
    EXPECT_EQ(attr(d->xml.select_node("//format").node(), "frameDuration"), "1001/30000s");
}

TEST(Fcpxml, ManyFormatsNeverShareAnIdWithAnAsset) {
    engine::SyncResult job;
    for (int i = 0; i < 120; ++i) {
        // A different width per clip forces a format per clip. Format ids then run from r1 to
        // r120, past r101, where assets start in smaller events, so asset ids have to begin
        // higher, at r1001.
        place(job, clip(i, "c" + std::to_string(i) + ".mp4", "A", 1.0, video(640 + i, 480, 25.0),
                        std::nullopt), i * 2.0);
    }
    auto d = write(job);
    std::set<std::string> ids;
    for (auto n : d->xml.child("fcpxml").child("resources").children()) {
        EXPECT_TRUE(ids.insert(attr(n, "id")).second) << attr(n, "id");
    }
    // 120 assets and 120 formats: all sizes tie at one second, so the sequence takes the first one
    // and shares r1 with c0.mp4.
    EXPECT_EQ(ids.size(), 240u);
    EXPECT_EQ(attr(asset(*d, "c0.mp4"), "id"), "r1001");
}

TEST(Fcpxml, FailuresLeaveAnEarlierFileAlone) {
    Scratch s;
    engine::SyncResult job;
    place(job, clip(0, "a.mp4", "A", 1.0, video(1920, 1080, 25.0), std::nullopt), 0.0);
    std::string out = s.path("t.fcpxml");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // writer runs.
    std::ofstream(out) << "earlier";
    EXPECT_THROW(write_fcpxml(job, out, "x"), std::invalid_argument);
    // Added without place(), so id 9 has no position and the writer throws out_of_range. The first
    // attempt fails earlier, on a rate that is not a number.
    job.clips.push_back(clip(9, "b.mp4", "A", 1.0, std::nullopt, std::nullopt));
    EXPECT_THROW(write_fcpxml(job, out), std::out_of_range);
    EXPECT_EQ(slurp(out), "earlier");
}
