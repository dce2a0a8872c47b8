// The music runner in the process: marker names and places, loose items that are all unusable,
// a song folder alone, and the working folder gone in every outcome.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/jobs.h"
#include "app/musica_runner.h"
#include "audio/cancel.h"
#include "base/errors.h"
#include "base/threads.h"
#include "tests/music/support.h"

namespace {

namespace fs = std::filesystem;
using base::json;

json tramo(double ini, double bpm, int golpes, const std::string& nombre = "La menor") {
    json t = json::object();
    t["ini"] = ini;
    t["fin"] = ini + 30;
    t["clip"] = "A.MP4";
    json g = json::array();
    for (int i = 0; i < golpes; ++i) g.push_back(ini + 0.5 * i);
    t["golpes_tl"] = g;
    t["bpm"] = bpm;
    t["tonalidad"] = {{"tonica", "La"}, {"modo", "menor"}, {"nombre", nombre}, {"camelot", "8A"}, {"confianza", 0.1}};
    t["caracter"] = "media";
    return t;
}

// Five markers are expected: a heading and three bars for the first stretch, and a heading alone
// for the second. The bars fall on every fourth beat, so of nine beats the ones at index 0, 4 and
// 8 count, which are 12.5, 14.5 and 16.5.
TEST(MusicaMarcadores, NamesAndBars) {
    json tramos = json::array({tramo(12.5, 127.5, 9), tramo(100.0, 126.5, 0, "Fa# mayor")});
    // Removes the key altogether, so the call must cope with a stretch that has no beat list, not
    // just an empty one.
    tramos[1].erase("golpes_tl");
    auto m = app::marcadores_de(tramos);
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0].t, 12.5);
    // The tempo is rounded with ties going to the even number: 127.5 is shown as 128 here, and
    // 126.5 as 126 in the last marker.
    EXPECT_EQ(m[0].name, "Música · 128 BPM · La menor");
    EXPECT_EQ(m[0].comment, "Camelot 8A · media");
    const double bars[] = {12.5, 14.5, 16.5};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m[1 + i].t, bars[i]);
        EXPECT_EQ(m[1 + i].name, "Compás " + std::to_string(i + 1));
        EXPECT_EQ(m[1 + i].comment, "");
    }
    EXPECT_EQ(m[4].name, "Música · 126 BPM · Fa# mayor");
    EXPECT_TRUE(app::marcadores_de(json::array()).empty());
    // No sync has finished in this process: nothing kept.
    EXPECT_TRUE(app::marcadores_musica().empty());
    EXPECT_EQ(app::musica_guardada(), json::array());
}

// Counts the working folders the runner may have left in the temporary folder.
int restos(const fs::path& tmp) {
    // Comparing rfind with 0 from position 0 is a prefix test, so a name with the text further
    // along is not counted.
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp))
        if (e.path().filename().string().rfind("dravenel_mus_", 0) == 0) ++n;
    return n;
}

TEST(MusicaRunner, UnusableItemsFolderOnlyAndWorkingFolder) {
    music_test::Tmp tmp;
    const fs::path t = tmp.path() / "tmp";
    fs::create_directories(t);
    // The values are copied into strings before setenv, which may invalidate the pointer getenv
    // returned. Afterwards the pointer serves just to tell a variable that was unset from one that
    // was empty.
    const char* antes = std::getenv("TMPDIR");
    const std::string guardado = antes ? antes : "";
    ::setenv("TMPDIR", t.c_str(), 1);
    const fs::path home = tmp.path() / "home";
    fs::create_directories(home);
    const char* home_antes = std::getenv("HOME");
    const std::string home_guardado = home_antes ? home_antes : "";
    ::setenv("HOME", home.c_str(), 1);

    base::Event ev;
    // One path does not exist and the other is a folder, so neither can serve as a loose item.
    json items = json::array({json{{"path", (tmp.path() / "falta.wav").string()}}, json{{"path", tmp.path().string()}}});
    try {
        app::run_musica(ev, "", items, false);
        // Reached when the call returns without throwing; it records the failure and lets the
        // later checks run.
        ADD_FAILURE() << "no error";
    } catch (const base::InvalidInput& e) {
        EXPECT_STREQ(e.what(), "Añade al menos un archivo.");
    }
    EXPECT_EQ(restos(t), 0);

    // A folder alone: its songs listed by tempo, equal tempi in folder order.
    const fs::path musica = tmp.path() / "Música";
    fs::create_directories(musica);
    music_test::write_wav16((musica / "b rápida.wav").string(), music_test::song(150, 11, 22050, 1), 22050);
    music_test::write_wav16((musica / "a lenta.wav").string(), music_test::clicks(70, 11, 22050), 22050);
    { std::ofstream(musica / "rota.mp3") << std::string(30000, 'x'); }
    json r = app::run_musica(ev, musica.string(), json::array(), false);
    // Keys are gathered in iteration order, so the comparison also pins the order in which the
    // result lists them.
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"tramos", "boda", "lista", "biblioteca"}));
    EXPECT_EQ(r["tramos"], json::array());
    EXPECT_EQ(r["boda"], false);
    ASSERT_EQ(r["lista"].size(), 2u);
    EXPECT_EQ(r["lista"][0]["nombre"], "a lenta.wav");
    EXPECT_EQ(r["lista"][1]["nombre"], "b rápida.wav");
    std::vector<std::string> lkeys;
    for (auto it = r["lista"][0].begin(); it != r["lista"][0].end(); ++it) lkeys.push_back(it.key());
    EXPECT_EQ(lkeys, (std::vector<std::string>{"nombre", "bpm", "tonalidad", "camelot", "caracter"}));
    // The file of 30000 letters is named under malos and left out of the count of songs.
    EXPECT_EQ(r["biblioteca"], (json{{"carpeta", musica.string()}, {"canciones", 2}, {"malos", {"rota.mp3"}}}));
    // The library is kept under HOME, which is why the test points HOME at a scratch folder first.
    EXPECT_TRUE(fs::exists(home / ".config" / "dravenel" / "biblioteca_musica.json"));
    EXPECT_EQ(restos(t), 0);

    // A set cancel ends the job as cancelled, with the folder gone too.
    ev.set();
    // The event stays set from here on, so this call has to come after the ones that must succeed.
    EXPECT_THROW(app::run_musica(ev, musica.string(), json::array(), false), audio::Cancelado);
    EXPECT_EQ(restos(t), 0);

    // A variable that was absent is removed again, since an empty value is not the same as none.
    if (antes) ::setenv("TMPDIR", guardado.c_str(), 1); else ::unsetenv("TMPDIR");
    if (home_antes) ::setenv("HOME", home_guardado.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
