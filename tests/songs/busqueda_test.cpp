// Both searches with a scripted reader and service: budget, key refusals, the cut after six
// failures, cancel, errors, silence, spacing of normal snippets and the check pass.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include "songs/busqueda.h"

using songs::FuenteCancion;
using songs::json;

namespace {

// The name equals the path, so expected error texts can start with the path. Leaving ini out makes
// a source without a clock time.
FuenteCancion fuente(const std::string& path, double d, std::optional<double> ini = std::nullopt) {
    FuenteCancion f;
    f.path = path;
    f.duracion = d;
    f.nombre = path;
    f.inicio = ini;
    return f;
}

// Snippets carry their start in the first sample, their source in the second.
struct Guion {
    // Guards paths and preguntas, which the search's workers reach at the same time; the counters
    // are atomic instead. Tests read preguntas without the lock only after reconocer has returned.
    std::mutex m;
    std::vector<std::string> paths;
    std::atomic<int> lecturas{0}, consultas{0}, en_vuelo{0}, max_en_vuelo{0};
    std::vector<std::pair<std::string, double>> preguntas;
    // What the service answers for (path, ss): {} by default.
    std::function<json(const std::string&, double, int n)> respuesta = [](const std::string&, double, int) {
        return json::object();
    };
    // Samples per snippet at 22050 Hz; the default 264600 is 12 s.
    std::function<size_t(const std::string&)> muestras = [](const std::string&) { return size_t(12 * 22050); };
    float nivel = 0.1f;

    // The lambdas keep a pointer to this object, so it has to outlive the search that uses them.
    songs::Servicios servicios() {
        songs::Servicios s;
        s.leer = [this](const std::string& p, double ss, double) {
            // Counted before the possible throw, so failed reads are included.
            ++lecturas;
            if (p.rfind("roto", 0) == 0) throw std::runtime_error("no se pudo abrir");
            size_t idx;
            {
                std::lock_guard<std::mutex> g(m);
                auto it = std::find(paths.begin(), paths.end(), p);
                // For a new path, find returns end and the distance equals the current size, which
                // is the index push_back then gives it. The iterator must be compared before
                // push_back, which can invalidate it.
                idx = static_cast<size_t>(it - paths.begin());
                if (it == paths.end()) paths.push_back(p);
            }
            std::vector<float> x(muestras(p), nivel);
            if (x.size() >= 2) {
                // Scaled down to stay within the range of audio samples: a start of 600 s becomes
                // 0.06 and source 3 becomes 0.03. Snippets with fewer than two samples carry no
                // mark.
                x[0] = static_cast<float>(ss / 10000.0);
                x[1] = static_cast<float>(idx) / 100.0f;
            }
            return std::make_pair(x, 22050);
        };
        s.consultar = [this](std::span<const float> x, int, const std::string&) {
            int v = ++en_vuelo;
            int mx = max_en_vuelo.load();
            // Raises the maximum without a lock. A failed exchange reloads mx, so the loop ends
            // once another worker has stored a value at least as high.
            while (v > mx && !max_en_vuelo.compare_exchange_weak(mx, v)) {}
            // The destructor lowers the count even when respuesta throws, so failing queries do
            // not stay counted as in flight.
            struct Fin { std::atomic<int>& c; ~Fin() { --c; } } fin{en_vuelo};
            // Rounds to the nearest half second to undo the float error: 0.06f gives about
            // 599.99999, which becomes 600. The fmod comparisons further down rely on these exact
            // values.
            const double ss = std::round(x[0] * 10000.0 * 2) / 2;
            std::string p;
            {
                std::lock_guard<std::mutex> g(m);
                p = paths.at(static_cast<size_t>(std::lround(x[1] * 100)));
                preguntas.emplace_back(p, ss);
            }
            int n = ++consultas;
            return respuesta(p, ss, n);
        };
        return s;
    }
};

// Without tc the field is null, so the answer names a song but not the position in it.
json cancion(const std::string& t, std::optional<double> tc = std::nullopt) {
    return {{"titulo", t}, {"artista", "A"}, {"album", ""}, {"enlace", ""}, {"spotify", ""},
            {"tc", tc ? json(*tc) : json()}, {"dur_cancion", nullptr}};
}

// Keys come in the object's own order, and the expected lists are not alphabetical, so the
// comparisons also fix the order in which the record is built.
std::vector<std::string> claves(const json& o) {
    std::vector<std::string> v;
    for (auto it = o.begin(); it != o.end(); ++it) v.push_back(it.key());
    return v;
}

}  // namespace

