// Timelines and reports checked by outside readers: xmllint (well-formedness, the FCPXML 1.9
// DTD) and Python's csv module.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "base/process.h"
#include "exporter/exporter.h"
#include "helpers.h"

using bvtest::audio;
using bvtest::clip;
using bvtest::place;
using bvtest::Scratch;
using bvtest::video;

namespace {

// The reference folder beside the source tree, or the one named by BV_REFERENCE_DIR (a build
// made from another folder).
std::string dtd_path() {
    // An empty variable counts as unset: both fall back to the folder compiled in through the
    // macro of the same name.
    const char* env = std::getenv("BV_REFERENCE_DIR");
    return std::string(env && *env ? env : BV_REFERENCE_DIR) + "/FCPXMLv1_9.dtd";
}

// One event together with the writer arguments that go with it. Both timeline tests run over the
// same cases, and the name serves as the output file's stem and as the label on a failure, so it
// has to be usable as a file name.
struct Case {
    std::string name;
    engine::SyncResult job;
    exporter::FpsChoice fps;
    exporter::Markers markers;
    exporter::ClipMarkers clip_markers;
};

// Events that between them reach every element and attribute the writers produce.
std::vector<Case> cases() {
    std::vector<Case> out;
    {
        // The marker texts carry an ampersand, quotes and a line break so that escaping is
        // exercised. The marker at -2.0 s lies before even the earliest clip, which starts at -1.0
        // s.
        Case c{"boda", {}, "auto", {{3.0, "Anillos & \"votos\"", "primer\nbeso"}, {-2.0, "antes", ""}},
               {{0, {{1.0, "Beso", "x"}, {0.0, "Inicio", ""}}}, {3, {{0.5, "Vals", ""}}}}};
        auto& j = c.job;
        j.folder = "/bodas/Ana & Luis";
        place(j, clip(0, "A001.MOV", "Cámara A", 30.0, video(1920, 1080, 25.0), audio(2)), 0.0);
        // Overlaps the previous clip of the same group (10 to 30 s against 0 to 30 s), so the
        // group needs a second lane.
        place(j, clip(1, "A002.MOV", "Cámara A", 20.0, video(1920, 1080, 25.0), audio(2)), 10.0);
        place(j, clip(2, "B001.MP4", "Cámara B", 40.0, video(3840, 2160, 50.0), audio(2, 44100)),
              2.0);
        // A start below zero makes the layout move the whole timeline so that no clip begins
        // before frame 0.
        place(j, clip(3, "ZOOM0001.WAV", "Zoom", 60.0, std::nullopt, audio(1)), -1.0);
        place(j, clip(4, "movil.mp4", "Móvil", 15.0, video(1080, 1920, 29.97), audio(1)), 70.0);
        place(j, clip(5, "mudo.mov", "Dron", 5.0, video(3840, 2160, 23.976), std::nullopt), 5.0);
        place(j, clip(6, "seis.wav", "Zoom", 12.0, std::nullopt, audio(6)), 30.0);
        j.approx = {4};
        // place() marked clip 6 as synchronised at 30 s. Taking it out of synced and moving it to
        // 80 s, where the unsynchronised stretch begins, turns it into a clip without a sound
        // match.
        j.synced.erase(6);
        j.unsynced_start = 80.0;
        j.positions[6] = 80.0;
        out.push_back(std::move(c));
    }
    {
        Case c{"vacia", {}, "auto", {}, {}};
        // The trailing separator leaves no text after the last backslash, an edge case for a title
        // taken from the folder. With no clips either, the writers have nothing but defaults to
        // work from.
        c.job.folder = R"(D:\Boda\)";
        out.push_back(std::move(c));
    }
    {
        // Sound only, so no clip can supply a frame rate; here it is given as a number, while the
        // next case gives it as text.
        Case c{"cancion", {}, 23.976, {{1.0, "1", ""}}, {{0, {{0.0, "1", ""}, {0.5, "2", "fuerte"}}}}};
        place(c.job, clip(0, "canción.mp3", "Canción", 200.0, std::nullopt, audio(2, 44100)), 0.0);
        out.push_back(std::move(c));
    }
    {
        Case c{"ntsc", {}, "59.94", {}, {}};
        place(c.job, clip(0, "a.mp4", "A", 10.0, video(1920, 1080, 59.94), audio(2)), 0.0);
        place(c.job, clip(1, "b.mp4", "A", 10.0, video(1920, 1080, 59.94), audio(2)), 5.0);
        // Starts at 0, 5 and 7 s with 10 s lengths make all three clips overlap, which forces
        // three lanes in one group.
        place(c.job, clip(2, "c.mp4", "A", 10.0, video(1920, 1080, 59.94), audio(2)), 7.0);
        // An unsynchronised start is set although all the clips are in synced.
        c.job.unsynced_start = 0.0;
        out.push_back(std::move(c));
    }
    return out;
}

base::RunResult xmllint(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xmllint"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::RunOptions opt;
    opt.timeout_s = 60;
    return base::run(argv, opt);
}

}  // namespace

