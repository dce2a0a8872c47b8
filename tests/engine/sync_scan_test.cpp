/*
 * Tests the scanning helpers: folder choice, relative paths, lane labels, file identity and the
 * search for copies. File-based tests write small or sparse files into a temporary folder, wrap
 * their paths in bare clips and compare the results with values worked out by hand or recomputed
 * in the test. The copy tests build on the identity key, which samples a large file's first and
 * last MiB, so sizes and the positions of changed bytes are chosen around those limits.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/files.h"
#include "engine/scan.h"

using namespace engine;
namespace fs = std::filesystem;

namespace {

void write_bytes(const fs::path& p, const std::string& data) {
    // Parent folders are created first because the stream would not create them. The temporary
    // stream closes at the end of its statement, so the data is on disk before a test reads it
    // back.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Repeatable pseudo-random bytes: the same seed gives the same data, and a shorter result is a
// prefix of a longer one. Unsigned arithmetic wraps by definition, so the overflow is intended.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 of the state, since the low bits of such a generator repeat after
        // short periods.
        c = static_cast<char>(x >> 16);
    }
    return s;
}

Clip clip_at(const fs::path& p) {
    Clip c;
    c.path = p.string();
    c.name = p.filename().string();
    return c;
}

}  // namespace

TEST(SyncScan, TooGeneralFolders) {
    const std::string home = "/home/ana";
    struct Case {
        std::string d;
        bool general;
    } cases[] = {
        {"", true},
        {"/home/ana", true},
        {"/home/ana/", true},
        {"/home", true},           // ancestor of the home folder
        {"/", true},               // a root
        {"/home/ana/Videos/Boda", false},
        {"/home/an", false},       // a prefix of the name, not an ancestor
        {"/media/tarjeta/DCIM", false},
    };
    // The home folder is passed in, so the outcome does not depend on who runs the test.
    for (const auto& c : cases) EXPECT_EQ(carpeta_demasiado_general(c.d, home), c.general) << c.d;
}

TEST(SyncScan, RelativePaths) {
    struct Case {
        std::string path, folder, rel;
    } cases[] = {
        {"/boda/Cam A/C0001.MP4", "/boda", "Cam A/C0001.MP4"},
        {"/Boda/Cam A/C0001.MP4", "/boda", "Cam A/C0001.MP4"},  // components compared ignoring case
        {"/boda/audio/r1.wav", "/boda/cam", "../audio/r1.wav"},
        {"/otra/x.mp4", "/boda/cam", "../../otra/x.mp4"},
    };
    // Each folder component left after the common part becomes one "..": from /boda/cam to
    // /boda/audio/r1.wav only cam remains, giving ../audio/r1.wav.
    for (const auto& c : cases) EXPECT_EQ(rel_path(c.path, c.folder), c.rel) << c.path;
}

TEST(SyncScan, LaneLabels) {
    auto video = [](std::string make, int w, int h, double fps) {
        Clip c;
        c.name = "C0001.MP4";
        c.info.make = std::move(make);
        c.info.video = VideoInfo{w, h, fps, "h264"};
        return c;
    };
    Clip named = video("Sony", 3840, 2160, 25.0);
    named.device = "Cámara principal";
    // With this flag set the device name is the whole label, and make, size and frame rate are
    // left out.
    named.explicit_device = true;
    EXPECT_EQ(lane_label(named), "Cámara principal");
    EXPECT_EQ(lane_label(video("Sony", 3840, 2160, 25.0)), "Sony 3840x2160 25p");
    EXPECT_EQ(lane_label(video("", 1920, 1080, 29.97)), "Cámara 1920x1080 29.97p");
    EXPECT_EQ(lane_label(video("  Canon  ", 1920, 1080, 23.976)), "Canon 1920x1080 23.976p");
    EXPECT_EQ(lane_label(video("Panasonic Corporation Ltd", 1280, 720, 50.0)),
              "Panasonic Corporatio 1280x720 50p");
    // The make is cut to 20 characters, not bytes. Ñ and ú take two bytes each in UTF-8, so a cut
    // by bytes would come out shorter and could split a letter.
    EXPECT_EQ(lane_label(video("Ñandú Ñandú Ñandú Ñandú", 1280, 720, 50.0)), "Ñandú Ñandú Ñandú Ña 1280x720 50p");
    Clip audio;
    audio.name = "R1.wav";
    EXPECT_EQ(lane_label(audio), "Audio WAV");
    audio.name = "toma..m4a";
    EXPECT_EQ(lane_label(audio), "Audio M4A");
}

TEST(SyncScan, FileIdentityKey) {
    base::TempDir dir("sync_scan_");
    struct Case {
        size_t size;
    } cases[] = {{0}, {1000}, {1048576}, {2097152}, {2097153}, {3500000}};
    // The sizes sit on both sides of the 2 MiB limit. At 2097152 bytes the key still hashes just
    // the first MiB; at 2097153 the last MiB joins it, starting at offset 1048577 and leaving one
    // byte unsampled between the two.
    for (const auto& c : cases) {
        const std::string data = pattern(c.size, 3);
        const fs::path p = dir.path() / "f.bin";
        write_bytes(p, data);
        std::string sample = data.substr(0, 1048576);
        if (c.size > 2097152) sample += data.substr(c.size - 1048576);
        const auto key = huella_archivo(p.string());
        EXPECT_EQ(key.first, c.size);
        EXPECT_EQ(key.second, base::sha1_hex(sample)) << c.size;
    }
    EXPECT_THROW(huella_archivo((dir.path() / "missing").string()), std::exception);
}

TEST(SyncScan, CopiesFoundByTheirSample) {
    base::TempDir dir("sync_scan_");
    const std::string big = pattern(5000000, 1);
    std::string middle_differs = big;
    // Offset 2500000 lies between the end of the first MiB, 1048576, and the start of the last
    // one, 5000000 - 1048576 = 3951424.
    middle_differs[2500000] ^= 1;  // same size, same first and last MiB: the sample calls it a copy
    std::string head_differs = big;
    head_differs[10] ^= 1;
    std::string tail_differs = big;
    tail_differs[4999990] ^= 1;
    // Up to 2 MiB the whole file decides: a difference after the first MiB is seen.
    const std::string small = pattern(1500000, 4);
    std::string small_late = small;
    // Offset 1400000 is past the first MiB, so huella_archivo gives F and G the same key. The
    // search has to look beyond that key to keep them apart.
    small_late[1400000] ^= 1;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"A.MP4", big},       {"B.MP4", middle_differs}, {"C.MP4", big},        {"D.MP4", head_differs},
        {"E.MP4", tail_differs}, {"F.WAV", small},       {"G.WAV", small_late}, {"H.WAV", small},
        {"I.WAV", pattern(1000, 2)}, {"J.WAV", pattern(1000, 2)}, {"K.WAV", pattern(1000, 3)}};
    std::vector<Clip> clips;
    for (const auto& [name, data] : files) {
        write_bytes(dir.path() / name, data);
        clips.push_back(clip_at(dir.path() / name));
    }
    clips.push_back(clip_at(dir.path() / "gone.mp4"));  // unreadable: skipped
    const auto d = find_duplicados(clips);
    // Each copy is paired with the first file of its set, so A appears with B and with C, but
    // there is no pair of B and C.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"A.MP4", "B.MP4"}, {"A.MP4", "C.MP4"}, {"F.WAV", "H.WAV"}, {"I.WAV", "J.WAV"}};
    EXPECT_EQ(d, want);
}

// Bytes this process has read through read() so far.
uint64_t bytes_read_so_far() {
    // If the file cannot be opened the loop never runs and the result is 0, which the caller takes
    // as a reason to skip.
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t v = 0;
    while (io >> key >> v)
        if (key == "rchar:") return v;
    return 0;
}

TEST(SyncScan, CopySearchReadsAtMostTwoMiBOfEachFile) {
    if (bytes_read_so_far() == 0) GTEST_SKIP() << "no /proc/self/io here";
    base::TempDir dir("sync_scan_");
    // Two identical 256 MiB camera files and a third of their size with another head, sparse
    // where the sample does not look.
    const uintmax_t size = 256u << 20;
    // Head and tail are exactly 1 MiB each, the parts the sample covers. C shares size and tail
    // with the others, so its head has to be read to rule it out.
    const std::string head = pattern(1048576, 7), tail = pattern(1048576, 8);
    std::vector<Clip> clips;
    for (const char* name : {"A.MP4", "B.MP4", "C.MP4"}) {
        const fs::path p = dir.path() / name;
        {
            // The inner scope closes the stream, flushing the head before the file is resized.
            std::ofstream f(p, std::ios::binary);
            const std::string h = std::string(name) == "C.MP4" ? pattern(1048576, 9) : head;
            f.write(h.data(), static_cast<std::streamsize>(h.size()));
        }
        // Growing the file leaves a hole that reads as zeros. Stopping one tail short makes the
        // append below end at exactly 256 MiB.
        fs::resize_file(p, size - tail.size());
        {
            std::ofstream f(p, std::ios::binary | std::ios::app);
            f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        }
        clips.push_back(clip_at(p));
    }
    // The counter covers the whole process since it started, so only the difference across the
    // call counts.
    const uint64_t before = bytes_read_so_far();
    const auto d = find_duplicados(clips);
    const uint64_t read = bytes_read_so_far() - before;
    EXPECT_EQ(d, (std::vector<std::pair<std::string, std::string>>{{"A.MP4", "B.MP4"}}));
    // 2 MiB a file, and a little for the stream's buffering; reading the copies whole is 512 MiB.
    EXPECT_LE(read, 3 * (2u << 20) + (256u << 10)) << read;
}

TEST(SyncScan, CleanSourcesKeepsEachMediaFileOnce) {
    base::TempDir dir("sync_scan_");
    const fs::path root = dir.path() / "Boda";
    for (const char* f : {"Cam A/a.mp4", "Cam B/b.wav", "Cam B/notas.txt", "Audio/r1.wav"})
        write_bytes(root / f, "x");
    const std::string a = (root / "Cam A/a.mp4").string();
    const std::string b = (root / "Cam B/b.wav").string();
    // The first mention of a file wins: a is repeated within its own group and again in the
    // second, yet stays only in the first. Names are trimmed and a blank one becomes no name. A
    // group left without files disappears, so four groups become three.
    const std::vector<SourceGroup> groups = {
        {"Cam A", {a, a}},
        {" Cam B ", {a, b, (root / "Cam B/notas.txt").string(), (root / "Cam B/falta.mp4").string()}},
        {"   ", {(root / "Audio/r1.wav").string()}},
        {"Vacío", {(root / "nada.mov").string()}},
    };
    const CleanSources cs = clean_sources(groups);
    ASSERT_EQ(cs.groups.size(), 3u);
    EXPECT_EQ(cs.groups[0], (SourceGroup{"Cam A", {a}}));
    EXPECT_EQ(cs.groups[1], (SourceGroup{"Cam B", {b}}));
    EXPECT_EQ(cs.groups[2], (SourceGroup{std::nullopt, {(root / "Audio/r1.wav").string()}}));
    EXPECT_EQ(cs.folder, root.string());
    // Lists files that are not media or do not exist, by bare name and in input order. Repeated
    // files are not reported here.
    EXPECT_EQ(cs.dropped, (std::vector<std::string>{"notas.txt", "falta.mp4", "nada.mov"}));
}

TEST(SyncScan, CleanSourcesFolderChoice) {
    base::TempDir dir("sync_scan_");
    const fs::path home = dir.path() / "home";
    write_bytes(home / "r1.wav", "x");
    write_bytes(home / "Boda/Cam/c1.mp4", "x");
    write_bytes(home / "Boda/Audio/r2.wav", "x");
    const char* old_home = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned. From then on
    // old_home only tells whether the variable existed.
    const std::string saved = old_home ? old_home : "";
    setenv("HOME", home.c_str(), 1);
    // Common folder is the home folder: too general, so the first video's folder.
    CleanSources cs = clean_sources({{std::nullopt, {(home / "r1.wav").string(), (home / "Boda/Cam/c1.mp4").string()}}});
    EXPECT_EQ(cs.folder, (home / "Boda/Cam").string());
    // Only sound files directly in the home folder: its replacement is the home folder again.
    cs = clean_sources({{std::nullopt, {(home / "r1.wav").string()}}});
    EXPECT_EQ(cs.folder, home.string());
    // "~" expands to the home folder.
    cs = clean_sources({{std::nullopt, {"~/Boda/Audio/r2.wav", "~/Boda/Cam/c1.mp4"}}});
    EXPECT_EQ(cs.folder, (home / "Boda").string());
    // The kept path is the expanded one, so later steps never meet the "~".
    EXPECT_EQ(cs.groups[0].second[0], (home / "Boda/Audio/r2.wav").string());
    // Nothing kept: the home folder.
    cs = clean_sources({{std::nullopt, {(home / "nada.mp4").string()}}});
    EXPECT_TRUE(cs.groups.empty());
    EXPECT_EQ(cs.folder, home.string());
    // Puts the environment back for the tests that follow in the same process, removing the
    // variable if it was not set before.
    if (old_home) setenv("HOME", saved.c_str(), 1);
    else unsetenv("HOME");
}
