/*
 * Builds small sync results by hand, has the Premiere writer turn them into timelines in a scratch
 * folder, and checks the output both as raw bytes and as a parsed XML tree. The helper write()
 * does the round trip and returns the bytes, the tree and the writer's own summary together; seq,
 * tracks, items, text and marker_ins then pick values out of the tree. Bytes are compared where
 * parsing would hide a difference, such as line ends and escapes. The later tests call the writers
 * directly, to see what happens to an existing file on failure, on a full disk and with several
 * threads writing from one result.
 */
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "exporter/fcpxml.h"
#include "exporter/premiere.h"
#include "exporter/report.h"
#include "helpers.h"
#include "premiere_golden.h"
#include "support/disco_lleno.h"

using bvtest::audio;
using bvtest::clip;
using bvtest::place;
using bvtest::Scratch;
using bvtest::slurp;
using bvtest::video;
using engine::Marker;
using exporter::write_premiere_xml;

namespace {

// Lets the expected text be kept with plain LF line ends while the writer emits CRLF. The input
// must hold no CR of its own: an existing CRLF would come out with two CRs.
std::string crlf(const std::string& lf) {
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The nodes handed out by the helpers below are handles into xml, so a Doc has to outlive them.
// pugi::xml_document cannot be copied, which is why write() passes the Doc around by unique_ptr.
struct Doc {
    std::string bytes;
    pugi::xml_document xml;
    exporter::PremiereInfo info;
};

// Bytes and tree are both held in memory before the Scratch folder goes out of scope, so callers
// need no file afterwards. The default fps, name and marker arguments let a test spell out just
// what it is about.
std::unique_ptr<Doc> write(const engine::SyncResult& job, const exporter::FpsChoice& fps = {},
                           const std::string& name = "Boda (Brisvane)",
                           const exporter::Markers& m = {}, const exporter::ClipMarkers& cm = {}) {
    Scratch s;
    auto d = std::make_unique<Doc>();
    d->info = write_premiere_xml(job, s.path("t.xml"), fps, name, m, cm);
    d->bytes = slurp(s.path("t.xml"));
    // pugixml's default parsing turns CRLF into LF and decodes entities, so line ends and escaping
    // can be checked on bytes alone. The check below is an EXPECT because ASSERT needs a function
    // returning void; after a parse failure the Doc is still returned.
    auto ok = d->xml.load_string(d->bytes.c_str());
    EXPECT_TRUE(ok) << ok.description();
    return d;
}

// A missing child gives a null node, and further lookups on that give null nodes too, so a
// malformed document shows up as a failed comparison and not as a crash.
pugi::xml_node seq(const Doc& d) { return d.xml.child("xmeml").child("sequence"); }

std::vector<pugi::xml_node> tracks(const Doc& d, const char* kind) {
    std::vector<pugi::xml_node> out;
    for (auto t : seq(d).child("media").child(kind).children("track")) out.push_back(t);
    return out;
}

std::vector<pugi::xml_node> items(pugi::xml_node track) {
    std::vector<pugi::xml_node> out;
    for (auto c : track.children("clipitem")) out.push_back(c);
    return out;
}

// An absent element and an empty one both read as "", so tests that care about absence look at the
// node itself.
std::string text(pugi::xml_node n, const char* path) {
    return n.first_element_by_path(path).text().as_string();
}

// Looks at direct children alone: called on the sequence, it leaves out markers nested in clip
// items. The frame numbers stay strings, so the comparison also covers how they are printed.
std::vector<std::string> marker_ins(pugi::xml_node parent) {
    std::vector<std::string> out;
    for (auto m : parent.children("marker")) out.push_back(m.child("in").text().as_string());
    return out;
}

// Lane A: two camera clips with stereo sound; lane B: one mono recording.
engine::SyncResult numbering_example() {
    // At 25 fps the second camera clip starts at 12 s, frame 300, and lasts 8 s, 200 frames. The
    // recording runs from 1 s to 31 s and so sets the end of the timeline at frame 775.
    engine::SyncResult job;
    job.folder = R"(C:\Boda)";
    place(job, clip(0, "A001.MOV", "Cámara A", 10.0, video(1920, 1080, 25.0), audio(2),
                    R"(C:\Boda\Cámara A\A001.MOV)"), 0.0);
    place(job, clip(1, "A002.MOV", "Cámara A", 8.0, video(1920, 1080, 25.0), audio(2),
                    R"(C:\Boda\Cámara A\A002.MOV)"), 12.0);
    place(job, clip(2, "ZOOM0001.WAV", "Zoom", 30.0, std::nullopt, audio(1),
                    R"(C:\Boda\Zoom\ZOOM0001.WAV)"), 1.0);
    // Clip 1 is marked as placed approximately, so the expected text also covers how such a clip
    // is written.
    job.approx.insert(1);
    return job;
}

}  // namespace

TEST(PremiereXml, NumberingExampleByteForByte) {
    auto job = numbering_example();
    // One sequence marker at 2 s and one marker on clip 0 at 1 s are added, so that both kinds
    // appear in the expected text.
    auto d = write(job, "auto", "Boda Ana & Luis (Brisvane)", {{2.0, "Anillos", ""}},
                   {{0, {{1.0, "Beso", "primero"}}}});
    EXPECT_EQ(d->bytes, crlf(bvtest::kPremiereNumberingExample));
    EXPECT_EQ(d->info.fps, 25.0);
    EXPECT_EQ(d->info.fps_label, "25");
    EXPECT_EQ(d->info.width, 1920);
    EXPECT_EQ(d->info.height, 1080);
    // 31 s × 25 fps: the end of the recording, not of the last camera clip, which stops at 20 s,
    // frame 500.
    EXPECT_EQ(d->info.frames, 775);
    EXPECT_EQ(d->info.video_tracks, 1);
    // The stereo camera lane takes two audio tracks and the mono recorder lane one.
    EXPECT_EQ(d->info.audio_tracks, 3);
    using Lanes = std::vector<std::pair<std::string, std::vector<int>>>;
    EXPECT_EQ(d->info.lanes, (Lanes{{"Cámara A", {0, 1}}, {"Zoom", {2}}}));
    EXPECT_EQ(d->info.layout.of(job, 1).start_f, 300);
    EXPECT_EQ(d->info.layout.of(job, 1).dur_f, 200);
}

// A lane gets as many audio tracks as its widest clip needs, with two as the limit: the
// six-channel file does not widen Rec beyond stereo. Lav adds one track and Rec two, which makes
// three.
TEST(PremiereXml, SourceChannelsOfStereoAndMonoLanes) {
    engine::SyncResult job;
    place(job, clip(0, "st.wav", "Rec", 10, std::nullopt, audio(2)), 0.0);
    place(job, clip(1, "mono.wav", "Rec", 10, std::nullopt, audio(1)), 20.0);
    place(job, clip(2, "six.wav", "Rec", 10, std::nullopt, audio(6)), 40.0);
    place(job, clip(3, "lav.wav", "Lav", 10, std::nullopt, audio(1)), 0.0);
    place(job, clip(4, "mute.mp4", "Cam", 10, video(1920, 1080, 25.0), std::nullopt), 0.0);
    auto d = write(job);
    auto v = tracks(*d, "video");
    auto a = tracks(*d, "audio");
    ASSERT_EQ(v.size(), 1u);
    ASSERT_EQ(a.size(), 3u);
    // Lav (mono) comes before Rec (stereo: left, then right with the mono clip on channel 1).
    struct Want {
        size_t track;
        std::vector<std::string> ch;
        const char* out;
    };
    // The last row is the right track of Rec. The stereo and six-channel clips give it channel 2,
    // while the mono clip in the middle repeats channel 1 so that it sounds on both sides.
    const Want want[] = {{0, {"1"}, "1"}, {1, {"1", "1", "1"}, "1"}, {2, {"2", "1", "2"}, "2"}};
    for (const auto& w : want) {
        std::vector<std::string> ch;
        for (auto it : items(a[w.track])) ch.push_back(text(it, "sourcetrack/trackindex"));
        EXPECT_EQ(ch, w.ch) << w.track;
        EXPECT_EQ(text(a[w.track], "outputchannelindex"), w.out);
    }
    // A camera clip without sound and a clip on a mono lane stand alone: no links.
    EXPECT_FALSE(items(v[0])[0].child("link"));
    // The Lav clip has one audio item and no picture, so there is nothing to link it to.
    EXPECT_FALSE(items(a[0])[0].child("link"));
    // The mono clip in the stereo lane sits on both tracks, so its two items are linked although
    // the file has a single channel.
    EXPECT_TRUE(items(a[1])[1].child("link"));
    EXPECT_EQ(d->info.audio_tracks, 3);
}

// Two rates meet in one clip item: the item counts in sequence frames, while the file element
// counts in the frames of the file itself. Mixing them up would give wrong lengths for footage
// whose rate differs from the sequence.
TEST(PremiereXml, FileRateDurationAndOnlyFirstItemDescribesTheFile) {
    engine::SyncResult job;
    job.folder = "/bodas/x";
    place(job, clip(0, "a.mp4", "A", 100.0, video(1920, 1080, 25.0), audio(2)), 0.0);
    place(job, clip(1, "ntsc.mp4", "B", 10.0, video(1280, 720, 29.97), audio(2, 44100)), 5.0);
    place(job, clip(2, "z.wav", "Z", 10.0, std::nullopt, audio(1)), 0.0);
    auto d = write(job);
    auto v = tracks(*d, "video");
    auto ntsc = items(v[1])[0];
    // 10 s in sequence frames, 10 × 25 = 250. The file's own duration further down is 10 × 29.97 =
    // 299.7, rounded to 300.
    EXPECT_EQ(text(ntsc, "duration"), "250");
    EXPECT_EQ(text(ntsc, "file/rate/timebase"), "30");
    EXPECT_EQ(text(ntsc, "file/rate/ntsc"), "TRUE");
    EXPECT_EQ(text(ntsc, "file/duration"), "300");
    EXPECT_EQ(text(ntsc, "file/timecode/rate/timebase"), "30");
    EXPECT_EQ(text(ntsc, "file/media/video/samplecharacteristics/width"), "1280");
    EXPECT_EQ(text(ntsc, "file/media/audio/samplecharacteristics/samplerate"), "44100");
    EXPECT_EQ(text(ntsc, "file/media/audio/channelcount"), "2");
    EXPECT_EQ(text(ntsc, "rate/timebase"), "25");
    // The sound-only file takes the sequence rate and describes only audio.
    auto a = tracks(*d, "audio");
    // Lanes A and B take two audio tracks each, so the last track belongs to the recorder lane Z.
    auto zoom = items(a.back())[0];
    EXPECT_EQ(text(zoom, "file/rate/timebase"), "25");
    EXPECT_EQ(text(zoom, "file/duration"), "250");
    EXPECT_FALSE(zoom.first_element_by_path("file/media/video"));
    EXPECT_TRUE(zoom.first_element_by_path("file/media/audio"));
    // Every file id is described once, in the first item written for its clip.
    std::map<std::string, int> full, empty;
    // Counts file elements by id, split into those with content and bare references. Clip 0 has a
    // video item and two audio items, hence one full description and two references; clip 2 has a
    // single item and so no reference.
    for (auto x : d->xml.select_nodes("//file")) {
        auto f = x.node();
        (f.first_child() ? full : empty)[f.attribute("id").as_string()]++;
    }
    EXPECT_EQ(full, (std::map<std::string, int>{{"file-1", 1}, {"file-2", 1}, {"file-3", 1}}));
    EXPECT_EQ(empty, (std::map<std::string, int>{{"file-1", 2}, {"file-2", 2}}));
    // The address comes from the clip's own path; job.folder, "/bodas/x" here, plays no part in
    // it.
    EXPECT_EQ(text(items(v[0])[0], "file/pathurl"), "file://localhost/media/boda/a.mp4");
}

// Sequence markers are kept even before zero or past the end of the timeline, unlike clip markers,
// which are dropped outside their clip.
TEST(PremiereXml, SequenceMarkersAtRoundedFramesWhateverTheirRange) {
    engine::SyncResult job;
    place(job, clip(0, "a.wav", "A", 10.0, std::nullopt, audio(1)), 0.0);
    auto d = write(job, "25", "S",
                   {{0.5, "a", ""}, {0.54, "b", "c"}, {-1.0, "antes", ""}, {99.0, "tras", ""}});
    // Halves go to the even frame: 0.5 s × 25 = 12.5 becomes 12, and 0.54 s × 25 = 13.5 becomes
    // 14. The marker at 99 s lands on frame 2475, far beyond the 250 frames of the clip.
    EXPECT_EQ(marker_ins(seq(*d)), (std::vector<std::string>{"12", "14", "-25", "2475"}));
    // The real rate is used, not the timebase of 24: 600 s × 23.976 = 14385.6, so frame 14386,
    // where 24 would give 14400.
    auto d2 = write(job, "23.976", "S", {{10.0, "a", ""}, {600.0, "b", ""}});
    EXPECT_EQ(marker_ins(seq(*d2)), (std::vector<std::string>{"240", "14386"}));
    EXPECT_EQ(text(seq(*d2), "rate/timebase"), "24");
    EXPECT_EQ(text(seq(*d2), "rate/ntsc"), "TRUE");
}

// Clip marker times count from the start of the clip. The clip is placed at 3 s to show that its
// position is not added to them.
TEST(PremiereXml, ClipMarkersOnlyInsideTheClipAndOnlyOnItsFirstItem) {
    engine::SyncResult job;
    place(job, clip(0, "a.mp4", "A", 4.0, video(1920, 1080, 25.0), audio(2)), 3.0);
    exporter::ClipMarkers cm = {
        {0, {{0.0, "inicio", ""}, {4.0, "fin", ""}, {-0.1, "antes", ""}, {3.96, "último", "x"}}}};
    auto d = write(job, "auto", "S", {}, cm);
    auto v = tracks(*d, "video");
    auto first = items(v[0])[0];
    // The 4 s clip has frames 0 to 99. The marker at 3.96 s falls on frame 99 and stays; the one
    // at 4.0 s would be frame 100, already outside, and the one at -0.1 s lies before the start.
    EXPECT_EQ(marker_ins(first), (std::vector<std::string>{"0", "99"}));
    // An empty comment is still written, as an element without a text node. The parsed tree cannot
    // tell the self-closing form from an open and close pair, so the next check searches the
    // bytes.
    EXPECT_EQ(first.child("marker").child("comment").first_child().type(), pugi::node_null);
    EXPECT_NE(d->bytes.find("<comment />"), std::string::npos);
    // The two audio items belong to the same clip; repeating the markers there would show them
    // three times.
    for (auto t : tracks(*d, "audio")) {
        for (auto it : items(t)) EXPECT_FALSE(it.child("marker"));
    }
}

TEST(PremiereXml, UnsyncedMarkerAndColourLabels) {
    engine::SyncResult job;
    place(job, clip(0, "a.mp4", "A", 10.0, video(1920, 1080, 25.0), std::nullopt), 0.0);
    place(job, clip(1, "b.mp4", "B", 10.0, video(1920, 1080, 25.0), std::nullopt), 2.0);
    place(job, clip(2, "c.mp4", "C", 10.0, video(1920, 1080, 25.0), std::nullopt), 20.0);
    // Clip 2 is both approximate and unsynced. It gets the unsynced colour, Mango, which shows
    // that this state wins over Lavender for approximate clips.
    job.approx = {1, 2};
    job.synced.erase(2);
    job.unsynced_start = 20.0;
    auto d = write(job);
    auto v = tracks(*d, "video");
    EXPECT_FALSE(items(v[0])[0].child("labels"));
    EXPECT_EQ(text(items(v[1])[0], "labels/label2"), "Lavender");
    EXPECT_EQ(text(items(v[2])[0], "labels/label2"), "Mango");
    auto m = seq(*d).child("marker");
    EXPECT_EQ(text(m, "name"), "SIN SINCRONIZAR");
    EXPECT_EQ(text(m, "comment"),
              "A partir de aquí van los clips que Brisvane no ha podido sincronizar.");
    // 20 s × 25 fps.
    EXPECT_EQ(text(m, "in"), "500");
    EXPECT_EQ(text(m, "out"), "-1");

    // Zero is a real start time: the marker depends on whether a value is present, not on its
    // being non-zero. Clearing the value a few lines down removes the marker.
    job.unsynced_start = 0.0;
    EXPECT_EQ(marker_ins(seq(*write(job))), std::vector<std::string>{"0"});
    job.unsynced_start.reset();
    EXPECT_TRUE(marker_ins(seq(*write(job))).empty());
    // With no clips placed there is nothing for the marker to introduce, so it is left out even
    // though a start time is set.
    engine::SyncResult unplaced;
    unplaced.unsynced_start = 0.0;
    EXPECT_TRUE(marker_ins(seq(*write(unplaced))).empty());
}

// An empty name asks for the default one, built from the folder. With nothing placed the document
// still has a sequence with both format blocks, and its duration is 1 frame, not 0.
TEST(PremiereXml, EmptyAndSoundOnlyEvents) {
    engine::SyncResult empty;
    empty.folder = R"(D:\Boda Ana\)";
    auto d = write(empty, "auto", "");
    // The folder ends in a backslash, so its last component is empty and just the suffix remains.
    // The second event has the same folder without the backslash and gets the full name.
    EXPECT_EQ(text(seq(*d), "name"), " (Brisvane)");
    EXPECT_EQ(text(seq(*d), "duration"), "1");
    EXPECT_FALSE(d->xml.select_node("//track"));
    EXPECT_TRUE(seq(*d).first_element_by_path("media/video/format"));
    EXPECT_TRUE(seq(*d).first_element_by_path("media/audio/format"));
    EXPECT_EQ(d->info.video_tracks, 0);
    EXPECT_EQ(d->info.audio_tracks, 0);
    EXPECT_TRUE(d->info.lanes.empty());

    engine::SyncResult sound;
    sound.folder = R"(D:\Boda Ana)";
    place(sound, clip(0, "z.wav", "Z", 10.0, std::nullopt, audio(2)), 0.0);
    auto s = write(sound, "auto", "");
    EXPECT_EQ(text(seq(*s), "name"), "Boda Ana (Brisvane)");
    auto vid = seq(*s).child("media").child("video");
    // The format block is the sole child: a sound-only event gets no empty video track. With no
    // picture to measure, the format falls back to 25 fps and a width of 1920.
    EXPECT_EQ(std::distance(vid.children().begin(), vid.children().end()), 1);
    EXPECT_EQ(text(vid, "format/samplecharacteristics/rate/timebase"), "25");
    EXPECT_EQ(text(vid, "format/samplecharacteristics/width"), "1920");
    EXPECT_EQ(s->info.audio_tracks, 2);
}

TEST(PremiereXml, TextIsEscapedAndEveryLineEndsInCrLf) {
    engine::SyncResult job;
    place(job, clip(0, "a & <b>.mp4", "A", 10.0, video(1920, 1080, 29.97), audio(2)), 0.0);
    auto d = write(job, "auto", "Boda\n& <Luis>", {{1.0, "uno & <dos>", "línea\nnueva"}});
    // rfind with start position 0 can match at the very beginning only, so this is a prefix test.
    EXPECT_EQ(d->bytes.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE xmeml>\r\n", 0),
              0u);
    EXPECT_EQ(d->bytes.substr(d->bytes.size() - 10), "</xmeml>\r\n");
    // Covers line breaks inside user text as well as those of the layout, including the one in the
    // marker's comment. ASSERT stops at the first bare LF instead of reporting each one.
    for (size_t i = 0; i < d->bytes.size(); ++i) {
        if (d->bytes[i] == '\n') {
            ASSERT_EQ(d->bytes[i - 1], '\r') << i;
        }
    }
    EXPECT_NE(d->bytes.find("<name>Boda\r\n&amp; &lt;Luis&gt;</name>"), std::string::npos);
    EXPECT_NE(d->bytes.find("<name>uno &amp; &lt;dos&gt;</name>"), std::string::npos);
    EXPECT_NE(d->bytes.find("<name>a &amp; &lt;b&gt;.mp4</name>"), std::string::npos);
    // 29.97 is written as timebase 30 with the ntsc flag set, and its timecode is non-drop.
    EXPECT_EQ(text(seq(*d), "timecode/displayformat"), "NDF");
    EXPECT_EQ(text(seq(*d), "timecode/rate/timebase"), "30");
    EXPECT_EQ(text(seq(*d), "rate/ntsc"), "TRUE");
    EXPECT_EQ(d->info.fps_label, "29.97");
}

// The writer must reject bad input before it touches the target. Two different failures are tried
// on one existing file: an fps text that is no number, and a clip without a position.
TEST(PremiereXml, FailuresLeaveAnEarlierFileAlone) {
    Scratch s;
    auto job = numbering_example();
    std::string out = s.path("t.xml");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // writer runs.
    std::ofstream(out) << "earlier";
    EXPECT_THROW(write_premiere_xml(job, out, "rápido"), std::invalid_argument);
    EXPECT_EQ(slurp(out), "earlier");
    job.positions.erase(2);
    EXPECT_THROW(write_premiere_xml(job, out), std::out_of_range);
    EXPECT_EQ(slurp(out), "earlier");
    // A missing parent folder is an error; the writer does not create it.
    EXPECT_ANY_THROW(write_premiere_xml(numbering_example(), s.path("no/such/dir/t.xml")));
}

// A disk that fills up while a timeline, its FCPXML or the report is written: each writer says so
// in the user's words and leaves the earlier file whole, with no partial file beside it.
TEST(PremiereXml, FullDiskKeepsEveryEarlierResultWhole) {
    Scratch s;
    const auto job = numbering_example();
    using Writer = std::function<void(const std::string&)>;
    // The three writers are wrapped to one signature so the same scenario runs for each. They hold
    // job by reference, which is fine as it outlives the array.
    const std::pair<std::string, Writer> writers[] = {
        {"t.xml", [&job](const std::string& p) { write_premiere_xml(job, p); }},
        {"t.fcpxml", [&job](const std::string& p) { exporter::write_fcpxml(job, p); }},
        {"t - informe.csv", [&job](const std::string& p) { exporter::write_report(job, p); }},
    };
    namespace fs = std::filesystem;
    const fs::path lleno = s.path("lleno");
    fs::create_directories(lleno);
    // In this loop `write` is the writer under test and hides the helper of the same name. Being a
    // structured binding, it needs the explicit `write = write` capture below under C++17.
    for (const auto& [name, write] : writers) {
        SCOPED_TRACE(name);
        const std::string out = (lleno / name).string();
        // The first callback puts the earlier file in place and the second runs the writer. The
        // outcome comes back as one string: the message, then the file's content, then whether a
        // partial file remains.
        const auto said = testsupport::on_full_disk(
            lleno, [&](const fs::path&) { std::ofstream(out) << "earlier"; },
            [&, write = write](const fs::path&) {
                std::string r;
                try {
                    write(out);
                    r = "no exception";
                } catch (const std::runtime_error& e) {
                    r = e.what();
                }
                r += "|" + slurp(out);
                // symlink_status does not follow links, so even a dangling link under the partial
                // name counts as left behind.
                r += fs::exists(fs::symlink_status(out + ".parcial")) ? "|partial left" : "|clean";
                return r;
            });
        // Skipping returns from the whole test, so the remaining writers are not tried either.
        if (!said) GTEST_SKIP() << "no full disk can be made here (no mount namespaces)";
        EXPECT_EQ(*said, "No he podido escribir «" + out + "»: no queda espacio en el disco.|earlier|clean");
    }
}

// Writers only read the result: timelines written at once from one result on several threads
// are the same bytes as written one after the other.
TEST(PremiereXml, WritersOnOneResultAtOnceDoNotInterfere) {
    auto job = numbering_example();
    // The negative position makes the writers work out a shift of the timeline, which must not be
    // stored back into the shared result.
    place(job, clip(3, "B001.MOV", "Cámara B", 20.0, video(3840, 2160, 50.0), audio(2)), -1.5);
    Scratch s;
    // The references are written before any thread starts, so they cannot be affected by the
    // concurrency under test.
    exporter::write_premiere_xml(job, s.path("ref.xml"), "auto", "S");
    exporter::write_fcpxml(job, s.path("ref.fcpxml"), 25.0, "S");
    const std::string ref_xml = slurp(s.path("ref.xml")), ref_fcp = slurp(s.path("ref.fcpxml"));
    std::vector<std::thread> threads;
    // Each thread has its own two output files, leaving job as the data the writers share. A file
    // is rewritten ten times and its last version is compared.
    for (int i = 0; i < 4; ++i) {
        // `i` is captured by value because the loop changes it while the threads are running.
        threads.emplace_back([&, i] {
            // An exception that leaves a thread function ends the process through std::terminate,
            // so it is turned into a test failure here.
            try {
                for (int k = 0; k < 10; ++k) {
                    exporter::write_premiere_xml(job, s.path("x" + std::to_string(i)), "auto", "S");
                    exporter::write_fcpxml(job, s.path("f" + std::to_string(i)), 25, "S");
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
    }
    // Joining first makes sure the files are finished before they are read, and lets the vector be
    // destroyed: a std::thread still joinable at that point would also terminate the process.
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(slurp(s.path("x" + std::to_string(i))), ref_xml);
        EXPECT_EQ(slurp(s.path("f" + std::to_string(i))), ref_fcp);
    }
}

// The earliest clip, at -4 s, is moved to frame 0 and everything else moves with it by 4 × 25 =
// 100 frames. The timeline then spans -4 s to 10 s, 14 × 25 = 350 frames.
TEST(PremiereXml, NegativePositionsShiftTheWholeTimeline) {
    engine::SyncResult job;
    place(job, clip(0, "a.mp4", "A", 10.0, video(1920, 1080, 25.0), std::nullopt), 0.0);
    place(job, clip(1, "b.mp4", "B", 10.0, video(1920, 1080, 25.0), std::nullopt), -4.0);
    job.unsynced_start = 20.0;
    auto d = write(job, "auto", "S", {{0.0, "cero", ""}});
    auto v = tracks(*d, "video");
    EXPECT_EQ(text(items(v[0])[0], "start"), "100");
    EXPECT_EQ(text(items(v[1])[0], "start"), "0");
    EXPECT_EQ(text(seq(*d), "duration"), "350");
    // Markers move by the same shift: (20 + 4) × 25 = 600 and (0 + 4) × 25 = 100. The unsynced
    // marker is written ahead of the caller's markers, even though it is later in time.
    EXPECT_EQ(marker_ins(seq(*d)), (std::vector<std::string>{"600", "100"}));
}
