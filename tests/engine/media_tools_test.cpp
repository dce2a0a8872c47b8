// Media files and tools: the media-name rule, folder walks, event-folder groups, the program
// search on this system and the Windows candidate list on a temporary tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "engine/fixtures.h"
#include "engine/av.h"
#include "engine/media.h"

namespace fs = std::filesystem;
using fixtures::TempFolder;

namespace {

// Checks which names count as media, how folders are walked and grouped, and how the ffmpeg
// programs are located. Tests that need files build a small tree with touch in a temporary folder
// and compare paths relative to it, so its location does not matter. The Windows search gets its
// folders as a WinToolPlaces value, which lets it run here on an imitation tree. PATH, the working
// folder and the route switch belong to the whole process, so a test that changes them puts them
// back.
void touch(const fs::path& p, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    if (executable) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
}

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        const char* v = std::getenv(name);
        // Copied at once, because the text getenv points to may change or vanish when the variable
        // is set again.
        if (v) old_ = v;
    }
    ~EnvGuard() {
        // A variable that did not exist is removed again and not left as an empty one, since the
        // two can mean different things.
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
private:
    // Only the pointer is kept, so the name must outlive the guard; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

// Works on the text of the paths alone, so links are not resolved and the files need not exist.
std::vector<std::string> rel(const std::vector<std::string>& paths, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(fs::path(p).lexically_relative(root).string());
    return out;
}

}  // namespace

TEST(MediaNames, IsMedia) {
    struct Case { const char* name; bool media; };
    // The last extension decides, in any case: a.b.c.wav passes and archive.mp4.part does not. A
    // leading dot rules a name out whatever follows, which covers the "._" companion files macOS
    // writes.
    const Case cases[] = {
        {"A001.MOV", true},     {"._A001.MOV", false},   {".hidden.mp4", false},
        {"notes.txt", false},   {"book.m4b", false},     {"README", false},
        {"clip.mts", true},     {"song.Mp3", true},      {"take.RF64", true},
        {"a.b.c.wav", true},    {"archive.mp4.part", false}, {"x.", false},
        {"", false},            {".wav", false},         {"ceremonia.MXF", true},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::is_media(c.name), c.media) << c.name;
    // Pins the size of the extension list, so adding or removing an extension means changing this
    // number as well.
    EXPECT_EQ(engine::media_ext().size(), 35u);
}

TEST(MediaNames, WalkMediaOrderAndHiddenFolders) {
    TempFolder t;
    const fs::path root = t / "ev";
    touch(root / "b.mp4");
    touch(root / "B.wav");
    touch(root / "a.wav");
    touch(root / "notes.txt");
    touch(root / ".thumbs" / "c.mp4");
    touch(root / "sub" / ".deep" / "x.mov");
    touch(root / "sub" / "z.mov");
    touch(root / "Sub2" / "y.mp3");
    touch(root / "sub" / "inner" / "q.aac");
    fs::create_directory_symlink(root / "sub", root / "link_to_sub");
    // Folders starting with a dot are not entered at any depth, and the link is not followed;
    // otherwise the files under sub would be listed twice.
    const auto got = rel(engine::walk_media(root.string()), root);
    // Files of a folder first in code-point order (B before a), then subfolders in that order.
    const std::vector<std::string> want = {"B.wav", "a.wav", "b.mp4", "Sub2/y.mp3", "sub/z.mov",
                                           "sub/inner/q.aac"};
    EXPECT_EQ(got, want);
    // A missing folder gives an empty list here, whereas list_sources throws.
    EXPECT_TRUE(engine::walk_media((t / "missing").string()).empty());
}

TEST(MediaNames, ListSourcesGroups) {
    TempFolder t;
    const fs::path ev = t / "boda";
    touch(ev / "Cam A" / "A001.MOV");
    touch(ev / "Cam A" / "A002.MOV");
    touch(ev / "Notes" / "plan.txt");
    touch(ev / "music.mp3");
    touch(ev / ".hidden.mp4");
    touch(ev / ".Hidden" / "x.mp4");
    // Each direct subfolder that holds media becomes a group under its name, and the loose files
    // come last in a group without one. Notes has only a text file and so gives no group.
    const auto groups = engine::list_sources(ev.string());
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].first, std::optional<std::string>("Cam A"));
    EXPECT_EQ(rel(groups[0].second, ev), (std::vector<std::string>{"Cam A/A001.MOV", "Cam A/A002.MOV"}));
    EXPECT_FALSE(groups[1].first.has_value());
    EXPECT_EQ(groups[1].second, (std::vector<std::string>{(ev / "music.mp3").string()}));
}