TEST(BusquedaTest, NoKeyStopsBeforeAnything) {
    for (const char* modo : {"normal", "fondo"}) {
        Guion g;
        int reportes = 0;
        try {
            // After the key come the progress callback, the cancel event, the number of workers,
            // the mode and the query limit.
            songs::reconocer({fuente("a", 100)}, "", [&](double, const std::string&) { ++reportes; }, nullptr, 4, modo,
                             10, g.servicios());
            FAIL();
        } catch (const songs::SinClave& e) {
            EXPECT_STREQ(e.what(), songs::FALTA_CLAVE);
        }
        EXPECT_EQ(reportes, 0);
        EXPECT_EQ(g.lecturas, 0);
    }
}

TEST(BusquedaTest, DeepBudgetAndRecordKeys) {
    Guion g;
    std::vector<FuenteCancion> fs;
    for (int i = 0; i < 16; ++i) fs.push_back(fuente("c" + std::to_string(i), 600));
    std::vector<std::pair<double, std::string>> reps;
    std::mutex rm;
    auto [seguras, rec] = songs::reconocer(
        fs, "k",
        [&](double f, const std::string& m) {
            // Progress can be reported from several workers, so the list needs its own lock.
            std::lock_guard<std::mutex> l(rm);
            reps.emplace_back(f, m);
        },
        nullptr, 4, "fondo", 100, g.servicios());
    // Nothing is silent or unreadable here, so the limit of 100 is spent exactly.
    EXPECT_EQ(g.consultas, 100);
    EXPECT_LE(g.max_en_vuelo, 4);
    // 16 sources of 600 s give 800 candidates, 50 each or one every 12 s. The announcement counts
    // them before the limit cuts them to 100.
    EXPECT_EQ(reps.front().second, "Preparando 800 consultas…");
    EXPECT_EQ(reps.front().first, 0.0);
    EXPECT_NE(std::find_if(reps.begin(), reps.end(),
                           [](auto& r) { return r.second == "Escuchando la boda… 100 de 100 como mucho"; }),
              reps.end());
    for (auto& r : reps) EXPECT_EQ(r.second.find("Repasando"), std::string::npos);
    // The same keys as in normal mode, but here modo comes second instead of after limite.
    EXPECT_EQ(claves(rec), (std::vector<std::string>{"dudosas", "modo", "consultas", "fallidas", "limite",
                                                     "reconocidos", "errores", "aviso_clave"}));
    EXPECT_EQ(rec["modo"], "fondo");
    EXPECT_EQ(rec["limite"], 100);
    EXPECT_EQ(rec["reconocidos"], 0);
    EXPECT_EQ(rec["aviso_clave"], "");
    EXPECT_TRUE(seguras.empty());
}

TEST(BusquedaTest, DeepSilenceAndUnreadableCostNothing) {
    Guion g;
    g.muestras = [](const std::string& p) {
        // 88200 samples are exactly 4 s at 22050 Hz, the shortest snippet that is sent. One sample
        // less is dropped without an error, while an empty one is reported.
        return p == "corto" ? size_t(88199) : p == "justo" ? size_t(88200) : p == "vacio" ? size_t(0) : size_t(264600);
    };
    auto [s, rec] = songs::reconocer({fuente("corto", 10), fuente("justo", 10), fuente("vacio", 10),
                                      fuente("roto.mp4", 30)},
                                     "k", nullptr, nullptr, 4, "Normal", 50, g.servicios());
    EXPECT_EQ(g.consultas, 1);  // only "justo"
    // The mode was passed as "Normal" with a capital, which does not select the normal search.
    EXPECT_EQ(rec["modo"], "fondo");
    // Workers record errors as they meet them: the order among sources is not fixed.
    std::vector<std::string> errores = rec["errores"].get<std::vector<std::string>>();
    std::sort(errores.begin(), errores.end());
    // At one snippet every 12 s, the 30 s source has three, and each failed read adds its own
    // error; a 10 s source has just one.
    EXPECT_EQ(errores, (std::vector<std::string>{"roto.mp4: no se pudo abrir", "roto.mp4: no se pudo abrir",
                                                 "roto.mp4: no se pudo abrir", "vacio: no hay audio en ese tramo"}));
    Guion q;
    q.nivel = 0.0f;
    auto [s2, rec2] = songs::reconocer({fuente("a", 100)}, "k", nullptr, nullptr, 4, "fondo", 50, q.servicios());
    EXPECT_EQ(q.consultas, 0);
    // Silent snippets are read but neither sent, counted as queries nor listed as errors.
    EXPECT_EQ(rec2["consultas"], 0);
    EXPECT_EQ(rec2["errores"], json::array());
}

