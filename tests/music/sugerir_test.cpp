// Camelot distances, the fit score and the ranked suggestions with their reasons.
#include <gtest/gtest.h>

#include "music/sugerir.h"

namespace {

using base::json;

json rec(double bpm, const std::string& cam, double energia, const std::string& nombre = "La menor",
         const std::string& caracter = "media") {
    json t = json::object();
    t["tonica"] = "La";
    t["modo"] = "menor";
    t["nombre"] = nombre;
    t["camelot"] = cam;
    t["confianza"] = 0.1;
    json r = json::object();
    r["bpm"] = bpm;
    r["bpm_confianza"] = 3.0;
    r["tonalidad"] = t;
    r["lufs"] = -14.0;
    r["energia"] = energia;
    r["caracter"] = caracter;
    return r;
}

TEST(Camelot, DistanceTable) {
    struct Case {
        const char *a, *b;
        double d;
    };
    const Case cases[] = {{"8A", "8A", 0},  {"8A", "8B", 0.5}, {"8A", "9A", 1},  {"12B", "1B", 1},
                          {"8A", "9B", 2},  {"8A", "10A", 2},  {"3A", "10A", 5}, {"5B", "11A", 7},
                          {"12A", "1A", 1}, {"1A", "7A", 6},   {"7B", "7A", 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(music::camelot_dist(c.a, c.b), c.d);
        EXPECT_EQ(music::camelot_dist(c.b, c.a), c.d);
    }
    // The letter is compared exactly; a number part that is not a decimal integer is an error.
    EXPECT_EQ(music::camelot_dist("8a", "8A"), 0.5);
    EXPECT_THROW(music::camelot_dist("XA", "8A"), std::invalid_argument);
    EXPECT_THROW(music::camelot_dist("A", "8A"), std::invalid_argument);
}

TEST(Compatibilidad, WorkedExampleAndTerms) {
    // 120 BPM, 8A, 0.5 against 126 BPM, 9A, 0.6: 100 x 0.645369 = 64.54 -> 65.
    EXPECT_EQ(music::compatibilidad(rec(120, "8A", 0.5), rec(126, "9A", 0.6)), 65);
    EXPECT_EQ(music::compatibilidad(rec(126, "9A", 0.6), rec(120, "8A", 0.5)), 65);
    EXPECT_EQ(music::compatibilidad(rec(120, "8A", 0.5), rec(120, "8A", 0.5)), 100);
    // Half and double tempo score the full tempo term; a ratio of 4 scores none.
    EXPECT_EQ(music::compatibilidad(rec(120, "8A", 0.5), rec(240, "8A", 0.5)), 100);
    EXPECT_EQ(music::compatibilidad(rec(120, "8A", 0.5), rec(60, "8A", 0.5)), 100);
    EXPECT_EQ(music::compatibilidad(rec(120, "8A", 0.5), rec(480, "8A", 0.5)), 60);
    // Key terms 0.9, 0.4, 0.1 and 0 (tempo and energy full): 40 + 35 x term + 25.
    // (In double precision the first sum is 96.50000000000001, the third exactly 68.5, which
    // goes to the even 68.)
    EXPECT_EQ(music::compatibilidad(rec(120, "8A", 0.5), rec(120, "8B", 0.5)), 97);
    EXPECT_EQ(music::compatibilidad(rec(120, "8A", 0.5), rec(120, "9B", 0.5)), 79);
    EXPECT_EQ(music::compatibilidad(rec(120, "8A", 0.5), rec(120, "11A", 0.5)), 68);
    EXPECT_EQ(music::compatibilidad(rec(120, "8A", 0.5), rec(120, "2A", 0.5)), 65);
    // Energy term falls to 0 at a difference of 0.5.
    EXPECT_EQ(music::compatibilidad(rec(120, "8A", 0.0), rec(120, "8A", 0.5)), 75);
    EXPECT_EQ(music::compatibilidad(rec(120, "8A", 0.0), rec(120, "8A", 1.0)), 75);
    EXPECT_THROW(music::compatibilidad(rec(120, "8A", 0.5), json::object()), std::exception);
}

TEST(Sugerir, ReasonsAndOrder) {
    const json ref = rec(120, "8A", 0.5);
    std::vector<std::pair<std::string, json>> lib = {
        {"igual.mp3", rec(120, "8A", 0.5, "La menor", "media")},
        {"doble.mp3", rec(240, "3B", 0.9, "Mib mayor", "animada")},
        {"126.mp3", rec(126, "8A", 0.5)},
        {"nada.mp3", rec(90, "2B", 1.0)},
        {"relativa.mp3", rec(121, "8B", 0.65, "Do mayor")},
        {"energia.mp3", rec(80, "3A", 0.36)},
    };
    json s = music::sugerir(ref, lib, 10);
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(base::dumps(s[0]),
              R"({"nombre": "igual.mp3", "puntos": 100, "bpm": 120.0, "tonalidad": "La menor", "camelot": "8A", )"
              R"("caracter": "media", "motivo": "mismo tempo, tonalidad compatible, misma energ\u00eda"})");
    auto by = [&](const std::string& n) {
        for (const auto& r : s)
            if (r["nombre"] == n) return r;
        return json();
    };
    EXPECT_EQ(by("doble.mp3")["motivo"], "tempo a mitad/doble");
    EXPECT_EQ(by("126.mp3")["motivo"], "tonalidad compatible, misma energía");  // r = 1.05 exactly: no tempo reason
    EXPECT_EQ(by("nada.mp3")["motivo"], "");
    // 0.65 - 0.5 comes out just above 0.15: no energy reason; 8B is the relative key.
    EXPECT_EQ(by("relativa.mp3")["motivo"], "mismo tempo, tonalidad compatible");
    EXPECT_EQ(by("energia.mp3")["motivo"], "misma energía");
    for (size_t i = 1; i < s.size(); ++i) EXPECT_GE(s[i - 1]["puntos"].get<int>(), s[i]["puntos"].get<int>());
    // 0.2 against 0.35 is just below 0.15.
    EXPECT_EQ(music::sugerir(rec(120, "8A", 0.2), {{"x", rec(70, "1B", 0.35)}}, 6)[0]["motivo"], "misma energía");
}

TEST(Sugerir, LimitsAndStableTies) {
    const json ref = rec(120, "8A", 0.5);
    EXPECT_EQ(music::sugerir(ref, {}, 6), json::array());
    EXPECT_EQ(music::sugerir(ref, {{"a", rec(120, "8A", 0.5)}}, 0), json::array());
    std::vector<std::pair<std::string, json>> lib;
    for (int i = 0; i < 9; ++i) lib.push_back({"c" + std::to_string(i), rec(i % 2 ? 120 : 90, "8A", 0.5)});
    json s = music::sugerir(ref, lib, 6);
    ASSERT_EQ(s.size(), 6u);
    // The four at 120 BPM first in library order, then the 90-BPM ones in library order.
    const char* want[] = {"c1", "c3", "c5", "c7", "c0", "c2"};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(s[i]["nombre"], want[i]);
    // Inputs unchanged.
    EXPECT_EQ(lib[0].second, rec(90, "8A", 0.5));
}

}  // namespace
