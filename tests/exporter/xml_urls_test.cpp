/*
 * Checks the text-level parts of the exporters: the XML serialiser, the two kinds of file address,
 * and the names given to sequences and variant files. The cases are mostly tables of input and
 * exact expected output. Windows paths are handled as plain text, so their rows give the same
 * result on any platform.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "exporter/naming.h"
#include "exporter/urls.h"
#include "exporter/xml_text.h"

using exporter::XmlElement;

// `a` refers to the element inside the tree, so it is filled in completely before root receives
// its next child. set() can be chained, and attributes come out in the order they were set.
TEST(XmlDocument, LayoutEscapingAndLineEnds) {
    XmlElement root;
    root.name = "doc";
    root.set("version", "4");
    auto& a = root.add("a");
    a.add("empty");
    a.add("text", "Tom & \"Jerry\" <b>\tx");
    a.add("marker").set("value", "a&b<c>\"d\"\r\n\te").set("n", "1");
    root.add("line", "uno\ndos");
    // Text and attributes are escaped differently. In text, quotes and tabs stay as they are and
    // LF becomes CRLF; in an attribute they become references, because an XML parser would turn a
    // literal tab or line break there into a space.
    const std::string want =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<!DOCTYPE doc>\r\n"
        "<doc version=\"4\">\r\n"
        "  <a>\r\n"
        "    <empty />\r\n"
        "    <text>Tom &amp; \"Jerry\" &lt;b&gt;\tx</text>\r\n"
        "    <marker value=\"a&amp;b&lt;c&gt;&quot;d&quot;&#13;&#10;&#09;e\" n=\"1\" />\r\n"
        "  </a>\r\n"
        "  <line>uno\r\ndos</line>\r\n"
        "</doc>\r\n";
    EXPECT_EQ(exporter::xml_document(root), want);
}

TEST(XmlDocument, NonAsciiWrittenAsItself) {
    XmlElement root;
    root.name = "n";
    root.text = "Cámara ±1 s — 日本";
    EXPECT_EQ(exporter::xml_document(root),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE n>\r\n"
              "<n>Cámara ±1 s — 日本</n>\r\n");
}

// The drive colon is written as lower-case %3a, while the other escapes use upper-case hex.
TEST(PathUrl, PremiereFileAddresses) {
    // Dot segments are resolved as text, and going above the root has no effect: in the e: row,
    // `..` removes b, then a, then nothing, leaving c.mov. The server of a network path takes the
    // place of localhost.
    const std::pair<const char*, const char*> rows[] = {
        {R"(C:\Bodas\Ana y Luis\A001.MOV)", "file://localhost/C%3a/Bodas/Ana%20y%20Luis/A001.MOV"},
        {R"(D:\Vídeos\Cámara (2)\clip#1 & más~_.-!.mp4)",
         "file://localhost/D%3a/V%C3%ADdeos/C%C3%A1mara%20%282%29/clip%231%20%26%20m%C3%A1s~_.-%21.mp4"},
        {R"(C:\x\100%.wav)", "file://localhost/C%3a/x/100%25.wav"},
        {"C:/x/../y/z.wav", "file://localhost/C%3a/y/z.wav"},
        {R"(C:\Videos\a b.mp4)", "file://localhost/C%3a/Videos/a%20b.mp4"},
        {R"(e:\a\\.\b\..\..\..\c.mov)", "file://localhost/e%3a/c.mov"},
        {R"(\\nas\bodas\Ana\a b.mov)", "file://nas/bodas/Ana/a%20b.mov"},
        {"/home/ana/Bodas/Cámara A/a b#1.mov",
         "file://localhost/home/ana/Bodas/C%C3%A1mara%20A/a%20b%231.mov"},
        {"/srv/x/./y/../z.wav", "file://localhost/srv/x/z.wav"},
    };
    for (const auto& [in, want] : rows) EXPECT_EQ(exporter::path_url(in), want) << in;
    // A relative path is resolved against the current folder, which differs between runs, so the
    // expected value is computed.
    std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(exporter::path_url("rel.wav"), exporter::path_url(cwd + "/rel.wav"));
}

// Differs from path_url in two ways: local files have an empty host in place of localhost, and the
// drive colon stays literal.
TEST(FileUrl, FcpxmlMediaAddresses) {
    const std::pair<const char*, const char*> rows[] = {
        {R"(C:\Boda\A 001#.MOV)", "file:///C:/Boda/A%20001%23.MOV"},
        {R"(C:\Videos\a b.mp4)", "file:///C:/Videos/a%20b.mp4"},
        {R"(D:\Vídeos\á.mov)", "file:///D:/V%C3%ADdeos/%C3%A1.mov"},
        {"C:/x/../y/z.wav", "file:///C:/y/z.wav"},
        {R"(\\nas\bodas\a.mov)", "file://nas/bodas/a.mov"},
        {"/home/ana/Bodas/á b.mov", "file:///home/ana/Bodas/%C3%A1%20b.mov"},
        {"/srv/a:b/../c.wav", "file:///srv/c.wav"},
    };
    for (const auto& [in, want] : rows) EXPECT_EQ(exporter::file_url(in), want) << in;
}

TEST(Naming, SequenceAndVariantNames) {
    EXPECT_EQ(exporter::default_seq_name(R"(D:\Boda Ana)"), "Boda Ana (Brisvane)");
    EXPECT_EQ(exporter::default_seq_name("/home/ana/Boda Ana"), "Boda Ana (Brisvane)");
    // After a trailing backslash the last component is empty, so just the suffix is left. In the
    // next case the drive prefix is dropped even without a separator.
    EXPECT_EQ(exporter::default_seq_name(R"(D:\Boda\)"), " (Brisvane)");
    EXPECT_EQ(exporter::default_seq_name("D:Boda"), "Boda (Brisvane)");
    EXPECT_EQ(exporter::sync_seq_name("Boda Ana"), "Boda Ana (Brisvane)");
    EXPECT_EQ(exporter::variant_seq_name("Boda Ana", "canciones"),
              "Boda Ana (Brisvane, canciones)");

    struct Row {
        const char* xml;
        const char* suffix;
        const char* want_xml;
        const char* want_fcp;
    };
    // The suffix goes before the extension, and the FCPXML name shares the same stem. The dot in
    // the folder v1.2 is not taken for an extension. A name that is just ".xml" counts as a stem
    // without extension, so the result keeps it and adds a new one.
    const Row rows[] = {
        {R"(D:\B\Boda - Brisvane.xml)", "audio mejorado", R"(D:\B\Boda - Brisvane (audio mejorado).xml)",
         R"(D:\B\Boda - Brisvane (audio mejorado).fcpxml)"},
        {"/b/v1.2/Boda - Brisvane.xml", "canciones", "/b/v1.2/Boda - Brisvane (canciones).xml",
         "/b/v1.2/Boda - Brisvane (canciones).fcpxml"},
        {"/b/.xml", "x", "/b/.xml (x).xml", "/b/.xml (x).fcpxml"},
    };
    for (const auto& r : rows) {
        auto p = exporter::variant_paths(r.xml, r.suffix);
        EXPECT_EQ(p.xml, r.want_xml);
        EXPECT_EQ(p.fcpxml, r.want_fcp);
    }
}