TEST(BusquedaTest, KeyRefusedFirstOrLater) {
    for (const char* modo : {"normal", "fondo"}) {
        Guion g;
        // Refused from the first query, so there is no result to keep and the exception must reach
        // the caller.
        g.respuesta = [](const std::string&, double, int) -> json { throw songs::SinClave("rechazada"); };
        try {
            songs::reconocer({fuente("a", 600)}, "k", nullptr, nullptr, 4, modo, 100, g.servicios());
            FAIL() << modo;
        } catch (const songs::SinClave& e) {
            EXPECT_STREQ(e.what(), "rechazada");
        }
        // Each of the 4 workers may have one query under way when the first refusal arrives.
        EXPECT_LE(g.consultas, 4) << modo;
        Guion h;
        h.respuesta = [](const std::string&, double, int n) -> json {
            // A refusal after some answers must not lose them: the search returns its five songs
            // and puts the message in aviso_clave. With one worker the count is exact, five
            // answers plus the refused sixth.
            if (n <= 5) return cancion("Uno");
            throw songs::SinClave("rechazada");
        };
        // Sources without start times: answers are taken whatever the spacing.
        std::vector<FuenteCancion> fs;
        for (int i = 0; i < 4; ++i) fs.push_back(fuente("f" + std::to_string(i), 600));
        auto [seguras, rec] = songs::reconocer(fs, "k", nullptr, nullptr, 1, modo, 100, h.servicios());
        EXPECT_EQ(rec["aviso_clave"], "rechazada") << modo;
        EXPECT_EQ(rec["reconocidos"], 5) << modo;
        EXPECT_EQ(h.consultas, 6) << modo;
    }
}

TEST(BusquedaTest, SixFailuresCutTheSearch) {
    for (const char* modo : {"normal", "fondo"}) {
        Guion g;
        g.respuesta = [](const std::string&, double, int) -> json { throw std::runtime_error("HTTP 500"); };
        auto [s, rec] = songs::reconocer({fuente("a", 600), fuente("b", 600)}, "k", nullptr, nullptr, 4, modo, 100,
                                         g.servicios());
        // Six failures in a row trigger the cut, and the other three workers may each have one
        // more query in flight: 6 + 3 = 9.
        EXPECT_LE(g.consultas, 9) << modo;
        EXPECT_GE(g.consultas, 6) << modo;
        EXPECT_EQ(rec["aviso_clave"],
                  "He parado la búsqueda: AudD ha fallado 6 veces seguidas (HTTP 500). Así no se gastan más consultas.");
        // The list of errors stops at five although at least six queries failed.
        EXPECT_EQ(rec["errores"].size(), 5u);
        EXPECT_EQ(rec["fallidas"], rec["consultas"]);
    }
}

TEST(BusquedaTest, CancelEndsBothSearches) {
    for (const char* modo : {"normal", "fondo"}) {
        Guion g;
        base::Event cancel;
        g.respuesta = [&](const std::string&, double, int n) -> json {
            // Set from inside the third answer, so the cancel arrives while other queries are
            // running.
            if (n == 3) cancel.set();
            return json::object();
        };
        EXPECT_THROW(songs::reconocer({fuente("a", 600)}, "k", nullptr, &cancel, 4, modo, 100, g.servicios()),
                     songs::Cancelado);
        // The margin of 8 is one batch of 2 x 4 workers already handed out when the cancel is set.
        EXPECT_LE(g.consultas, 3 + 8) << modo;
    }
    base::Event ya;
    // Already set before the start, so the search must end without reading any audio.
    ya.set();
    Guion g;
    EXPECT_THROW(songs::reconocer({fuente("a", 600)}, "k", nullptr, &ya, 4, "normal", 100, g.servicios()),
                 songs::Cancelado);
    EXPECT_EQ(g.lecturas, 0);
}

