/*
 * Checks path handling as pure text. The winpath functions must give the results of Python's
 * ntpath on whatever system the tests run, so Windows rules for drives, network shares and both
 * kinds of slash are spelled out in tables. The remaining helpers work on local paths and are
 * checked for names, extensions and lexical clean-up.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/paths.h"

namespace {

// The meaning of the fields depends on the table: two parts and their joined result, or a path
// with its directory and its last name.
struct Triple {
    const char* a;
    const char* b;
    const char* c;
};

TEST(WinPath, JoinMatchesNtpath) {
    // A second part with a root replaces the path but keeps the drive, so \b after C:\a gives
    // C:\b. A different drive discards the first part altogether. The same drive in another case
    // continues the path and takes the second spelling. After a bare C: no separator is added,
    // because C:b and C:\b are different places.
    const Triple cases[] = {
        {"C:\\a", "b", "C:\\a\\b"},
        {"C:\\a\\", "b", "C:\\a\\b"},
        {"C:\\a", "\\b", "C:\\b"},
        {"C:\\a", "D:\\b", "D:\\b"},
        {"C:\\a", "c:b", "c:\\a\\b"},
        {"C:\\a", "D:b", "D:b"},
        {"\\\\srv\\share", "x", "\\\\srv\\share\\x"},
        {"\\\\srv\\share\\", "x", "\\\\srv\\share\\x"},
        {"a", "b", "a\\b"},
        {"", "b", "b"},
        {"a", "", "a\\"},
        {"C:", "b", "C:b"},
        {"C:\\", "b", "C:\\b"},
        {"C:\\a", "C:", "C:\\a\\"},
        {"//srv/share", "x\\y", "//srv/share\\x\\y"},
        {"a/", "b", "a/b"},
        {"C:\\Vídeos", "Boda 1.mp4", "C:\\Vídeos\\Boda 1.mp4"},
        {"\\\\srv", "x", "\\\\srv\\x"},
        {"\\\\?\\UNC\\srv\\share", "x", "\\\\?\\UNC\\srv\\share\\x"},
        {"C:\\a", "\\\\srv\\s\\x", "\\\\srv\\s\\x"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::winpath::join(c.a, c.b), c.c) << c.a << " + " << c.b;
}

TEST(WinPath, DirnameBasenameMatchNtpath) {
    const Triple cases[] = {
        {"C:\\a\\b.mp4", "C:\\a", "b.mp4"},
        {"C:\\a\\", "C:\\a", ""},
        {"C:\\", "C:\\", ""},
        {"C:", "C:", ""},
        {"C:b", "C:", "b"},
        {"a/b\\c", "a/b", "c"},
        {"\\\\srv\\share\\x.mp4", "\\\\srv\\share\\", "x.mp4"},
        {"\\\\srv\\share", "\\\\srv\\share", ""},
        {"\\\\srv\\share\\", "\\\\srv\\share\\", ""},
        {"b", "", "b"},
        {"", "", ""},
        {"\\\\srv", "\\\\srv", ""},
        {"C:\\a\\\\\\b", "C:\\a", "b"},
        {"/", "/", ""},
        {"///a", "///a", ""},
        {"\\\\\\x\\y", "\\\\\\x\\", "y"},
        {"\\\\?\\UNC\\srv\\share\\f.wav", "\\\\?\\UNC\\srv\\share\\", "f.wav"},
        {"\\\\.\\dev\\x", "\\\\.\\dev\\", "x"},
        {"C:/Users/Ana/boda.MP4", "C:/Users/Ana", "boda.MP4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::winpath::dirname(c.a), c.b) << c.a;
        EXPECT_EQ(base::winpath::basename(c.a), c.c) << c.a;
    }
}

TEST(WinPath, NormcaseAndIsAbsolute) {
    // Lower-casing must cover accented letters as well as ASCII.
    EXPECT_EQ(base::winpath::normcase("C:/Users/ÁNGEL/Boda.MP4"), "c:\\users\\ángel\\boda.mp4");
    struct C {
        const char* p;
        bool abs;
    } cases[] = {
        {"C:\\x", true},  {"c:/x", true},     {"\\\\server\\share", true}, {"//server/share", true},
        {"C:x", false},   {"\\x", false},     {"x\\y", false},             {"", false},
        {"C:", false},    {"/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(base::winpath::is_absolute(c.p), c.abs) << c.p;
}

TEST(Paths, NamesAndExtensions) {
    EXPECT_EQ(base::base_name("/a/b/boda.MP4"), "boda.MP4");
    EXPECT_EQ(base::stem_of("/a/b/a.tar.gz"), "a.tar");
    EXPECT_EQ(base::lower_ext("/a/b/Boda.MP4"), ".mp4");
    // A leading dot starts a name, not an extension, so the whole of .bashrc is the stem.
    EXPECT_EQ(base::lower_ext("/a/b/.bashrc"), "");
    EXPECT_EQ(base::stem_of("/a/b/.bashrc"), ".bashrc");
    EXPECT_EQ(base::lower_ext("/a/sin_extension"), "");
    EXPECT_EQ(base::lower_ext("clip.MÖV"), ".möv");
}

TEST(Paths, AbsolutePathIsLexical) {
    // Each .. removes the component before it without looking at the disk, so these directories
    // need not exist and links are not followed.
    EXPECT_EQ(base::absolute_path("/a/b/../c/./d/").string(), "/a/c/d");
    EXPECT_EQ(base::absolute_path("/").string(), "/");
    EXPECT_EQ(base::absolute_path("/a//b").string(), "/a/b");
    // The leading part depends on where the test runs, so just the last component is compared.
    auto rel = base::absolute_path("x/../y");
    EXPECT_TRUE(rel.is_absolute());
    EXPECT_EQ(rel.filename(), "y");
    EXPECT_EQ(base::to_path("Vídeos/boda.mp4").string(), "Vídeos/boda.mp4");
    EXPECT_EQ(base::path_str(base::to_path("ñ")), "ñ");
}

}  // namespace
