// The tempo request as the job receives it: songs filtered and cut to 30, the marker spacing and
// the frame rate normalised.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/tempo_api.h"
#include "base/errors.h"
#include "tests/music/support.h"

namespace {

using base::json;
namespace fs = std::filesystem;

// Builds request bodies and checks what the parser keeps, replaces or refuses. It runs three
// groups in turn: one long list of paths, a table of marker and frame rate values, and bodies with
// no usable song. The temporary folder and its song files are shared by all three, so the later
// groups need the files written first.
TEST(TempoPeticion, Normalisation) {
    music_test::Tmp tmp;
    std::vector<std::string> songs;
    for (int i = 0; i < 35; ++i) {
        songs.push_back(tmp / ("c" + std::to_string(i) + ".mp3"));
        std::ofstream(songs.back()) << "x";
    }
    // The three unusable entries come first on purpose: if the cut to 30 ran before the filter,
    // only 27 songs would be left.
    json lista = json::array({tmp / "falta.mp3", 7, tmp.path().string()});
    for (const auto& s : songs) lista.push_back(s);
    auto p = app::leer_peticion_tempo({{"paths", lista}});
    ASSERT_EQ(p.paths.size(), 30u);
    EXPECT_EQ(p.paths.front(), songs[0]);
    EXPECT_EQ(p.paths.back(), songs[29]);
    EXPECT_EQ(p.cada, "tiempos");
    EXPECT_EQ(p.fps, "25");
    struct Caso {
        json cada, fps;
        std::string want_cada, want_fps;
    };
    // The integer 24 is kept but the float 24.0 falls back to "25", so the JSON number type
    // matters.
    const Caso casos[] = {
        {"compases", 24, "compases", "24"},         {"compases2", 24.0, "compases2", "25"},
        {"tiempos", "auto", "tiempos", "25"},       {"otra", "29.97", "tiempos", "29.97"},
        {nullptr, nullptr, "tiempos", "25"},        {1, "23.976", "tiempos", "23.976"},
        {"compases", "120", "compases", "25"},      {"compases", 59.94, "compases", "59.94"},
        {false, "", "tiempos", "25"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.cada.dump() + " " + c.fps.dump());
        json body = {{"paths", {songs[0]}}};
        // A null in the table means the key is left out, not sent as null.
        if (!c.cada.is_null()) body["cada"] = c.cada;
        if (!c.fps.is_null()) body["fps"] = c.fps;
        auto q = app::leer_peticion_tempo(body);
        EXPECT_EQ(q.cada, c.want_cada);
        EXPECT_EQ(q.fps, c.want_fps);
    }
    for (const json& body : {json::object(), json{{"paths", json::array()}}, json{{"paths", "x.mp3"}},
                             json{{"paths", {tmp / "falta.mp3"}}}}) {
        try {
            app::leer_peticion_tempo(body);
            ADD_FAILURE() << body.dump();
        } catch (const base::InvalidInput& e) {
            EXPECT_STREQ(e.what(), "Añade al menos una canción.");
        }
    }
}

}  // namespace
