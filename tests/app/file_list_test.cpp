/*
 * Checks how typed paths and a chosen folder become the list of media shown to the user. The
 * fixture writes one-byte files to a temporary folder and fills a MediaAccess with lambdas, so
 * kinds and lengths come from a table keyed by file name and no real media is decoded. The tests
 * pass that object to describe_files and add_from_folder, then compare the returned JSON: usable
 * entries, skipped names and label. SetUp must run first, since it points HOME at the folder that
 * holds the files.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/errors.h"
#include "base/files.h"
#include "app/file_list.h"
#include "platform/support.h"

namespace {

namespace fs = std::filesystem;

// The media layer as the lists see it, answering from a table by file name.
class FileLists : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", tmp.path().string());
        engine::ProbeInfo hd;
        hd.duration = 12.5;
        hd.video = engine::VideoInfo{1920, 1080, 25.0, "h264"};
        hd.audio = engine::AudioInfo{2, 48000, "aac"};
        engine::ProbeInfo mute = hd;
        mute.video = engine::VideoInfo{3840, 2160, 29.97, "hevc"};
        mute.audio.reset();
        engine::ProbeInfo wav;
        wav.duration = 300.0;
        wav.audio = engine::AudioInfo{1, 48000, "pcm_s24le"};
        // Readable audio with a length of zero: the probe answers, yet both tests expect the file
        // among the skipped.
        engine::ProbeInfo empty = wav;
        empty.duration = 0.0;
        table = {{"a.mp4", hd}, {"mute.MOV", mute}, {"zoom.wav", wav}, {"empty.wav", empty}};

        media.tools_ok = true;
        media.probe = [this](const std::string& path) -> std::optional<engine::ProbeInfo> {
            probed.push_back(path);
            auto it = table.find(fs::path(path).filename().string());
            if (it == table.end()) return std::nullopt;
            return it->second;
        };
        // The extension is lowered first, so "mute.MOV" counts as media. A name starting with a
        // dot is refused whatever its extension, which rules out "._a.mp4".
        media.is_media = [](const std::string& name) {
            std::string ext = fs::path(name).extension().string();
            for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return (ext == ".mp4" || ext == ".mov" || ext == ".wav") && name.rfind('.', 0) != 0;
        };
        // Directory order is unspecified, so the sort is what makes the expected lists stable.
        // With the error code, a folder that does not exist gives an empty list instead of
        // throwing.
        media.walk_media = [this](const std::string& folder) {
            std::vector<std::string> out;
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(folder, ec))
                if (media.is_media(e.path().filename().string())) out.push_back(e.path().string());
            std::sort(out.begin(), out.end());
            return out;
        };
        media.fps_label = [](double f) { return f == 25.0 ? std::string("25") : std::string("29.97"); };
        // "unreadable.mp4" exists and passes is_media but has no row in the table, so its probe
        // answers none.
        for (const auto& name : {"a.mp4", "mute.MOV", "zoom.wav", "empty.wav", "unreadable.mp4",
                                 "._a.mp4", "notes.txt"})
            bvtest::write_text(dir() / name, "x");
    }
    fs::path dir() const { return tmp.path() / "Boda Ana"; }
    base::TempDir tmp{"bv_platform_"};
    bvtest::ScopedEnv env;
    std::map<std::string, engine::ProbeInfo> table;
    std::vector<std::string> probed;
    app::MediaAccess media;
};

TEST_F(FileLists, DescribesUsableFilesAndSkipsTheRestInOrder) {
    const std::string d = dir().string();
    // Ten inputs split into five usable and five skipped. Quotes and outer spaces are stripped,
    // and repeats stay: a.mp4 and zoom.wav each come back twice.
    auto r = app::describe_files(
        {d + "/zoom.wav", "  \"" + d + "/a.mp4\"  ", "'" + d + "/mute.MOV'", d + "/._a.mp4",
         d + "/notes.txt", d + "/missing.mp4", d + "/unreadable.mp4", d + "/empty.wav",
         "~/Boda Ana/a.mp4", d + "/../Boda Ana/./zoom.wav"},
        std::nullopt, media);
    EXPECT_EQ(base::dumps(r["skipped"]),
              R"(["._a.mp4", "notes.txt", "missing.mp4", "unreadable.mp4", "empty.wav"])");
    ASSERT_EQ(r["files"].size(), 5u);
    EXPECT_EQ(base::dumps(r["files"][0]),
              "{\"path\": \"" + d + "/zoom.wav\", \"name\": \"zoom.wav\", \"seconds\": 300.0, "
              "\"kind\": \"Audio\", \"video\": false, \"audio\": true}");
    EXPECT_EQ(r["files"][1]["path"], d + "/a.mp4");
    EXPECT_EQ(r["files"][1]["kind"], "Vídeo 1080p 25 fps");
    EXPECT_EQ(r["files"][1]["seconds"], 12.5);
    EXPECT_EQ(r["files"][2]["kind"], "Vídeo 2160p 29.97 fps · sin sonido");
    EXPECT_EQ(r["files"][2]["audio"], false);
    EXPECT_EQ(r["files"][3]["path"], d + "/a.mp4");  // "~" expanded
    EXPECT_EQ(r["files"][4]["path"], d + "/zoom.wav");  // normalised
    EXPECT_TRUE(r["label"].is_null());
    // Files that are missing or not media are never handed to the probe.
    for (const auto& p : probed) EXPECT_EQ(p.find("notes.txt"), std::string::npos);
}

TEST_F(FileLists, FolderListingAndItsErrors) {
    // Of the seven files, the walk drops "._a.mp4" and "notes.txt" without reporting them; of the
    // five left, three are usable and two are skipped.
    auto r = app::add_from_folder(dir().string(), media);
    EXPECT_EQ(r["label"], "Boda Ana");
    EXPECT_EQ(r["files"].size(), 3u);
    EXPECT_EQ(base::dumps(r["skipped"]), R"(["empty.wav", "unreadable.mp4"])");
    // A path ending in a slash has an empty last component, hence the empty label.
    EXPECT_EQ(app::add_from_folder(dir().string() + "/", media)["label"], "");

    fs::create_directories(tmp.path() / "vacía");
    bvtest::write_text(tmp.path() / "vacía" / "leeme.txt", "x");
    try {
        app::add_from_folder((tmp.path() / "vacía").string(), media);
        FAIL() << "no media must be refused";
    } catch (const base::InvalidInput& e) {
        EXPECT_STREQ(e.what(), "En esa carpeta no hay vídeos ni audios que pueda leer.");
    }
    EXPECT_THROW(app::add_from_folder((tmp.path() / "no existe").string(), media),
                 base::InvalidInput);

    // Kept after the folder checks because the switch stays off for the rest of the test.
    media.tools_ok = false;
    try {
        app::describe_files({}, std::nullopt, media);
        FAIL() << "missing tools must be refused even without paths";
    } catch (const base::InvalidInput& e) {
        EXPECT_STREQ(e.what(), "Falta ffmpeg. Abre «Instalar requisitos» y vuelve a intentarlo.");
    }
    // The empty list has no "label" key, whereas describe_files without a label returns it as
    // null.
    EXPECT_EQ(base::dumps(app::empty_file_list()), R"({"files": [], "skipped": []})");
}

}  // namespace
