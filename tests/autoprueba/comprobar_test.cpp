// Timeline checks over hand-made files (each edge case one row) and over our own exports.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>

#include "autoprueba/comprobar.h"
#include "base/process.h"
#include "exporter/fcpxml.h"
#include "exporter/premiere.h"

namespace fs = std::filesystem;
using namespace autoprueba;

namespace {

// A scratch folder tied to a scope: the destructor removes it even when an ASSERT or a skip leaves
// the test early. Tests keep it alive for as long as they use paths inside it.
struct Carpeta {
    fs::path p;
    explicit Carpeta(const std::string& n) {
        p = fs::temp_directory_path() / ("bv_comprobar_" + n + "_" + std::to_string(::getpid()));
        fs::remove_all(p);
        fs::create_directories(p);
    }
    ~Carpeta() { fs::remove_all(p); }
    // Replaces any earlier content, so table rows can reuse one file name. The temporary stream is
    // closed at the end of its statement, so the text is on disk before the path is returned.
    std::string escribir(const std::string& nombre, const std::string& texto) const {
        std::ofstream(p / nombre, std::ios::binary) << texto;
        return (p / nombre).string();
    }
};

// Builds the smallest job the checks need: ids run from 0 in list order, and each position, in
// seconds, is stored under its clip's id. Path and media info keep their defaults.
engine::SyncResult job_con(const std::vector<std::pair<std::string, double>>& clips) {
    engine::SyncResult j;
    int id = 0;
    for (const auto& [n, pos] : clips) {
        engine::Clip c;
        c.name = n;
        c.id = id;
        j.clips.push_back(c);
        j.positions[id++] = pos;
    }
    return j;
}

std::string xmeml(const std::string& seq_inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\">" + seq_inner + "</xmeml>";
}

// start and end are in frames, not seconds. file is raw XML, so a row can pass a full definition,
// a bare reference or nothing, and extra takes the link elements.
std::string item(const std::string& id, const std::string& name, int s, int e, const std::string& file,
                 const std::string& extra = "") {
    return "<clipitem id=\"" + id + "\"><name>" + name + "</name><start>" + std::to_string(s) + "</start><end>" +
           std::to_string(e) + "</end>" + file + extra + "</clipitem>";
}

}  // namespace

TEST(Racionales, ParseDivideAndTimes) {
    EXPECT_EQ(racional("1001/30000").num, 1001);
    // Values are reduced: 10/4 becomes 5/2, hence the denominator 2. Below, -1.25 becomes -5/4
    // with the sign in the numerator.
    EXPECT_EQ(racional("10/4").den, 2);
    EXPECT_EQ(racional("-1.25").num, -5);
    EXPECT_EQ(racional("-1.25").den, 4);
    EXPECT_EQ(tiempo_fcpxml("0s").num, 0);
    EXPECT_EQ(tiempo_fcpxml("4s").num, 4);
    EXPECT_TRUE(dividir(tiempo_fcpxml("3/25s"), tiempo_fcpxml("1/25s")).entero());
    EXPECT_FALSE(dividir(tiempo_fcpxml("1/50s"), tiempo_fcpxml("1/25s")).entero());
    // 1001/10000 divided by 1001/30000 is exactly 3. Fractions keep NTSC times exact, where
    // doubles could miss the whole number by a rounding error.
    EXPECT_TRUE(dividir(tiempo_fcpxml("1001/10000s"), tiempo_fcpxml("1001/30000s")).entero());
    // Text that isn't a number and a zero denominator raise different exception types.
    EXPECT_THROW(racional("abc"), std::invalid_argument);
    EXPECT_THROW(racional("1/0"), std::domain_error);
}