TEST(BusquedaTest, NormalSpacingSongsPlayingAndCheckPass) {
    const double T = 1.7e9;
    Guion g;
    // Two cameras 11.9 s apart and one 12.0 s apart on the wall clock.
    auto [s, rec] = songs::reconocer({fuente("a", 10, T), fuente("b", 10, T + 11.9), fuente("c", 10, T + 12.0)},
                                     "k", nullptr, nullptr, 4, "normal", 100, g.servicios());
    // 11.9 s is too close to ask again and 12.0 s is just far enough, which leaves two questions.
    // T + 12.0 is exact in a double, so the limit itself is tested without rounding.
    EXPECT_EQ(g.preguntas.size(), 2u);
    EXPECT_EQ(rec["modo"], "normal");
    EXPECT_EQ(claves(rec), (std::vector<std::string>{"dudosas", "consultas", "fallidas", "limite", "modo",
                                                     "reconocidos", "errores", "aviso_clave"}));
    // A recognised song at T with tc 30 and 200 s long blocks [T-30, T+130] for later batches.
    Guion h;
    h.respuesta = [](const std::string& p, double, int) -> json {
        if (p == "rec") {
            // Counted from tc, the song runs from T-30 to T+170; the check below looks only as far
            // as T+130.
            json c = cancion("Larga", 30.0);
            c["dur_cancion"] = 200.0;
            return c;
        }
        return json::object();
    };
    std::vector<FuenteCancion> fs = {fuente("rec", 6, T)};
    // Starts run from T-47 to T+200, 13 s apart so that the 12 s spacing does not drop them
    // because of each other. c3 at T-21 to c14 at T+122 fall on the song and must not be asked.
    for (int i = 1; i <= 20; ++i) fs.push_back(fuente("c" + std::to_string(i), 6, T - 60 + 13.0 * i));
    songs::reconocer(fs, "k", nullptr, nullptr, 1, "normal", 100, h.servicios());
    for (auto& [p, ss] : h.preguntas) {
        if (p == "rec") continue;
        const int i = std::stoi(p.substr(1));
        const double r = T - 60 + 13.0 * i;
        // The first batch (2 x 1 worker) may still fall on the song; no later query does.
        if (i > 2) {
            EXPECT_FALSE(r >= T - 30 && r <= T + 130) << p;
        }
    }
    // Check pass: at most a tenth of the budget on songs heard once in a long recording.
    Guion k;
    k.respuesta = [](const std::string&, double ss, int) -> json {
        // Each recognised start gets a title of its own, so no song is heard twice and there are
        // more candidates for checking than the pass may spend.
        return std::fmod(ss, 60) == 0 ? cancion("S" + std::to_string(static_cast<int>(ss))) : json::object();
    };
    auto [s3, rec3] = songs::reconocer({fuente("largo", 3000)}, "k", nullptr, nullptr, 4, "normal", 120, k.servicios());
    int checks = 0;
    // Check queries fall 6 s before or after a multiple of 30: around 60 they are 54 and 66, with
    // remainders 24 and 6.
    for (auto& [p, ss] : k.preguntas) checks += std::fmod(ss, 30) == 6 || std::fmod(ss, 30) == 24;
    // A tenth of the limit of 120.
    EXPECT_EQ(checks, 12);
    // The check pass spends from the same limit as the main search, not on top of it.
    EXPECT_LE(rec3["consultas"].get<int>(), 120);
}

TEST(BusquedaTest, FirstFiveErrorsInOrder) {
    Guion g;
    std::vector<FuenteCancion> fs;
    // Seven unreadable sources with one snippet each, two more than the error list keeps. A single
    // worker makes the order predictable, so no sorting is needed here.
    for (int i = 0; i < 7; ++i) fs.push_back(fuente("roto" + std::to_string(i), 10));
    auto [s, rec] = songs::reconocer(fs, "k", nullptr, nullptr, 1, "fondo", 10, g.servicios());
    EXPECT_EQ(rec["errores"], json({"roto0: no se pudo abrir", "roto1: no se pudo abrir", "roto2: no se pudo abrir",
                                    "roto3: no se pudo abrir", "roto4: no se pudo abrir"}));
}