TEST(ExporterE2E, EveryFcpxmlValidatesAgainstTheDtd) {
    const std::string dtd = dtd_path();
    // A machine without the DTD or xmllint skips the test instead of failing it.
    if (!std::filesystem::exists(dtd)) GTEST_SKIP() << "no " << dtd;
    if (base::which("xmllint").empty()) GTEST_SKIP() << "no xmllint";
    Scratch s;
    for (const auto& c : cases()) {
        std::string out = s.path(c.name + ".fcpxml");
        exporter::write_fcpxml(c.job, out, c.fps, "", c.markers, c.clip_markers);
        // The document's own DOCTYPE points to no DTD, so the one to validate against is passed
        // in. --noout keeps the parsed tree out of the output, leaving the error text for the
        // failure message.
        auto r = xmllint({"--noout", "--dtdvalid", dtd, out});
        EXPECT_TRUE(r.ok()) << c.name << "\n" << r.err;
    }
}

TEST(ExporterE2E, PremiereFilesAreWellFormedWithResolvedFilesAndMutualLinks) {
    if (base::which("xmllint").empty()) GTEST_SKIP() << "no xmllint";
    Scratch s;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        std::string out = s.path(c.name + ".xml");
        // The returned info holds the layout the writer used; the frames read back from the XML
        // are compared with it below.
        auto info = exporter::write_premiere_xml(c.job, out, c.fps, "", c.markers, c.clip_markers);
        auto r = xmllint({"--noout", out});
        EXPECT_TRUE(r.ok()) << r.err;

        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_file(out.c_str()));
        std::set<std::string> described;
        // A file element with a pathurl is a full description, others refer to one by id. insert()
        // reports false for a second description under the same id.
        for (auto x : doc.select_nodes("//file[pathurl]")) {
            EXPECT_TRUE(described.insert(x.node().attribute("id").as_string()).second);
        }
        std::map<std::string, std::set<std::string>> links;
        size_t n_items = 0;
        for (auto x : doc.select_nodes("//clipitem")) {
            auto item = x.node();
            ++n_items;
            EXPECT_TRUE(described.count(item.child("file").attribute("id").as_string()));
            // operator[] creates an entry even for an item without links. The links.at() below
            // therefore throws only when a link names an item id that does not exist.
            auto& mine = links[item.attribute("id").as_string()];
            for (auto l : item.children("link")) mine.insert(l.child("linkclipref").text().as_string());
        }
        // Linked items name each other, themselves included.
        for (const auto& [id, set] : links) {
            if (set.empty()) continue;
            EXPECT_TRUE(set.count(id)) << id;
            // Comparing whole sets proves the links mutual: if v links to {v, s}, then s has to
            // hold exactly {v, s} too.
            for (const auto& other : set) EXPECT_EQ(links.at(other), set) << id << " " << other;
        }
        // Within a track, items follow each other without overlapping; their frames are the
        // layout's.
        for (auto tr : doc.select_nodes("//track")) {
            // Starting from -1 lets the first item pass. End frames are exclusive, so an item may
            // start on the very frame where the previous one ends.
            long end = -1;
            for (auto item : tr.node().children("clipitem")) {
                long st = item.child("start").text().as_llong();
                EXPECT_GE(st, 0);
                EXPECT_GE(st, end);
                end = item.child("end").text().as_llong();
            }
        }
        for (size_t i = 0; i < c.job.clips.size(); ++i) {
            const auto& fr = info.layout.frames[i];
            // The name is pasted between single quotes, so a case whose clip name has an
            // apostrophe would break the query. Only the first matching item is compared.
            std::string q = "//clipitem[name='" + c.job.clips[i].name + "']";
            auto item = doc.select_node(q.c_str()).node();
            EXPECT_EQ(item.child("start").text().as_llong(), fr.start_f);
            EXPECT_EQ(item.child("end").text().as_llong(), fr.start_f + fr.dur_f);
        }
        // At least, not exactly, because one clip may appear as several linked items.
        EXPECT_GE(n_items, c.job.clips.size());
    }
}