TEST(MediaNames, ListSourcesOrderIgnoresCaseAndFolderLinks) {
    TempFolder t;
    const fs::path ev = t / "ev";
    touch(ev / "C cam" / "1.mp4");
    touch(ev / "b cam" / "1.mp4");
    touch(t / "outside" / "r.wav");
    fs::create_directory_symlink(t / "outside", ev / "a link");
    // A linked folder counts as a source here, unlike in walk_media. Ignoring case puts "b cam"
    // before "C cam"; code-point order would turn them round.
    const auto groups = engine::list_sources(ev.string());
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(*groups[0].first, "a link");
    EXPECT_EQ(*groups[1].first, "b cam");
    EXPECT_EQ(*groups[2].first, "C cam");
}

TEST(MediaNames, ListSourcesEmptyAndMissing) {
    TempFolder t;
    touch(t / "ev" / "notes.txt");
    // A folder that exists but holds no media is an ordinary empty result; only a missing one is
    // an error.
    EXPECT_TRUE(engine::list_sources((t / "ev").string()).empty());
    EXPECT_THROW(engine::list_sources((t / "missing").string()), fs::filesystem_error);
}

TEST(MediaTools, FindToolIgnoresRelativeSearchPath) {
    TempFolder t;
    EnvGuard path_guard("PATH");
    // Saved because the test moves into the temporary folder and must leave it before that folder
    // goes away.
    const fs::path old_cwd = fs::current_path();
    // One copy can be reached through "." and the empty PATH entries, which stand for the working
    // folder, and the other through the relative "bin". Neither may be found that way.
    touch(t / "bv_planted_tool", true);
    touch(t / "bin" / "bv_planted_tool", true);
    fs::current_path(t.path());
    ::setenv("PATH", ".:bin::", 1);
    const auto rel_hit = engine::find_tool("bv_planted_tool");
    ::setenv("PATH", (t / "bin").c_str(), 1);
    const auto abs_hit = engine::find_tool("bv_planted_tool");
    // The working folder is restored before the checks, because a failing ASSERT returns at once
    // and would skip this line.
    fs::current_path(old_cwd);
    EXPECT_FALSE(rel_hit.has_value());
    ASSERT_TRUE(abs_hit.has_value());
    EXPECT_EQ(*abs_hit, (t / "bin" / "bv_planted_tool").string());
    EXPECT_FALSE(engine::find_tool("bv_no_such_tool_anywhere").has_value());
}

TEST(MediaTools, FindToolFindsFfmpegWhenInstalled) {
    if (fixtures::ffmpeg().empty()) GTEST_SKIP() << "ffmpeg not installed";
    for (const char* name : {"ffmpeg", "ffprobe"}) {
        const auto p = engine::find_tool(name);
        ASSERT_TRUE(p.has_value()) << name;
        EXPECT_TRUE(fs::path(*p).is_absolute());
        EXPECT_EQ(fs::path(*p).filename(), name);
    }
}

TEST(MediaTools, ToolsOk) {
    const std::optional<std::string> none;
    const std::optional<std::string> ff = "/x/ffmpeg", fp = "/x/ffprobe";
    engine::force_program_route(true);
    // The answers are collected while the switch is on and checked after it is off, so a failing
    // check cannot leave it on.
    const bool no_av_both = engine::tools_ok(ff, fp);
    const bool no_av_one = engine::tools_ok(ff, none);
    const bool no_av_none = engine::tools_ok(none, none);
    const bool no_av_empty = engine::tools_ok(std::string(), fp);
    engine::force_program_route(false);
    // With the libraries off, having both programs is enough only where compilado() is false. One
    // program alone is not enough, and an empty path counts as no program.
    EXPECT_EQ(no_av_both, !engine::compilado());
    EXPECT_FALSE(no_av_one);
    EXPECT_FALSE(no_av_none);
    EXPECT_FALSE(no_av_empty);
    ASSERT_TRUE(engine::have_av()) << engine::av_error();
    // With the libraries working, neither program is needed.
    EXPECT_TRUE(engine::tools_ok(none, none));
    EXPECT_EQ(engine::av_error(), "");
}

// What a run whose FFmpeg libraries fail to load writes to its log: the notice on a line of its
// own, then the load's whole report, last line included.
TEST(MediaTools, AFailedLoadOfTheLibrariesIsLoggedWithItsReport) {
    // Two lines on purpose: a notice that kept only the first would lose the line that names the
    // cause.
    const std::string report = "Traceback: loading FFmpeg's libraries\nImportError: libavcodec 61 found, 59 needed";
    EXPECT_EQ(engine::av_load_notice(report),
              "Lector de vídeo interno no disponible:\nTraceback: loading FFmpeg's libraries\n"
              "ImportError: libavcodec 61 found, 59 needed");
}