TEST(Urls, PercentDecodingAndDrives) {
    // Without its prefix the path reads "/C:/Videos/a b.mp4"; the slash before a drive letter is
    // then dropped. The hex digits of an escape may be lower case, as in %3a.
    EXPECT_EQ(ruta_de_url("file://localhost/C%3a/Videos/a%20b.mp4", "file://localhost", 3), "C:/Videos/a b.mp4");
    EXPECT_EQ(ruta_de_url("file:///C:/Videos/a%20b.mp4", "file://", 2), "C:/Videos/a b.mp4");
    // A cut-off escape stays as it is, and so does one with bad digits, like %zz in the next
    // check.
    EXPECT_EQ(ruta_de_url("file://localhost/tmp/x%2", "file://localhost", 3), "/tmp/x%2");
    EXPECT_EQ(ruta_de_url("file:///tmp/%C3%B1%zz", "file://", 2), "/tmp/ñ%zz");
    // 0xFF can't occur in UTF-8, so it becomes the replacement character U+FFFD, bytes EF BF BD.
    // The literal is split because the "b" would otherwise be read as one more hex digit of \xBD.
    EXPECT_EQ(pct_decode("a%FFb"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(ruta_de_url("file://localhost/C:", "file://localhost", 3), "/C:");  // not longer than 3
    // The last argument is the length the path must exceed to lose its slash: "/C:" has 3
    // characters, so it loses it with 2 here but keeps it with 3 above.
    EXPECT_EQ(ruta_de_url("file:///C:", "file://", 2), "C:");
}

TEST(CheckXml, EdgeCases) {
    Carpeta c("xml");
    // A real file with a space in its name, so a row passes the existence check only if the URL is
    // decoded properly.
    const std::string media = c.escribir("a b.mp4", "x");
    // Cuts the 7 characters of "a b.mp4" off the path and puts the encoded name in their place.
    const std::string url = "file://localhost" + media.substr(0, media.size() - 7) + "a%20b.mp4";
    const std::string F = "<file id=\"file-1\"><pathurl>" + url + "</pathurl></file>";
    // A bare reference to the file that F defines. Later clips use it, and the clean row shows
    // that it doesn't count as a clip without a file.
    const std::string f = "<file id=\"file-1\"/>";
    auto seq = [](int tb, const std::string& vtracks, const std::string& atracks = "") {
        return "<sequence><rate><timebase>" + std::to_string(tb) + "</timebase></rate><media><video>" + vtracks +
               "</video><audio>" + atracks + "</audio></media></sequence>";
    };
    // One clip is enough to make an empty timeline an error; the same timeline with an empty job
    // is checked after the table.
    const auto job1 = job_con({{"A", 0.0}});
    struct Caso { std::string nombre, texto; std::vector<std::string> esperado; };
    // Each row gives the exact list of messages, in order. Clips that only touch are fine (0-10,
    // then 10-20), while a start at 9 against an end at 10 is an overlap, reported under the later
    // clip's name. Clips are compared in document order, so 0-10 written after 50-60 counts as an
    // overlap too. A missing rate reads as timebase 0, and in the link row c1 resolves while c7
    // and c8 give one message each.
    const std::vector<Caso> casos = {
        {"sin secuencia", xmeml("<foo><timebase>7</timebase></foo>"), {"no hay secuencia"}},
        {"limpio", xmeml(seq(25, "<track>" + item("clipitem-1", "A", 0, 10, F) + item("clipitem-2", "B", 10, 20, f) + "</track>")), {}},
        {"timebase 24", xmeml(seq(24, "<track>" + item("clipitem-1", "A", 0, 10, F) + "</track>")), {}},
        {"timebase 29", xmeml(seq(29, "<track>" + item("clipitem-1", "A", 0, 10, F) + "</track>")), {"timebase raro 29"}},
        {"sin rate", xmeml("<sequence><media><video><track>" + item("clipitem-1", "A", 0, 10, F) + "</track></video></media></sequence>"),
         {"timebase raro 0"}},
        {"duración cero", xmeml(seq(25, "<track>" + item("clipitem-1", "A", 100, 100, F) + "</track>")),
         {"clip con duración cero o negativa: A"}},
        {"solape de un fotograma", xmeml(seq(25, "", "<track>" + item("c1", "A", 0, 10, F) + "</track><track>" + item("c2", "A", 0, 10, f) +
                                                       item("c3", "B", 9, 20, f) + "</track>")),
         {"clips solapados en la pista audio 2: B"}},
        {"fuera de orden", xmeml(seq(25, "<track>" + item("c1", "A", 50, 60, F) + item("c2", "B", 0, 10, f) + "</track>")),
         {"clips solapados en la pista video 1: B"}},
        {"archivo ausente", xmeml(seq(25, "<track><clipitem id=\"c\"><name>Z</name><start>0</start><end>5</end>"
                                          "<file id=\"file-1\"><pathurl>file://localhost/no/existe%20ya.mp4</pathurl></file></clipitem></track>")),
         {"el XML apunta a un archivo que no existe: /no/existe ya.mp4"}},
        {"pathurl vacío", xmeml(seq(25, "<track>" + item("c", "Q", 0, 5, "<file id=\"file-9\"><pathurl></pathurl></file>") + "</track>")),
         {"clip sin archivo: Q"}},
        {"sin file", xmeml(seq(25, "<track>" + item("c", "Q", 0, 5, "") + "</track>")), {"clip sin archivo: Q"}},
        {"enlaces rotos", xmeml(seq(25, "<track>" + item("c1", "L", 0, 5, F, "<link><linkclipref>c1</linkclipref></link>"
                                                                           "<link><linkclipref>c7</linkclipref></link>"
                                                                           "<link><linkclipref>c8</linkclipref></link>") + "</track>")),
         {"enlace roto en L", "enlace roto en L"}},
        {"sin clips", xmeml(seq(25, "<track></track>")), {"XML sin clips"}},
    };
    for (const auto& k : casos)
        EXPECT_EQ(check_xml(c.escribir("t.xml", k.texto), job1), k.esperado) << k.nombre;
    // With no clips in the job, an empty timeline is correct and gives no message.
    EXPECT_EQ(check_xml(c.escribir("t.xml", xmeml(seq(25, "<track></track>"))), engine::SyncResult{}), std::vector<std::string>{});
    // Input that can't be read at all throws instead of returning messages: broken XML here, then
    // a start that isn't a number, then a missing file.
    EXPECT_ANY_THROW(check_xml(c.escribir("t.xml", "<xmeml><sequence>"), job1));
    EXPECT_ANY_THROW(check_xml(c.escribir("t.xml", xmeml(seq(25, "<track><clipitem><start>x</start><end>3</end></clipitem></track>"))), job1));
    EXPECT_ANY_THROW(check_xml((c.p / "falta.xml").string(), job1));
}

TEST(CheckFcpxml, EdgeCases) {
    Carpeta c("fcp");
    const std::string media = c.escribir("a b.mov", "x");
    // Same encoded name as in the other test, but FCPXML URLs have no "localhost" part.
    const std::string src = "file://" + media.substr(0, media.size() - 7) + "a%20b.mov";
    // A minimal document with one format, a video asset r2 that uses it, and a sound-only asset r3
    // with no format. fd is the length of a frame, clips go inside the gap of the spine, and
    // assets_extra adds assets that no clip has to use.
    auto doc = [&](const std::string& fd, const std::string& clips, const std::string& assets_extra = "") {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE fcpxml>\n<fcpxml version=\"1.9\"><resources>"
               "<format id=\"r1\" frameDuration=\"" + fd + "\" width=\"96\" height=\"64\"/>"
               "<asset id=\"r2\" name=\"A\" hasVideo=\"1\" format=\"r1\"><media-rep kind=\"original-media\" src=\"" + src + "\"/></asset>"
               "<asset id=\"r3\" name=\"S\" hasVideo=\"0\"><media-rep kind=\"original-media\" src=\"" + src + "\"/></asset>" + assets_extra +
               "</resources><library><event><project><sequence format=\"r1\"><spine><gap offset=\"0s\" start=\"0s\">" + clips +
               "</gap></spine></sequence></project></event></library></fcpxml>";
    };
    // By default the clip sits in lane 1 and uses the valid video asset, so a row spells out only
    // what it tests.
    auto clip = [](const std::string& name, const std::string& off, const std::string& dur, const std::string& lane = "1",
                   const std::string& ref = "r2") {
        return "<asset-clip ref=\"" + ref + "\" lane=\"" + lane + "\" name=\"" + name + "\" offset=\"" + off +
               "\" start=\"0s\" duration=\"" + dur + "\"/>";
    };
    struct Caso { std::string nombre, texto; std::vector<std::pair<std::string, double>> job; std::vector<std::string> esperado; };
    // Clips may be up to one frame away from the job, 0.04 s at 25 fps: 1 s against 1.04 passes
    // and against 1.041 gives -0.041, timeline minus job. In the 29.97 row the offset is exactly 3
    // frames and the length 10. In "vecinos" the clips run A, B, C, D by offset and only adjacent
    // pairs are compared: A (0-10) overlaps B (2-3), B ends before C, and the pair A and C isn't
    // reported although C starts at 5.
    const std::vector<Caso> casos = {
        {"limpio 25", doc("1/25s", clip("A", "3/25s", "4s")), {{"A", 0.12}}, {}},
        {"medio fotograma", doc("1/25s", clip("A", "1/50s", "4s")), {{"A", 0.02}}, {"clip fuera de fotograma: A"}},
        {"29.97", doc("1001/30000s", clip("A", "1001/10000s", "1001/3000s")), {{"A", 0.1001}}, {}},
        {"un fotograma justo", doc("1/25s", clip("A", "1s", "4s")), {{"A", 1.04}}, {}},
        {"un fotograma y 1 ms", doc("1/25s", clip("A", "1s", "4s")), {{"A", 1.041}}, {"FCPXML: A desplazado -0.041 s"}},
        {"duración cero", doc("1/25s", clip("A", "0s", "0s")), {{"A", 0.0}}, {"clip con duración cero: A"}},
        {"sin asset", doc("1/25s", clip("A", "1/50s", "1s", "1", "r9")), {{"A", 0.0}},
         {"clip sin asset: A", "clip fuera de fotograma: A"}},
        {"sonido sin formato", doc("1/25s", clip("S", "0s", "1s", "-1", "r3")), {{"S", 0.0}}, {}},
        {"formato inválido", doc("1/25s", clip("A", "0s", "1s"), "<asset id=\"r4\" name=\"V\" hasVideo=\"1\" format=\"r7\" src=\"" + src + "\"/>"),
         {{"A", 0.0}}, {"asset sin formato válido: V"}},
        {"archivo ausente", doc("1/25s", clip("A", "0s", "1s"), "<asset id=\"r4\" name=\"W\" hasVideo=\"0\"><media-rep src=\"file:///no/hay%20nada.wav\"/></asset>"),
         {{"A", 0.0}}, {"FCPXML apunta a un archivo que no existe: /no/hay nada.wav"}},
        {"vecinos", doc("1/25s", clip("A", "0s", "10s") + clip("C", "5s", "1s") + clip("B", "2s", "1s") + clip("D", "10s", "1s")),
         {{"A", 0}, {"B", 2}, {"C", 5}, {"D", 10}}, {"clips solapados en el carril 1: A / B"}},
        {"carriles distintos", doc("1/25s", clip("A", "0s", "10s") + clip("B", "2s", "1s", "2")), {{"A", 0}, {"B", 2}}, {}},
        {"uno de más", doc("1/25s", clip("A", "0s", "1s") + clip("B", "1s", "1s")), {{"A", 0}}, {"el FCPXML no tiene todos los clips"}},
        {"uno de menos", doc("1/25s", clip("A", "0s", "1s")), {{"A", 0}, {"B", 1}}, {"el FCPXML no tiene todos los clips"}},
    };
    for (const auto& k : casos)
        EXPECT_EQ(check_fcpxml(c.escribir("t.fcpxml", k.texto), job_con(k.job)), k.esperado) << k.nombre;
    // A different root element is reported as a message, whereas a real fcpxml root without the
    // expected contents throws.
    EXPECT_EQ(check_fcpxml(c.escribir("t.fcpxml", "<xmeml/>"), job_con({})), std::vector<std::string>{"no es un FCPXML"});
    EXPECT_ANY_THROW(check_fcpxml(c.escribir("t.fcpxml", "<fcpxml><library/></fcpxml>"), job_con({})));
}

TEST(CheckExports, OurOwnTimelinesPass) {
    Carpeta c("export");
    engine::SyncResult j;
    // Name, position and duration in seconds, and whether the file has pictures. The first letter
    // of the name later picks the camera group and the frame rate.
    const std::vector<std::tuple<std::string, double, double, bool>> defs = {
        {"A001 ñ.MP4", 12.0, 60.0, true}, {"A002.MP4", 140.0, 55.0, true}, {"B001.MOV", 40.0, 70.0, true},
        {"GRABADORA.WAV", 0.0, 330.0, false}};
    int id = 0;
    for (const auto& [n, pos, dur, video] : defs) {
        engine::Clip k;
        // The content is a dummy: the checks need the file to exist, and the media info is filled
        // in by hand below.
        k.path = c.escribir(n, "x");
        k.name = n;
        k.id = id;
        k.group = video ? (n[0] == 'A' ? "Cam A" : "Cam B") : "Grabadora";
        k.info.duration = dur;
        // The A clips run at 25 fps and the B clip at 50, so the exporters have to handle mixed
        // rates in one timeline.
        if (video) k.info.video = engine::VideoInfo{96, 64, n[0] == 'A' ? 25.0 : 50.0, "mpeg4"};
        k.info.audio = engine::AudioInfo{2, 48000, "aac"};
        j.clips.push_back(k);
        // Pushes every clip off the frame grid: 12.0123 s is 300.3075 frames at 25 fps. The
        // exports pass only if they round to whole frames and stay within the tolerance.
        j.positions[id] = pos + 0.0123;
        // The id advances here, after its last use for this clip.
        j.synced.insert(id++);
    }
    j.folder = c.p.string();
    const std::string x = (c.p / "t.xml").string(), f = (c.p / "t.fcpxml").string();
    exporter::write_premiere_xml(j, x);
    exporter::write_fcpxml(j, f);
    EXPECT_EQ(check_xml(x, j), std::vector<std::string>{});
    EXPECT_EQ(check_fcpxml(f, j), std::vector<std::string>{});
    const char* ref = std::getenv("BV_REFERENCE_DIR");
    // A non-empty environment variable wins over the folder set at build time; an empty one counts
    // as not set.
    const fs::path dtd = fs::path(ref && *ref ? ref : BV_REFERENCE_DIR) / "FCPXMLv1_9.dtd";
    // Skips only the schema check; the timeline checks above have already run, and their failures
    // still count.
    if (!fs::exists(dtd)) GTEST_SKIP() << "no reference DTD";
    // Validates against the DTD given here, since the export's own DOCTYPE need not name one.
    // --noout drops the echoed document, so only complaints are printed.
    const auto r = base::run({"xmllint", "--noout", "--dtdvalid", dtd.string(), f});
    EXPECT_TRUE(r.ok()) << r.err << r.out;
}