TEST(ExporterE2E, ReportReadsBackWithPythonCsv) {
    const std::string py = "/usr/bin/python3";
    if (!std::filesystem::exists(py)) GTEST_SKIP() << "no " << py;
    Scratch s;
    engine::SyncResult job;
    // The confidences 2.5 and 3.5 sit on halves: the report shows "2" and "4", since halves go to
    // the even number.
    place(job, clip(0, "Cámara A/A001.MOV", "Cámara A", 65.0, video(1920, 1080, 25.0), audio(2)),
          12.3456, 2.5);
    // The separator, the quotes and, in the next clip, a line break inside a field only survive if
    // the writer quotes them.
    place(job, clip(1, "Zoom/a;b \"c\".wav", "Zoom; 2", 10.0, std::nullopt, audio(1)), 0.0, 3.5);
    place(job, clip(2, "x\ny.wav", "Zoom", 1.0, std::nullopt, audio(1)), 100.0);
    // Clip 1 stays in synced as well, so the expected text shows that approximate placement takes
    // precedence. Clip 2 keeps its confidence of 10 but is reported as "NO".
    job.approx.insert(1);
    job.synced.erase(2);
    std::string out = s.path("Boda - Brisvane - informe.csv");
    exporter::write_report(job, out);
    // The raw bytes are checked first because the csv reader hides the byte order mark and line
    // endings. newline='' hands line breaks inside fields to the reader unchanged, and a failed
    // assert ends the script with an error status. json.dumps escapes non-ASCII text, so the
    // console's encoding does not matter.
    const char* script = R"PY(
import csv, json, sys
raw = open(sys.argv[1], 'rb').read()
assert raw.startswith(b'\xef\xbb\xbf'), 'no BOM'
assert raw.endswith(b'\r\n'), 'no final CRLF'
with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:
    rows = list(csv.reader(f, delimiter=';'))
assert all(len(r) == 6 for r in rows), rows
print(json.dumps(rows))
)PY";
    base::RunOptions opt;
    opt.timeout_s = 60;
    auto r = base::run({py, "-c", script, out}, opt);
    ASSERT_TRUE(r.ok()) << r.err;
    auto rows = nlohmann::json::parse(r.out);
    // Rows are expected by start time, not in the order the clips were added. The library reads a
    // list made up of pairs that start with a string as an object; with six fields a row stays an
    // array.
    nlohmann::json want = {
        {"Archivo", "Dispositivo", "Inicio (s)", "Duración (s)", "Sincronizado", "Confianza"},
        {"Zoom/a;b \"c\".wav", "Zoom; 2", "0.000", "10.00", "por hora de cámara", "4"},
        {"Cámara A/A001.MOV", "Cámara A", "12.346", "65.00", "sí", "2"},
        {"x\ny.wav", "Zoom", "100.000", "1.00", "NO", "10"},
    };
    EXPECT_EQ(rows, want);
}