// Each test gets its own empty tree. places() only names folders below it and creates none, so a
// test decides by touch which candidates exist. The search path includes one relative entry, which
// the search has to pass over.
class WinCandidates : public ::testing::Test {
protected:
    TempFolder t;
    engine::WinToolPlaces places() const {
        engine::WinToolPlaces p;
        p.program_dir = t / "app";
        p.localappdata = (t / "lad").string();
        p.c_ffmpeg_bin = t / "C" / "ffmpeg" / "bin";
        p.path_dirs = {(t / "path1").string(), "relative", (t / "path2").string()};
        return p;
    }
    std::string rel(const std::optional<std::string>& p) const {
        // The marker keeps a missing result comparable and readable in a failure message, without
        // reading an empty optional.
        return p ? fs::path(*p).lexically_relative(t.path()).string() : "<none>";
    }
};

TEST_F(WinCandidates, OrderOfPlaces) {
    // No file exists yet, so this is the fixed list in order of preference. Search-path folders
    // are not part of it.
    const auto c = engine::find_tool_candidates_win("ffprobe", places());
    std::vector<std::string> got;
    for (const auto& p : c) got.push_back(p.lexically_relative(t.path()).string());
    const std::vector<std::string> want = {
        "app/ffmpeg/bin/ffprobe.exe", "app/ffmpeg/ffprobe.exe", "lad/Dravenel/ffmpeg/bin/ffprobe.exe",
        "lad/Microsoft/WinGet/Links/ffprobe.exe", "C/ffmpeg/bin/ffprobe.exe"};
    EXPECT_EQ(got, want);
}

TEST_F(WinCandidates, ProgramFolderBeatsCFfmpeg) {
    // With only this copy present it is found; once the program's own folder has one too, that
    // copy wins although it was added later.
    touch(t / "C" / "ffmpeg" / "bin" / "ffprobe.exe");
    EXPECT_EQ(rel(engine::find_tool_win("ffprobe", places())), "C/ffmpeg/bin/ffprobe.exe");
    touch(t / "app" / "ffmpeg" / "bin" / "ffprobe.exe");
    EXPECT_EQ(rel(engine::find_tool_win("ffprobe", places())), "app/ffmpeg/bin/ffprobe.exe");
}

TEST_F(WinCandidates, WingetPackagesSortedByWholePath) {
    // Both versions match, and sorting the whole paths as text puts ffmpeg-6.0 before ffmpeg-7.1.
    // The packages come before C/ffmpeg/bin, which also has a copy, and after the Links folder
    // filled further down.
    const fs::path pk = t / "lad" / "Microsoft" / "WinGet" / "Packages";
    touch(pk / "Gyan.FFmpeg_Microsoft.Winget.Source_8wekyb3d8bbwe" / "ffmpeg-7.1-full_build" / "bin" / "ffmpeg.exe");
    touch(pk / "Gyan.FFmpeg_Microsoft.Winget.Source_8wekyb3d8bbwe" / "ffmpeg-6.0-full_build" / "bin" / "ffmpeg.exe");
    touch(pk / "Other.Tool_x" / "a" / "bin" / "ffmpeg.exe");
    touch(t / "C" / "ffmpeg" / "bin" / "ffmpeg.exe");
    EXPECT_EQ(rel(engine::find_tool_win("ffmpeg", places())),
              "lad/Microsoft/WinGet/Packages/Gyan.FFmpeg_Microsoft.Winget.Source_8wekyb3d8bbwe/"
              "ffmpeg-6.0-full_build/bin/ffmpeg.exe");
    touch(t / "lad" / "Microsoft" / "WinGet" / "Links" / "ffmpeg.exe");
    EXPECT_EQ(rel(engine::find_tool_win("ffmpeg", places())), "lad/Microsoft/WinGet/Links/ffmpeg.exe");
}

TEST_F(WinCandidates, SearchPathOnlyAbsoluteFolders) {
    // path2 is filled first, yet path1 wins once it has the program, because the order of the
    // search path decides. ffprobe stays unfound, as only ffmpeg.exe was created.
    touch(t / "path2" / "ffmpeg.exe");
    EXPECT_EQ(rel(engine::find_tool_win("ffmpeg", places())), "path2/ffmpeg.exe");
    touch(t / "path1" / "ffmpeg.exe");
    EXPECT_EQ(rel(engine::find_tool_win("ffmpeg", places())), "path1/ffmpeg.exe");
    EXPECT_FALSE(engine::find_tool_win("ffprobe", places()).has_value());
}

TEST_F(WinCandidates, EmptyLocalAppDataGivesNoRelativeCandidates) {
    auto p = places();
    // Joining an empty base with a subfolder would give a relative path, looked up in the working
    // folder. The two candidates below this base must therefore disappear, leaving 3 of the 5.
    p.localappdata = "";
    const auto c = engine::find_tool_candidates_win("ffmpeg", p);
    for (const auto& x : c) EXPECT_TRUE(x.is_absolute()) << x;
    EXPECT_EQ(c.size(), 3u);
}
